#include "flasher/job/burnlet.h"

#include "flasher/protocol/maixloader.h"
#include "platform/textout.h"

#include <cstdio>

Burnlet::Burnlet(PrintCallback cb, PortFactory& ports, PortLister& lister, Clock& clock)
    : print_callback(std::move(cb)), ports_(ports), lister_(lister), clock_(clock) {
    setColourMode(true);
}

Burnlet::~Burnlet() = default;

void Burnlet::log(const LogPieces& pieces, const std::optional<QString>& end) {
    if (print_callback) {
        print_callback(pieces, end);
        return;
    }
    QString line;
    for (int i = 0; i < pieces.size(); ++i) {
        if (i) line += QLatin1Char(' ');
        line += pieces[i].text();
    }
    line += end.value_or(QStringLiteral("\n"));
    if (!line.isEmpty()) lineOpen_ = !line.endsWith(QLatin1Char('\n'));
    textout::write_utf8(stdout, line);
}

void Burnlet::endOpenLine() {
    if (!print_callback && lineOpen_) log();
}

void Burnlet::info(const LogPieces& pieces) {
    LogPieces all{INFO_MSG};
    all += pieces;
    all += LogPiece(BASH_TIPS.DEFAULT);
    log(all);
}

void Burnlet::warn(const LogPieces& pieces) {
    LogPieces all{WARN_MSG};
    all += pieces;
    all += LogPiece(BASH_TIPS.DEFAULT);
    log(all);
}

QString Burnlet::errorText(const QStringList& pieces) const {
    return tuple2str(QStringList{ERROR_MSG} + pieces + QStringList{BASH_TIPS.DEFAULT});
}

void Burnlet::fail(const QStringList& pieces) {
    raise_exception(FlasherError(errorText(pieces)));
}

void Burnlet::setColourMode(bool colour) {
    BASH_TIPS = colour ? ColourTable::colour() : ColourTable::plain();
    const MessageTags tags = MessageTags::from(BASH_TIPS);
    ERROR_MSG = tags.ERROR_MSG;
    WARN_MSG = tags.WARN_MSG;
    INFO_MSG = tags.INFO_MSG;
}

void Burnlet::kill() {
    {
        std::lock_guard lock(loaderMutex_);
        if (loader) loader->kill();
    }
    killProcess = true;
}

void Burnlet::checkKillExit() {
    if (!killProcess) return;
    closeLoaderPort();
    throw CancelError();
}

void Burnlet::closeLoaderPort() noexcept {
    std::lock_guard lock(loaderMutex_);
    if (!loader || !loader->_port) return;
    try {
        loader->_port->close();
    } catch (...) {
        // Closing is best effort: the error being raised matters more than a failed close.
    }
}

void Burnlet::setLoader(std::unique_ptr<MAIXLoader> next) {
    std::unique_ptr<MAIXLoader> old;
    {
        std::lock_guard lock(loaderMutex_);
        old = std::move(loader);
        loader = std::move(next);
    }
    // The old loader (and its port) goes outside the lock.
}

void Burnlet::resetJobState() {
    killProcess = false;
    setColourMode(true);
    ISP_RECEIVE_TIMEOUT = 0.5;
    MAX_RETRY_TIMES = 10;
    ISP_FLASH_DATA_FRAME_SIZE = 65536;
    flash_stopped_at.reset();
    job_started_at = clock_.now();
}
