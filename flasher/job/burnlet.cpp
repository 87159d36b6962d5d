#include "flasher/job/burnlet.h"

#include "flasher/job/silencewatch.h"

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
    // Tags are built from the table chosen just above, so the table must be replaced first.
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

void Burnlet::watchLoaderPort() {
    std::lock_guard lock(loaderMutex_);
    if (!loader || !loader->_port) return;
    auto watch = std::make_unique<SilenceWatchPort>(std::move(loader->_port), *this);
    silenceWatch_ = watch.get();
    loader->_port = std::move(watch);
}

void Burnlet::armSilenceWatch() {
    if (silenceWatch_) silenceWatch_->arm();
}

void Burnlet::allow_silence(double seconds) {
    if (silenceWatch_) silenceWatch_->allow(seconds);
}

void Burnlet::setLoader(std::unique_ptr<MAIXLoader> next) {
    std::unique_ptr<MAIXLoader> old;
    {
        std::lock_guard lock(loaderMutex_);
        old = std::move(loader);
        loader = std::move(next);
        silenceWatch_ = nullptr;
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
    flash_erasing = false;
    job_started_at = clock_.now();
}

LogPieces Burnlet::damage_note() const {
    if (!flash_stopped_at) return {};
    const QString at = QStringLiteral("0x%1").arg(*flash_stopped_at, 8, 16, QLatin1Char('0'));
    if (flash_erasing)
        return {QStringLiteral("the flash is partly erased from"), at,
                QStringLiteral("; run the command again")};
    return {QStringLiteral("stopped at %1: the flash is partly written; run the same command "
                           "again")
                .arg(at)};
}

QString Burnlet::damage_text() const {
    QStringList texts;
    for (const LogPiece& p : damage_note()) texts << p.text();
    return texts.join(QLatin1Char(' '));
}
