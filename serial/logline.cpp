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
        currentSink()(text);
        return;
    }
    textout::write_utf8(stdout, text + QLatin1Char('\n'));
}

QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\\')
            out += QStringLiteral("\\\\");
        else if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString printable(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '\\')
            out += QStringLiteral("\\\\");
        else if (b < 0x20 || b >= 0x7F)
            out += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        else
            out += QLatin1Char(ch);
    }
    return out;
}

std::function<void(const QString&)> setSink(std::function<void(const QString&)> sink) {
    std::lock_guard lock(logMutex());
    auto old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

}  // namespace logline
