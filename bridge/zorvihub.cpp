#include "zorvihub.h"

#include "bridge/board/boardwatcher.h"
#include "bridge/board/framerelay.h"
#include "bridge/board/servedport.h"
#include "bridge/consent/originconsent.h"
#include "bridge/consent/originquestion.h"
#include "bridge/desktop/headless.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hubconstants.h"
#include "bridge/server/streamhandler.h"
#include "bridge/server/wsconnection.h"
#include "bridge/update/firmwarefetch.h"
#include "bridge/update/firmwareupdate.h"
#include "bridge/update/trayupdate.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QWidget>

#include <cstdio>

ZorviHub::ZorviHub(QApplication& app, PortFactory& ports, PortLister& lister, Clock& clock,
                   HubOptions options)
    : _app(app), ports_(ports), clock_(clock), lister_(lister), options_(std::move(options)) {
    _widget = std::make_unique<QWidget>();
    _tray = std::make_unique<SystemTrayIcon>(QIcon(hubconst::ICON_PATH), _widget.get());
    _tray->event_exit_click = [this](SystemTrayIcon& sender) { on_exit_click(sender); };
    _tray->event_update_click = [this](SystemTrayIcon&) {
        startTrayFirmwareUpdate(*firmware_update, *this);
    };
    _tray->event_cancel_update_click = [this](SystemTrayIcon&) { firmware_update->cancel(); };
    // Without a display the line about the offscreen platform has said this already.
    if (!tray_usable() && !offscreenForLackOfDisplay()) {
        // Said once per process: the bridge goes on serving without its icon.
        static bool said = false;
        if (!said) {
            said = true;
            std::fputs("No system tray is available: the bridge's icon cannot be shown.\n", stderr);
            std::fflush(stderr);
        }
    }
    serial_port.reset();
    serial_autoconnect = true;
    camera = false;
    ws_stream = nullptr;
    streamer = std::make_unique<BoardLink>(ports, clock);
    firmware_update = std::make_unique<FirmwareUpdate>(FirmwareUpdate::Parts{
        .board = *this,
        .client = *this,
        .notices = *this,
        .link = *streamer,
        .ports = ports,
        .lister = lister,
        .clock = clock,
        .timing = options_.timing,
        .download = options_.download,
        .asking = *this,
    });
    origin_question =
        std::make_unique<OriginQuestion>([this](const QString& text) { notify(text); });
    origin_consent = std::make_unique<OriginConsent>(
        options_.consent_asker ? *options_.consent_asker : *origin_question,
        options_.consentTimeoutMs, clock);
    _tray->setToolTip(running_tooltip());
    notify(hubconst::RUNNING_TEXT);
}

QString ZorviHub::running_tooltip() const {
    return servedport::tooltip(options_.served_port);
}

// The update is ended while the watcher, the relay and the board link still exist, since its
// destructor waits for a running flash job. Members not reset here, such as the tray and the link,
// go after this body.
ZorviHub::~ZorviHub() {
    origin_consent.reset();
    firmware_update.reset();
    serial_watch_task.reset();
    streamer_task.reset();
}

void ZorviHub::run() {
    serial_watch_task = std::make_unique<BoardWatcher>(BoardWatcher::Parts{
        .board = *this,
        .client = *this,
        .notices = *this,
        .link = *streamer,
        .lister = lister_,
        .updates = *firmware_update,
        .timing = options_.timing,
    });
    serial_watch_task->serial_connector();
    streamer_task = std::make_unique<FrameRelay>(FrameRelay::Parts{
        .board = *this, .client = *this, .link = *streamer, .timing = options_.timing});
    streamer_task->serial_streamer();
}

void ZorviHub::cancel_tasks() {
    // Null until run() has been called, so cancelling earlier does nothing.
    if (serial_watch_task) serial_watch_task->cancel();
    if (streamer_task) streamer_task->cancel();
}

void ZorviHub::notify(const QString& message) {
    _tray->showMessage(hubconst::NOTIFY_TITLE, message, QIcon(hubconst::ICON_PATH),
                       hubconst::NOTIFY_MS);
    // The observer gets every message, the constructor's first one included, whether or not a tray
    // can show it.
    if (options_.notify_observer) options_.notify_observer(message);
}

void ZorviHub::on_exit_click(SystemTrayIcon&) {
    if (event_exit_app) event_exit_app(*this);
}

void ZorviHub::ws_handler(QWebSocket* connection, const QString& path) {
    new StreamHandler(
        StreamHandler::Parts{
            .board = *this, .client = *this, .link = *streamer, .updates = *firmware_update},
        connection, path);
}

QString ZorviHub::toolTip() const {
    return _tray ? _tray->toolTip() : QString();
}

void ZorviHub::setToolTip(const QString& text) {
    if (_tray) _tray->setToolTip(text);
}

void ZorviHub::showCancelUpdate(bool shown) {
    if (_tray && _tray->_cancel_update_action) _tray->_cancel_update_action->setVisible(shown);
}

bool ZorviHub::boardNeedsUpdate() const {
    return firmware_update->boardNeedsUpdate();
}

FirmwareFetch* ZorviHub::flash(const QString& url) {
    // mkpath also succeeds when the folder already exists, so the exception means it could not be
    // created; no download has started then.
    if (!QDir().mkpath(hubconst::FIRMWARE_FOLDER))
        throw std::runtime_error("cannot create the folder \"" +
                                 hubconst::FIRMWARE_FOLDER.toStdString() + "\"");
    return FirmwareFetch::start(url, QDir(hubconst::FIRMWARE_FOLDER).absolutePath(),
                                options_.download);
}
