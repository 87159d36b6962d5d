#include "app.h"

#include "bridge/desktop/trayusable.h"
#include "bridge/desktop/stopsignals.h"
#include "bridge/hubconstants.h"
#include "bridge/resources.h"
#include "bridge/server/wsserver.h"
#include "bridge/update/firmwareupdate.h"
#include "bridge/zorvihub.h"
#include "platform/textout.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

// Resource registration must happen outside any namespace. The library is static, so the
// program has to pull the resource module in by calling this.
void initBridgeResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(rc_icons);
        Q_INIT_RESOURCE(rc_web);
        return true;
    }();
    (void)registered;
}

namespace {
// How long exit waits for the board link before it leaves a blocked exchange behind.
constexpr int kLinkGraceMs = 300;
// After a stop signal during an update: how long the update has to end (a flash job stops at its
// next 64 KiB block), and how long its last message then has to reach the client.
constexpr int kSignalGraceMs = 4000;
constexpr int kLastWordsMs = 200;

// A board link or an update that does not end within its grace is left behind: the process
// ends at once, by the stop signal that ended it when there was one.
int leave(ZorviHub& hub, int status, int stopSignal = 0) {
    if (!hub.firmware_update->shutdown(kLinkGraceMs) || !hub.streamer->shutdown(kLinkGraceMs)) {
        std::fflush(stdout);
        std::fflush(stderr);
        if (stopSignal) endBySignal(stopSignal);
        std::_Exit(status);
    }
    return status;
}
}  // namespace

int runBridge(QApplication& app, const BridgeEnv& env) {
    initBridgeResources();
    app.setQuitOnLastWindowClosed(false);

    HubOptions options;
    options.confirm_updates = env.confirmUpdates;
    if (!env.unconfirmedHint.isEmpty()) options.unconfirmed_hint = env.unconfirmedHint;
    options.served_port = env.servedPort;
    ZorviHub hub(app, *env.ports, *env.lister, *env.clock, options);
    QEventLoop exitSignal;
    hub.event_exit_app = [&exitSignal](ZorviHub&) { exitSignal.quit(); };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &exitSignal, &QEventLoop::quit);
    hub.run();

    // Ctrl-C or SIGTERM: ends the bridge at once as it always did, unless an update runs; that
    // one is ended first (the client and the log hear what became of the board), within
    // kSignalGraceMs. A second signal ends it at once.
    int stopSignal = 0;
    watchStopSignals([&hub, &exitSignal, &stopSignal](int signal) {
        stopSignal = signal;
        const bool waiting = hub.firmware_update->endForExit(
            [&exitSignal] { QTimer::singleShot(kLastWordsMs, &exitSignal, &QEventLoop::quit); });
        if (!waiting) endBySignal(signal);
        QTimer::singleShot(kSignalGraceMs, [signal] { endBySignal(signal); });
    });

    WsServer server(hub);
    if (!server.listen(env.wsPort)) {
        const QString text = QStringLiteral("Nimbrel Zorvicam Bridge cannot listen on port %1: %2")
                                 .arg(env.wsPort)
                                 .arg(server.errorString());
        textout::write_local(stderr, text + QLatin1Char('\n'));
        hub.notify(text);
        hub.cancel_tasks();
        // Leave the notification up for its display time before the process goes.
        if (tray_usable()) {
            QEventLoop pause;
            QTimer::singleShot(hubconst::NOTIFY_MS, &pause, &QEventLoop::quit);
            pause.exec();
        }
        return leave(hub, 1);
    }
    if (env.onListening) env.onListening();

    exitSignal.exec();

    server.close();
    hub.cancel_tasks();
    const int status = leave(hub, 0, stopSignal);
    if (stopSignal) endBySignal(stopSignal);
    return status;
}
