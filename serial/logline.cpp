#include "logline.h"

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
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

std::function<void(const QString&)> setSink(std::function<void(const QString&)> sink) {
    std::lock_guard lock(logMutex());
    auto old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

}  // namespace logline
