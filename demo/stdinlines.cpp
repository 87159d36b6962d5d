#include "demo/stdinlines.h"

#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

StdinLines::StdinLines(QObject* parent)
    : QObject(parent), notifier_(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, &StdinLines::readAvailable);
}

void StdinLines::readAvailable() {
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        // End of input (or a closed terminal): a last unterminated line still counts, then the
        // notifier goes quiet so that an always-readable end of file does not spin the loop.
        notifier_->setEnabled(false);
        if (!pending_.isEmpty()) emit lineRead(QString::fromUtf8(pending_).trimmed());
        pending_.clear();
        return;
    }
    pending_.append(buf, int(n));
    int end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
        pending_.remove(0, end + 1);
        emit lineRead(line);
    }
}
