#pragma once

#include "bridge/board/boardlink.h"
#include "bridge/desktop/systemtrayicon.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/notices.h"
#include "bridge/hub/serverhost.h"
#include "bridge/hub/streamclient.h"
#include "bridge/hub/updateasking.h"
#include "bridge/update/firmwarefetch.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BoardWatcher;
class ConsentAsker;
class OriginConsent;
class OriginQuestion;
class FirmwareFetch;
class FirmwareUpdate;
class FrameRelay;
class QApplication;
class QWebSocket;
class QWidget;
class UpdateQuestion;
class WsConnection;

// Choices a caller may make when building the hub; the defaults are the bridge's own.
struct HubOptions {
    HubTiming timing;
    // Seam: also called with the text of every notification, the start-up one included.
    std::function<void(const QString&)> notify_observer;
    // Answer every firmware-update confirmation with yes, without asking. Only the demo sets
    // it; the bridge always asks.
    bool confirm_updates = false;
    // How to allow updates when there is no system tray to ask at, for the refusal's text.
    QString unconfirmed_hint =
        QStringLiteral("run the bridge on a desktop with a system tray to answer its question");
    // Seam: who is asked whether a web origin may use the bridge (the tray's question when
    // null), and how long an unanswered question waits before the origin is refused.
    ConsentAsker* consent_asker = nullptr;
    int consentTimeoutMs = 30000;
    // Bounds of every firmware download; tests shorten the waits.
    DownloadLimits download;
    // Seam: who is asked whether a firmware update may go ahead (a window at the tray when
    // empty); it answers through UpdateQuestion::answer().
    std::function<void(UpdateQuestion&)> update_asker;
    // The one port to serve in place of watching for the board's USB identity (empty: watch).
    // The tray's tooltip names it.
    QString served_port;
};

// Holds all state the bridge's operations share: the tray icon, the board link, the current
// stream client, the camera flag and the connected board's port. Lives on the GUI thread; its
// fields are read and written there only.
//
// It is the composition root's only link between the tasks: each task is handed the narrow
// parts it uses (the board's state, the current client, the tray's notices, the board link, the
// update, the timing), which the hub is or holds, and never the hub itself.
class ZorviHub : public BoardState,
                 public StreamClient,
                 public Notices,
                 public UpdateAsking,
                 public ServerHost {
  public:
    // Builds the tray icon and the board link and shows "Nimbrel Zorvicam Bridge is running.".
    // The icon resources must be registered and `app` must exist.
    ZorviHub(QApplication& app, PortFactory& ports, PortLister& lister, Clock& clock,
             HubOptions options = {});
    ~ZorviHub() override;
    ZorviHub(const ZorviHub&) = delete;
    ZorviHub& operator=(const ZorviHub&) = delete;

    std::function<void(ZorviHub&)> event_exit_app;  // called when "Exit" is chosen
    QApplication& _app;
    std::unique_ptr<QWidget> _widget;  // hidden; parent of the tray's menu
    std::unique_ptr<SystemTrayIcon> _tray;
    // The board's state (serial_port, board_firmware, serial_autoconnect, camera,
    // updating_firmware) and the current stream client (ws_stream) are the hub's own fields,
    // from BoardState and StreamClient.
    std::unique_ptr<BoardLink> streamer;  // the board link and its thread
    std::unique_ptr<BoardWatcher> serial_watch_task;
    std::unique_ptr<FrameRelay> streamer_task;
    std::unique_ptr<FirmwareUpdate> firmware_update;
    std::unique_ptr<OriginQuestion> origin_question;  // the tray's consent question
    std::unique_ptr<OriginConsent> origin_consent;    // which web origins may connect

    // Starts the board watcher, then the frame relay; returns at once.
    void run();
    // Cancels both tasks (each logs its end line); the board link is left as it is.
    void cancel_tasks();
    // The tray's tooltip while nothing else is going on.
    QString running_tooltip() const override;
    // Shows a tray notification titled "NimBrel" for 3000 ms.
    void notify(const QString& message) override;
    QString toolTip() const override;
    void setToolTip(const QString& text) override;
    void showCancelUpdate(bool shown) override;
    // The tray's exit callback: calls event_exit_app when it is set.
    void on_exit_click(SystemTrayIcon& sender);
    // Takes over a new WebSocket connection and handles it until it ends.
    void ws_handler(QWebSocket* connection, const QString& path) override;
    // Creates the folder "firmware" (throws when that fails) and starts downloading `url` into
    // it in the background. The returned task reports its end; nobody has to listen.
    FirmwareFetch* flash(const QString& url);

    const HubTiming& timing() const { return options_.timing; }
    PortLister& lister() { return lister_; }
    PortFactory& ports() { return ports_; }
    Clock& clock() override { return clock_; }
    const DownloadLimits& downloadLimits() const { return options_.download; }
    // True when firmware-update confirmations are answered without asking (the demo).
    bool confirmsUpdatesItself() const override { return options_.confirm_updates; }
    // How to allow updates when there is no system tray to ask at.
    const QString& unconfirmedHint() const override { return options_.unconfirmed_hint; }
    // Who is asked about firmware updates in place of a window; empty for the window.
    const std::function<void(UpdateQuestion&)>& updateAsker() const override {
        return options_.update_asker;
    }
    const BoardState& board() const override { return *this; }
    bool boardNeedsUpdate() const override;
    OriginConsent& consent() override { return *origin_consent; }

  private:
    PortFactory& ports_;
    Clock& clock_;
    PortLister& lister_;
    HubOptions options_;
};
