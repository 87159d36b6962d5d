#include "flasher/job/silencewatch.h"

#include "flasher/job/burnlet.h"

#include <algorithm>

namespace {
// Waits shorter than this count as done: a port may return from them at once.
constexpr double kSlack = 0.001;
}  // namespace

SilenceWatchPort::SilenceWatchPort(std::unique_ptr<SerialPort> port, Burnlet& job)
    : port_(std::move(port)), job_(job) {}

void SilenceWatchPort::arm() {
    armed_ = true;
    heard();
}

void SilenceWatchPort::allow(double seconds) {
    quietSince_ = std::max(quietSince_, job_.clock().now() + seconds);
    warned_ = 0;
}

void SilenceWatchPort::heard() {
    // Any byte ends an allowance too: the board has spoken.
    quietSince_ = job_.clock().now();
    warned_ = 0;
}

QByteArray SilenceWatchPort::read(qint64 maxBytes, double timeout) {
    if (!armed_) return port_->read(maxBytes, timeout);
    // A long wait is cut at the moment a warning or the end is due, so that they come on
    // time however long the caller was prepared to wait.
    Clock& clock = job_.clock();
    const double due = quietSince_ + kWarnEvery * (warned_ + 1);
    const double cut = due - clock.now();
    QByteArray got = port_->read(maxBytes, cut < timeout ? std::max(cut, 0.0) : timeout);
    if (!got.isEmpty()) {
        heard();
        return got;
    }
    check();
    return got;
}

qint64 SilenceWatchPort::bytesWaiting() {
    const qint64 n = port_->bytesWaiting();
    if (armed_ && n > 0) heard();
    return n;
}

void SilenceWatchPort::check() {
    const double silent = job_.clock().now() - quietSince_;
    if (silent < kWarnEvery * (warned_ + 1) - kSlack) return;
    const qint64 seconds = qint64(kWarnEvery) * (warned_ + 1);
    const QString what = QStringLiteral("no answer from the board on %1 for %2 s: check the cable "
                                        "and the power;")
                             .arg(port_->name())
                             .arg(seconds);
    if (warned_ < kWarnings) {
        ++warned_;
        // A progress bar or entry marks may hold the line: the warning gets one of its own.
        job_.endOpenLine();
        job_.warn({what, QStringLiteral("trying again (%1 of %2)").arg(warned_ + 1).arg(kWarnings + 1)});
        return;
    }
    throw SilentBoardError(job_.errorText({what, QStringLiteral("giving up")}));
}
