// Log lines from outside text: nothing in it can break a line or pass for an escape, and a
// Windows path reads as it is written.
#include "serial/logline.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

namespace {

// The inverse of printable(): \\ is one backslash, \xNN one character, any other backslash
// itself. Every output must read back as its input.
QString readBack(const QString& line) {
    QString out;
    for (int i = 0; i < line.size(); ++i) {
        if (line[i] == QLatin1Char('\\') && i + 1 < line.size() && line[i + 1] == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            ++i;
        } else if (line[i] == QLatin1Char('\\') && i + 3 < line.size() &&
                   line[i + 1] == QLatin1Char('x')) {
            out += QChar(line.mid(i + 2, 2).toUShort(nullptr, 16));
            i += 3;
        } else {
            out += line[i];
        }
    }
    return out;
}

TEST(LogLine, PrintableIsReadableAndReadsBack) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("C:\\Users\\ana\\fw.bin"), QStringLiteral("C:\\Users\\ana\\fw.bin")},
        {QStringLiteral("line\nforged"), QStringLiteral("line\\x0aforged")},
        {QStringLiteral("\x1b]0;owned\x07"), QStringLiteral("\\x1b]0;owned\\x07")},
        // Text that looks like an escape, and a backslash before a real one.
        {QStringLiteral("a\\x1b"), QStringLiteral("a\\\\x1b")},
        {QStringLiteral("\\\x1b"), QStringLiteral("\\\\\\x1b")},
        {QStringLiteral("\\\\server\\share\\"), QStringLiteral("\\\\\\server\\share\\")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        const QString line = logline::printable(c.in);
        EXPECT_EQ(line, c.out);
        EXPECT_EQ(readBack(line), c.in);
        for (const QChar ch : line) EXPECT_GE(ch.unicode(), 0x20);
        EXPECT_EQ(logline::printable(c.in.toUtf8()), c.out);
    }
}

}  // namespace
