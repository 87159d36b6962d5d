/*
 * Sends each log line, under one mutex, to a replaceable sink or to standard output, and escapes
 * outside text for such lines. write() and setSink() share the mutex and the sink, both static and
 * created on first use. printable() touches neither, and write() does not call it, so callers
 * escape outside text themselves.
 */
#include "logline.h"

#include "platform/textout.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const QString&)>& currentSink() {
    static std::function<void(const QString&)> sink;
    return sink;
}
}  // namespace

namespace logline {

void write(const QString& text) {
    std::lock_guard lock(logMutex());
    if (currentSink()) {
        // The sink runs with the mutex held, so it must not call write() or setSink(), which would
        // lock it again.
        currentSink()(text);
        return;
    }
    textout::write_utf8(stdout, text + QLatin1Char('\n'));
}

QString printable(const QString& text) {
    const auto escaped = [](ushort u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); };
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text[i].unicode();
        if (u == '\\') {
            // Doubled only where it could be read as the start of an escape: a Windows path
            // keeps its single backslashes.
            const ushort next = i + 1 < text.size() ? text[i + 1].unicode() : 0;
            // The length check tells a real NUL after the backslash from the 0 that marks the end
            // of the text.
            out += next == 'x' || next == '\\' || (i + 1 < text.size() && escaped(next))
                       ? QStringLiteral("\\\\")
                       : QStringLiteral("\\");
        } else if (escaped(u)) {
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else {
            out += text[i];
        }
    }
    return out;
}

QString printable(const QByteArray& bytes) {
    const auto escaped = [](unsigned char b) { return b < 0x20 || b >= 0x7F; };
    QString out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\\') {
            const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            out += next == 'x' || next == '\\' || (i + 1 < bytes.size() && escaped(next))
                       ? QStringLiteral("\\\\")
                       : QStringLiteral("\\");
        } else if (escaped(b)) {
            // The two UTF-8 bytes C3 A9 become \xc3\xa9.
            out += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        } else {
            out += QLatin1Char(char(b));
        }
    }
    return out;
}

std::function<void(const QString&)> setSink(std::function<void(const QString&)> sink) {
    std::lock_guard lock(logMutex());
    // The lock also hides the moved-from sink from write() until the next line refills it.
    auto old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

}  // namespace logline
