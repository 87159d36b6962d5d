#include "platform/stdinlines.h"

#include <QByteArray>
#include <QMetaObject>

#include <mutex>
#include <thread>

// What the reading thread shares with the object: the object itself, until it goes.
struct StdinLines::Relay {
    std::mutex mutex;
    StdinLines* target = nullptr;

    template <typename F>
    void post(F f) {
        std::lock_guard lock(mutex);
        // An event posted to the object is dropped with it should it go before the event runs.
        if (target) QMetaObject::invokeMethod(target, std::move(f), Qt::QueuedConnection);
    }
};

StdinLines::StdinLines(QObject* parent, std::FILE* input)
    : QObject(parent), relay_(std::make_shared<Relay>()) {
    relay_->target = this;
    std::thread([relay = relay_, input, self = this] {
        QByteArray pending;
        char buffer[512];
        const auto deliver = [&](const QByteArray& bytes) {
            const QString line = QString::fromUtf8(bytes).trimmed();
            relay->post([self, line] { emit self->lineRead(line); });
        };
        for (long n; (n = read_some(input, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, int(n));
            for (int end; (end = pending.indexOf('\n')) >= 0;) {
                deliver(pending.left(end));
                pending.remove(0, end + 1);
            }
        }
        if (!pending.isEmpty()) deliver(pending);
        relay->post([self] { emit self->ended(); });
    }).detach();
}

StdinLines::~StdinLines() {
    std::lock_guard lock(relay_->mutex);
    relay_->target = nullptr;
}
