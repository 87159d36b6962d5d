#include "firmwareupdate.h"

#include "bridge/consent/updateconfirm.h"
#include "bridge/hubconstants.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/strictbase64.h"
#include "bridge/update/firmwarefetch.h"
#include "bridge/zorvihub.h"
#include "flasher/job/burnlet.h"
#include "serial/logline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QUrl>

#include <mutex>

namespace {

// Progress messages per stage: the first, the last, and at most one in this many ms between.
constexpr int kProgressGapMs = 250;

bool hasFirmwareExtension(const QString& name) {
    return name.endsWith(QLatin1String(".bin")) || name.endsWith(QLatin1String(".kfpkg"));
}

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

FirmwareUpdate::FirmwareUpdate(ZorviHub& hub) : hub_(hub) {}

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
    if (hub_.serial_port) return *hub_.serial_port;
    try {
        for (const PortInfo& p : hub_.lister().ports())
            if (p.vid == hubconst::BOARD_VID && p.pid == hubconst::BOARD_PID) return p.device;
    } catch (const std::exception&) {
    }
    return QString();
}

void FirmwareUpdate::begin(UpdateListener listener) {
    busy_ = true;
    listener_ = std::move(listener);
    lastStage_.clear();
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
        const QString fileName = FirmwareFetch::fileNameFor(url.toString());
        if (fileName.isEmpty() || !hasFirmwareExtension(fileName) ||
            fileName.startsWith(QLatin1Char('.')))
            return fail(kRefusedName);
        FirmwareFetch* fetch = nullptr;
        try {
            fetch = hub_.flash(url.toString());
        } catch (const std::exception& e) {
            return fail(QString::fromUtf8(e.what()));
        }
        fetch->setMaxBytes(kMaxFileBytes);
        connect(fetch, &FirmwareFetch::progress, this, [this](qint64 got, qint64 total) {
            jobProgress(QStringLiteral("download"), got, total);
        });
        connect(fetch, &FirmwareFetch::finished, this, [this, fetch, who](bool written) {
            if (!written) return fail(QStringLiteral("download failed: ") + fetch->failure());
            confirmThenRun(fetch->target(), who);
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
        if (!QDir().mkpath(hubconst::FIRMWARE_FOLDER))
            return fail(QStringLiteral("cannot create the folder \"firmware\""));
        const QString path = QDir(hubconst::FIRMWARE_FOLDER).absoluteFilePath(safe);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return fail(QStringLiteral("cannot store the file: ") + file.errorString());
        jobProgress(QStringLiteral("download"), bytes.size(), bytes.size());
        return confirmThenRun(path, who);
    }
    fail(obj.contains(QStringLiteral("url")) ? QStringLiteral("field \"url\" is not text")
                                             : QStringLiteral("missing field \"url\""));
}

void FirmwareUpdate::updateFromFile(const QString& path, const QString& port,
                                    UpdateListener listener) {
    if (busy_) {
        if (listener.context && listener.error)
            listener.error(QStringLiteral("another firmware update is running"));
        return;
    }
    begin(std::move(listener));
    run(path, port);
}

void FirmwareUpdate::confirmThenRun(const QString& path, const QString& who) {
    const QString port = boardPort();
    if (port.isEmpty()) return fail(QStringLiteral("no ZorviCam board is plugged in"));
    const QString question = QStringLiteral("%1 wants to write firmware %2 to the board on %3.")
                                 .arg(who, QFileInfo(path).fileName(), port);
    askUpdateConfirmation(hub_, question, [this, path, port](bool yes) {
        if (!yes) return fail(QStringLiteral("the update was not confirmed at the bridge"));
        // The board may have gone while the question was open.
        if (boardPort() != port) return fail(QStringLiteral("the board is no longer there"));
        run(path, port);
    });
}

void FirmwareUpdate::run(const QString& path, const QString& port) {
    const QString name = QFileInfo(path).fileName();
    logline::write(
        QStringLiteral("[ZorviServer] >Firmware< writing %1 to the board on %2").arg(name, port));
    hub_.notify(QStringLiteral("Updating the board's firmware with ") + name);
    hub_._tray->setToolTip(QStringLiteral("Updating the board's firmware..."));
    // From here the watcher and the relay leave the port alone; the link lets go of it next.
    hub_.updating_firmware = true;
    const bool hadBoard = hub_.serial_port.has_value();
    hub_.serial_port.reset();
    if (hadBoard) {
        try {
            hub_.send_status(statusmsg::serialGone());
        } catch (const std::exception&) {
        }
    }
    // Queued behind any exchange under way, so the port is closed once no exchange needs it.
    hub_.streamer->post(
        this, [](ZorviStreamer& s) { s.stop(); }, [this, path, port] { startJob(path, port); },
        [this, path, port](const QString&) { startJob(path, port); });
}

void FirmwareUpdate::startJob(const QString& path, const QString& port) {
    auto job = std::make_shared<Job>();
    job_ = job;
    QPointer<FirmwareUpdate> self(this);
    PortFactory* ports = &hub_.ports();
    PortLister* lister = &hub_.lister();
    Clock* clock = &hub_.clock();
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
            {
                std::lock_guard lock(job->mutex);
                if (job->killed) return;
                job->burnlet = &burnlet;
            }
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
    const bool last = total > 0 && done >= total;
    if (stage == lastStage_ && !last && sinceProgress_.isValid() &&
        sinceProgress_.elapsed() < kProgressGapMs)
        return;
    lastStage_ = stage;
    sinceProgress_.start();
    hub_._tray->setToolTip(QStringLiteral("Updating the board's firmware: %1 %2 of %3")
                               .arg(stage)
                               .arg(done)
                               .arg(total));
    if (listener_.context && listener_.progress) listener_.progress(stage, done, total);
}

void FirmwareUpdate::jobEnded(const QString& path, const QString& failure) {
    job_.reset();
    // The board is free again; the watcher's next pass connects it as after a plug.
    hub_.updating_firmware = false;
    hub_._tray->setToolTip(hubconst::RUNNING_TEXT);
    if (!failure.isEmpty()) return fail(QStringLiteral("flashing failed: ") + failure);
    const QString name = QFileInfo(path).fileName();
    logline::write(QStringLiteral("[ZorviServer] >Firmware< done: ") + name);
    hub_.notify(QStringLiteral("The board's firmware is now ") + name);
    busy_ = false;
    UpdateListener l = std::move(listener_);
    listener_ = {};
    if (l.context && l.done) l.done(name);
}

void FirmwareUpdate::fail(const QString& reason) {
    logline::write(QStringLiteral("[ZorviServer] >Firmware< failed: ") + reason);
    hub_.notify(QStringLiteral("Firmware update failed: ") + reason);
    busy_ = false;
    UpdateListener l = std::move(listener_);
    listener_ = {};
    if (l.context && l.error) l.error(reason);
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
