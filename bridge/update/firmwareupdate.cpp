#include "firmwareupdate.h"

#include "bridge/board/boardlink.h"
#include "bridge/consent/updateconfirm.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/notices.h"
#include "bridge/hub/streamclient.h"
#include "bridge/hub/updateasking.h"
#include "bridge/hubconstants.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/strictbase64.h"
#include "bridge/update/firmwarecheck.h"
#include "bridge/update/firmwarefetch.h"
#include "bridge/update/hostreach.h"
#include "flasher/job/burnlet.h"
#include "platform/pathtext.h"
#include "serial/logline.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <mutex>

namespace {

// Progress messages per stage: the first, the last, and at most one in this many ms between.
constexpr int kProgressGapMs = 250;

bool hasFirmwareExtension(const QString& name) {
    return name.endsWith(QLatin1String(".bin")) || name.endsWith(QLatin1String(".kfpkg"));
}

// Temporary files of updates start with this; the dot keeps them apart from kept files, whose
// names never start with one.
const QString kTempPrefix = QStringLiteral(".incoming-");

// What a page hears when the folder cannot be made; the log and the tray name the folder, which
// lies in the user's home.
const QString kNoFolder = QStringLiteral("cannot create the bridge's firmware folder");

const QString kRefusedName =
    QStringLiteral("the file name must end in .bin or .kfpkg and may not start with a dot");

// The flasher's lines go to the bridge's log with a marker of their own; progress bars (drawn
// with a carriage return) are left out, the tray and the client show progress instead.
void logFlasherLine(const LogPieces& pieces, const std::optional<QString>& end) {
    if (end && *end != QLatin1String("\n")) return;
    QStringList texts;
    for (const LogPiece& p : pieces) texts << p.text();
    const QString line = texts.join(QLatin1Char(' ')).trimmed();
    if (!line.isEmpty()) logline::write(QStringLiteral("[ZorviServer] >Firmware< ") + line);
}

}  // namespace

// What the job thread and the GUI thread share: the job's flasher, so that kill() can reach it.
struct FirmwareUpdate::Job {
    std::mutex mutex;
    Burnlet* burnlet = nullptr;
    bool killed = false;
};

const QString FirmwareUpdate::kCancelled = QStringLiteral("the update was cancelled");
const QString FirmwareUpdate::kNotStarted =
    QStringLiteral("the image was written but the board did not start it");
const QString FirmwareUpdate::kMayNotStart =
    QStringLiteral("the board may not start until it is updated again");

FirmwareUpdate::FirmwareUpdate(Parts parts)
    : board_(parts.board),
      client_(parts.client),
      notices_(parts.notices),
      link_(parts.link),
      ports_(parts.ports),
      lister_(parts.lister),
      clock_(parts.clock),
      timing_(parts.timing),
      download_(parts.download),
      asking_(parts.asking) {}

FirmwareUpdate::~FirmwareUpdate() {
    shutdown(-1);
}

QString FirmwareUpdate::safeFileName(const QString& name) {
    QString base =
        name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    base.replace(unsafe, QStringLiteral("_"));
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')) || base.size() > 100 ||
        !hasFirmwareExtension(base))
        return QString();
    return base;
}

QString FirmwareUpdate::boardPort() const {
    if (board_.serial_port) return *board_.serial_port;
    try {
        for (const PortInfo& p : lister_.ports())
            if (p.vid == hubconst::BOARD_VID && p.pid == hubconst::BOARD_PID) return p.device;
    } catch (const std::exception&) {
    }
    return QString();
}

void FirmwareUpdate::begin(UpdateListener listener) {
    busy_ = true;
    ++run_;
    cancelled_ = false;
    listener_ = std::move(listener);
    lastStage_.clear();
    temp_.clear();
    keepAs_.clear();
    writeBegan_ = false;
    notices_.showCancelUpdate(true);
    // A page that goes while its question is open takes the question with it; once the user
    // has said Yes, the update goes on without the page.
    if (QObject* context = listener_.context) {
        const quint64 id = run_;
        connect(context, &QObject::destroyed, this, [this, id] {
            if (id == run_ && (stage_ == Stage::Lookup || stage_ == Stage::Confirm))
                fail(QStringLiteral("the page that asked for the update has gone"));
        });
    }
}

QString FirmwareUpdate::folder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/zorvicam/firmware");
}

bool FirmwareUpdate::newTempFile(const QString& name) {
    if (!QDir().mkpath(folder())) return false;
    QDir folder(FirmwareUpdate::folder());
    // Left behind only when the bridge was ended in the middle of an update; no update runs
    // now, so none of them is in use.
    for (const QString& old : folder.entryList({kTempPrefix + QLatin1Char('*')},
                                               QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(old);
    keepAs_ = name;
    temp_ = folder.absoluteFilePath(kTempPrefix +
                                    QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) +
                                    QLatin1Char('-') + name);
    return true;
}

void FirmwareUpdate::command(const QJsonObject& obj, const QString& who, UpdateListener listener) {
    if (busy_) {
        if (listener.context && listener.error)
            listener.error(QStringLiteral("another firmware update is running"));
        return;
    }
    begin(std::move(listener));
    const QJsonValue url = obj.value(QStringLiteral("url"));
    const QJsonValue name = obj.value(QStringLiteral("file_name"));
    if (url.isString()) {
        const QUrl parsed(url.toString(), QUrl::StrictMode);
        const QString scheme = parsed.scheme();
        if (!parsed.isValid() || parsed.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return fail(QStringLiteral("only http:// and https:// URLs are fetched"));
        // Credentials would go to whatever server the URL names: refused before any request.
        if (!parsed.userName().isEmpty() || !parsed.password().isEmpty() ||
            parsed.authority().contains(QLatin1Char('@')))
            return fail(FirmwareFetch::kCredentials);
        const QString fileName = FirmwareFetch::fileNameFor(url.toString());
        if (fileName.isEmpty() || !hasFirmwareExtension(fileName) ||
            fileName.startsWith(QLatin1Char('.')))
            return fail(kRefusedName);
        const QString port = boardPort();
        if (port.isEmpty()) return fail(QStringLiteral("no ZorviCam board is plugged in"));
        if (!newTempFile(fileName))
            return fail(QStringLiteral("cannot create the folder %1").arg(native_path(folder())),
                        kNoFolder);
        // The name is looked up once, here: the question names what it stands for, and the
        // download goes to exactly these addresses.
        stage_ = Stage::Lookup;
        const quint64 id = run_;
        QHostInfo::lookupHost(parsed.host(), this,
                              [this, id, parsed, fileName, port, who](const QHostInfo& info) {
                                  if (id == run_ && stage_ == Stage::Lookup)
                                      askAboutUrl(parsed, fileName, port, who, info);
                              });
        return;
    }
    if (name.isString()) {
        const QString safe = safeFileName(name.toString());
        if (safe.isEmpty()) return fail(kRefusedName);
        const QJsonValue data = obj.value(QStringLiteral("file_data"));
        if (!data.isString()) return fail(QStringLiteral("missing field \"file_data\""));
        QByteArray bytes;
        try {
            bytes = decodeBase64Strict(data.toString());
        } catch (const std::exception& e) {
            return fail(QString::fromUtf8(e.what()));
        }
        if (bytes.isEmpty()) return fail(QStringLiteral("the file is empty"));
        if (bytes.size() > kMaxFileBytes)
            return fail(QStringLiteral("the file is larger than %1 bytes").arg(kMaxFileBytes));
        if (!newTempFile(safe))
            return fail(QStringLiteral("cannot create the folder %1").arg(native_path(folder())),
                        kNoFolder);
        QSaveFile file(temp_);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return fail(QStringLiteral("cannot store the file: ") + file.errorString());
        jobProgress(QStringLiteral("download"), bytes.size(), bytes.size());
        if (refuseFile(temp_)) return;
        return confirmThenRun(temp_, who);
    }
    fail(obj.contains(QStringLiteral("url")) ? QStringLiteral("field \"url\" is not text")
                                             : QStringLiteral("missing field \"url\""));
}

void FirmwareUpdate::askAboutUrl(const QUrl& url, const QString& name, const QString& port,
                                 const QString& who, const QHostInfo& info) {
    const QList<QHostAddress> addresses =
        info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>();
    const QString host = url.host();
    const QString server = addresses.isEmpty()
                               ? QStringLiteral("%1 (a name that could not be looked up)").arg(host)
                               : describeServer(host, addresses, download_.reach);
    const QString question =
        QStringLiteral("%1 wants to download firmware %2 from %3 and write it to the board on %4.")
            .arg(who, name, server, port);
    ask(question, false, [this, url, addresses, port] {
        // Only now may the page hear what the server said.
        if (addresses.isEmpty())
            return fail(
                QStringLiteral("download failed: the host name %1 was not found").arg(url.host()));
        if (boardPort() != port) return fail(QStringLiteral("the board is no longer there"));
        download(url, addresses, port);
    });
}

void FirmwareUpdate::download(const QUrl& url, const QList<QHostAddress>& addresses,
                              const QString& port) {
    DownloadLimits limits = download_;
    limits.maxBytes = kMaxFileBytes;
    stage_ = Stage::Download;
    FirmwareFetch* fetch =
        FirmwareFetch::startInto(url.toString(QUrl::FullyEncoded), temp_, limits, addresses);
    fetch_ = fetch;
    const quint64 id = run_;
    connect(fetch, &FirmwareFetch::progress, this, [this, id](qint64 got, qint64 total) {
        if (id == run_) jobProgress(QStringLiteral("download"), got, total);
    });
    connect(fetch, &FirmwareFetch::finished, this, [this, fetch, port, id](bool written) {
        if (id != run_) {
            // Cancelled while the file was being committed: it must not stay.
            if (written) QFile::remove(fetch->target());
            return;
        }
        fetch_ = nullptr;
        if (cancelled_) return fail(kCancelled);
        if (!written) return fail(QStringLiteral("download failed: ") + fetch->failure());
        if (refuseFile(fetch->target())) return;
        // The board may have gone while the file came.
        if (boardPort() != port) return fail(QStringLiteral("the board is no longer there"));
        run(fetch->target(), port);
    });
}

bool FirmwareUpdate::refuseFile(const QString& path) {
    const QString name = keepAs_.isEmpty() ? QFileInfo(path).fileName() : keepAs_;
    const QString why = firmwarecheck::refusal(path, name);
    if (why.isEmpty()) return false;
    fail(why);
    return true;
}

void FirmwareUpdate::ask(const QString& question, bool tray, std::function<void()> yes) {
    stage_ = Stage::Confirm;
    const quint64 id = run_;
    question_ = std::make_unique<UpdateQuestion>(
        asking_, notices_, question, tray ? UpdateQuestion::Kind::Tray : UpdateQuestion::Kind::Page,
        [this, id, tray, yes = std::move(yes)](bool confirmed) {
            if (id != run_) return;
            // The tray's No is the user's own choice about a file they just picked: nothing to
            // report.
            if (!confirmed && tray) return finish();
            if (!confirmed) return fail(notConfirmed());
            yes();
        });
}

void FirmwareUpdate::updateFromTray(const QString& path, const QString& port) {
    if (busy_) {
        notices_.notify(QStringLiteral("A firmware update is already running."));
        return;
    }
    // Results reach the user through the tray; no client listens here.
    begin({});
    if (refuseFile(path)) return;
    ask(QStringLiteral("Write firmware %1 to the board on %2?")
            .arg(QFileInfo(path).fileName(), port),
        true, [this, path, port] {
            if (boardPort() != port) return fail(QStringLiteral("the board is no longer there"));
            run(path, port);
        });
}

void FirmwareUpdate::confirmThenRun(const QString& path, const QString& who) {
    const QString port = boardPort();
    if (port.isEmpty()) return fail(QStringLiteral("no ZorviCam board is plugged in"));
    const QString name = keepAs_.isEmpty() ? QFileInfo(path).fileName() : keepAs_;
    ask(QStringLiteral("%1 wants to write firmware %2 to the board on %3.").arg(who, name, port),
        false, [this, path, port] {
            // The board may have gone while the question was open.
            if (boardPort() != port) return fail(QStringLiteral("the board is no longer there"));
            run(path, port);
        });
}

QString FirmwareUpdate::notConfirmed() const {
    const QString refused = QStringLiteral("the update was not confirmed at the bridge");
    if (!asking_.updateAsker() && !tray_usable())
        return refused + QStringLiteral(": there is no system tray to ask at; ") +
               asking_.unconfirmedHint();
    return refused + QStringLiteral(": answer Yes to the bridge's question to allow it");
}

void FirmwareUpdate::run(const QString& path, const QString& port) {
    const QString name = keepAs_.isEmpty() ? QFileInfo(path).fileName() : keepAs_;
    stage_ = Stage::Handover;
    logline::write(
        QStringLiteral("[ZorviServer] >Firmware< writing %1 to the board on %2").arg(name, port));
    notices_.notify(QStringLiteral("Updating the board's firmware with ") + name);
    notices_.setToolTip(QStringLiteral("Updating the board's firmware..."));
    // From here the watcher and the relay leave the port alone; the link lets go of it next.
    board_.updating_firmware = true;
    const bool hadBoard = board_.serial_port.has_value();
    board_.serial_port.reset();
    board_.board_firmware.clear();
    if (hadBoard) {
        try {
            client_.send_status(statusmsg::serialGone());
        } catch (const std::exception&) {
        }
    }
    // Queued behind any exchange under way, so the port is closed once no exchange needs it.
    const quint64 id = run_;
    auto next = [this, path, port, id] {
        if (id == run_) startJob(path, port);
    };
    link_.post(
        this, [](ZorviStreamer& s) { s.stop(); }, next, [next](const QString&) { next(); });
}

void FirmwareUpdate::startJob(const QString& path, const QString& port) {
    stage_ = Stage::Flash;
    auto job = std::make_shared<Job>();
    job_ = job;
    QPointer<FirmwareUpdate> self(this);
    PortFactory* ports = &ports_;
    PortLister* lister = &lister_;
    Clock* clock = &clock_;
    // Replies travel through the application object, which outlives this one; `self` is looked
    // at only on the GUI thread.
    auto toGui = [self](std::function<void(FirmwareUpdate&)> fn) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, fn = std::move(fn)] {
                if (self) fn(*self);
            },
            Qt::QueuedConnection);
    };
    thread_ = QThread::create([job, path, port, ports, lister, clock, toGui] {
        QString failure;
        try {
            Burnlet burnlet(logFlasherLine, *ports, *lister, *clock);
            bool killed = false;
            {
                std::lock_guard lock(job->mutex);
                killed = job->killed;
                if (!killed) job->burnlet = &burnlet;
            }
            // Stopped before it began: it ends as a cancelled job, so the update reports.
            if (killed) throw FlasherError(QStringLiteral("Cancel"));
            ProcessOptions options;
            options.terminal = false;
            options.dev = port;
            options.baudrate = 1500000;
            options.file = path;
            options.noansi = true;
            options.callback = [toGui](const QString& kind, qint64 done, qint64 total,
                                       const QString&) {
                // "ISP" is the stub going into SRAM; the bar follows the firmware itself.
                if (kind == QLatin1String("ISP")) return;
                toGui([done, total](FirmwareUpdate& u) {
                    u.jobProgress(QStringLiteral("flash"), done, total);
                });
            };
            try {
                burnlet.process(options);
            } catch (const FlasherError& e) {
                // The flasher's texts end in blanks meant for a console; a reason has none.
                failure = e.message().trimmed();
                if (failure.isEmpty()) failure = QStringLiteral("no answer from the board");
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what()).trimmed();
            }
            std::lock_guard lock(job->mutex);
            job->burnlet = nullptr;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        toGui([path, failure](FirmwareUpdate& u) { u.jobEnded(path, failure); });
    });
    thread_->setObjectName(QStringLiteral("firmware update"));
    connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    QThread* started = thread_;
    connect(thread_, &QObject::destroyed, this, [this, started] {
        if (thread_ == started) thread_ = nullptr;
    });
    thread_->start();
}

void FirmwareUpdate::jobProgress(const QString& stage, qint64 done, qint64 total) {
    if (!busy_) return;
    // The job reports the flash stage only once its stub runs and the writes begin.
    if (stage == QLatin1String("flash") && stage_ == Stage::Flash) writeBegan_ = true;
    const bool last = total > 0 && done >= total;
    if (stage == lastStage_ && !last && sinceProgress_.isValid() &&
        sinceProgress_.elapsed() < kProgressGapMs)
        return;
    lastStage_ = stage;
    sinceProgress_.start();
    notices_.setToolTip(QStringLiteral("Updating the board's firmware: %1 %2 of %3")
                            .arg(stage)
                            .arg(done)
                            .arg(total));
    if (listener_.context && listener_.progress) listener_.progress(stage, done, total);
}

void FirmwareUpdate::jobEnded(const QString& path, const QString& failure) {
    job_.reset();
    // The board is free again; the watcher's next pass connects it as after a plug.
    board_.updating_firmware = false;
    notices_.setToolTip(notices_.running_tooltip());
    // A cancel that came after the last block finds the job done: the board has its new
    // firmware, and that is what is reported.
    if (!failure.isEmpty()) {
        const QString name = keepAs_.isEmpty() ? QFileInfo(path).fileName() : keepAs_;
        QString reason = cancelled_ ? kCancelled
                                    : QStringLiteral("flashing failed: ") +
                                          firmwarecheck::forPage(failure, path, name);
        if (writeBegan_) {
            needsUpdate_ = true;
            if (exitEnded_) {
                logline::write(
                    QStringLiteral("[ZorviServer] >Firmware< the bridge is ending "
                                   "while the board was being written: its flash is "
                                   "partly written; the next update will repair it"));
                reason = QStringLiteral(
                    "the bridge was ended while the board was being "
                    "written: the board's flash is partly written, and the "
                    "next update will repair it");
            } else {
                logline::write(
                    QStringLiteral("[ZorviServer] >Firmware< stopped while writing; "
                                   "the board may need another update to boot"));
                reason += QStringLiteral("; ") + kMayNotStart;
            }
            notices_.notify(
                QStringLiteral("The board's flash is partly written; the board may not "
                               "start until it is updated again."));
        } else if (exitEnded_) {
            reason = QStringLiteral("the update was cancelled: the bridge is ending");
        }
        return fail(reason);
    }
    if (exitEnded_)
        return fail(
            QStringLiteral("the image was written; the bridge ended before the board "
                           "had started it"));
    // Written is not yet running: the board has to start the image and answer first.
    written_ = keepAs_.isEmpty() ? QFileInfo(path).fileName() : keepAs_;
    stage_ = Stage::Restart;
    logline::write(QStringLiteral("[ZorviServer] >Firmware< written: %1; waiting for the board "
                                  "to start it")
                       .arg(written_));
    notices_.setToolTip(QStringLiteral("Waiting for the board to start its new firmware..."));
    const quint64 id = run_;
    QTimer::singleShot(timing_.restartMs, this, [this, id] {
        if (id == run_ && stage_ == Stage::Restart) {
            notices_.setToolTip(hubconst::RUNNING_TEXT);
            needsUpdate_ = true;
            fail(kNotStarted);
        }
    });
}

void FirmwareUpdate::boardStarted(const QString& port,
                                  const std::optional<ZorviStreamer::Version>& version) {
    // The board may come back under another port name; any board the watcher connects is it.
    Q_UNUSED(port)
    if (!busy_ || stage_ != Stage::Restart) return;
    notices_.setToolTip(hubconst::RUNNING_TEXT);
    if (!version) {
        needsUpdate_ = true;
        return fail(kNotStarted);
    }
    needsUpdate_ = false;
    const QString text =
        QStringLiteral("%1.%2.%3").arg(version->major).arg(version->minor).arg(version->patch);
    const QString name = written_;
    keepFile();
    logline::write(QStringLiteral("[ZorviServer] >Firmware< done: %1; the board runs firmware %2")
                       .arg(name, text));
    notices_.notify(QStringLiteral("The board now runs firmware %1 (%2).").arg(text, name));
    UpdateListener l = std::move(listener_);
    finish();
    if (l.context && l.done) l.done(name, text);
}

void FirmwareUpdate::keepFile() {
    if (temp_.isEmpty()) return;
    QDir folder(FirmwareUpdate::folder());
    const QString target = folder.absoluteFilePath(keepAs_);
    QFile::remove(target);
    if (!QFile::rename(temp_, target)) {
        logline::write(QStringLiteral("[ZorviServer] >Firmware< cannot keep ") + keepAs_);
        return;
    }
    temp_.clear();
    // The newest successful files stay; the file just kept is dated now, so it is among them.
    QFile(target).setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
    const QFileInfoList kept = folder.entryInfoList(
        {QStringLiteral("*.bin"), QStringLiteral("*.kfpkg")}, QDir::Files, QDir::Time);
    for (int i = kKeptFiles; i < kept.size(); ++i) QFile::remove(kept[i].absoluteFilePath());
}

bool FirmwareUpdate::cancel(const QObject* requester) {
    if (!busy_ || (requester && listener_.context != requester)) return false;
    if (cancelled_) return true;  // a flash job is already stopping
    logline::write(QStringLiteral("[ZorviServer] >Firmware< cancel requested"));
    cancelled_ = true;
    switch (stage_) {
        case Stage::Download:
            // Closes the connection at once; the task's end is then ignored.
            if (fetch_) fetch_->cancel(kCancelled);
            if (busy_) fail(kCancelled);
            break;
        case Stage::Flash:
            // The job checks between blocks; its end reports the cancel.
            if (job_) {
                std::lock_guard lock(job_->mutex);
                job_->killed = true;
                if (job_->burnlet) job_->burnlet->kill();
            }
            break;
        case Stage::Restart:
            // The image is on the flash already; only the wait for the board ends.
            notices_.setToolTip(hubconst::RUNNING_TEXT);
            fail(
                QStringLiteral("the image was written; the wait for the board to start it "
                               "was cancelled"));
            break;
        case Stage::Handover:
            // The board link is stopping; the watcher brings the board back once it has.
            board_.updating_firmware = false;
            notices_.setToolTip(notices_.running_tooltip());
            fail(kCancelled);
            break;
        case Stage::Idle:
        case Stage::Lookup:
        case Stage::Confirm:
            fail(kCancelled);
            break;
    }
    return true;
}

void FirmwareUpdate::finish() {
    // The question ends with its update: never one on screen for an update that is over.
    if (question_) question_->end();
    if (!temp_.isEmpty()) QFile::remove(temp_);
    temp_.clear();
    keepAs_.clear();
    written_.clear();
    busy_ = false;
    stage_ = Stage::Idle;
    fetch_ = nullptr;
    ++run_;
    listener_ = {};
    notices_.showCancelUpdate(false);
    if (exitEnded_) {
        auto ended = std::move(exitEnded_);
        exitEnded_ = nullptr;
        QTimer::singleShot(0, ended);
    }
}

void FirmwareUpdate::fail(const QString& reason, const QString& toPage) {
    logline::write(QStringLiteral("[ZorviServer] >Firmware< failed: ") +
                   logline::printable(reason));
    notices_.notify(QStringLiteral("Firmware update failed: ") + reason);
    UpdateListener l = std::move(listener_);
    finish();
    if (l.context && l.error) l.error(toPage.isEmpty() ? reason : toPage);
}

bool FirmwareUpdate::endForExit(std::function<void()> ended) {
    if (!busy_) return false;
    exitEnded_ = std::move(ended);
    logline::write(
        QStringLiteral("[ZorviServer] >Firmware< the bridge is ending; stopping the "
                       "update"));
    // A flash job stops at its next block and its end reports; anything else ends now.
    if (stage_ == Stage::Flash) {
        cancelled_ = true;
        if (job_) {
            std::lock_guard lock(job_->mutex);
            job_->killed = true;
            if (job_->burnlet) job_->burnlet->kill();
        }
        return true;
    }
    if (fetch_) fetch_->cancel(kCancelled);
    cancelled_ = true;
    if (stage_ == Stage::Handover) board_.updating_firmware = false;
    fail(stage_ == Stage::Restart
             ? QStringLiteral("the image was written; the bridge ended before the board had "
                              "started it")
             : QStringLiteral("the update was cancelled: the bridge is ending"));
    return true;
}

bool FirmwareUpdate::shutdown(int waitMs) {
    if (job_) {
        std::lock_guard lock(job_->mutex);
        job_->killed = true;
        if (job_->burnlet) job_->burnlet->kill();
    }
    if (!thread_) return true;
    return waitMs < 0 ? thread_->wait() : thread_->wait(static_cast<unsigned long>(waitMs));
}
