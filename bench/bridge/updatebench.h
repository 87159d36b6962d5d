#pragma once

#include "benchutil.h"
#include "bridge/resources.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebSocket>

// What the benchmarks of firmware updates through the bridge share: the process set up as a
// quiet bridge, and the hub with its WebSocket endpoint and one client on it.
namespace updatebench {

namespace detail {
// Chooses the offscreen platform unless one is set; runs before the application is built.
struct OffscreenPlatform {
    OffscreenPlatform() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    }
};
}  // namespace detail

// The application with the bridge's resources, a silent log, and a scratch data folder (updates
// store their files there) that is also the current folder, never the user's.
class BridgeProcess : private detail::OffscreenPlatform {
  public:
    BridgeProcess(int& argc, char** argv) : app(argc, argv) {
        initBridgeResources();
        logline::setSink([](const QString&) {});
        QDir::setCurrent(work_.path());
        qputenv("XDG_DATA_HOME", QFile::encodeName(work_.path()));
    }

    QApplication app;

  private:
    QTemporaryDir work_;
};

// A hub that applies updates once confirmed, its WebSocket endpoint, and a client that counts
// pongs and keeps the first message that ends an update ("firmware/done" or "firmware/error").
struct UpdateSession {
    UpdateSession(QApplication& app, FakeSerialBus& bus)
        : hub(app, bus, bus, SteadyClock::instance(), confirmedUpdates()), server(hub) {
        QObject::connect(&client, &QWebSocket::textMessageReceived, [this](const QString& text) {
            if (text.contains(QLatin1String("\"pong\""))) ++pongs;
            if (text.contains(QLatin1String("firmware/progress"))) ++progress;
            if (text.contains(QLatin1String("firmware/done")) ||
                text.contains(QLatin1String("firmware/error"))) {
                ended = true;
                ending = text;
            }
        });
    }

    // Opens the endpoint on a free port and starts the hub; false when the port would not open.
    bool listen() {
        if (!server.listen(0)) return false;
        hub.run();
        return true;
    }

    // Connects the client to the endpoint's stream; false when that took over five seconds.
    bool connectClient() {
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(server.port())));
        return benchutil::waitUntil(
            [&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    // A ping on its way: the pongs counted before it and a timer started as it was sent.
    struct SentPing {
        int pongsBefore = 0;
        QElapsedTimer timer;
    };

    // Sends a ping from the client.
    SentPing ping() {
        SentPing sent;
        sent.pongsBefore = pongs;
        sent.timer.start();
        client.sendTextMessage(QStringLiteral(R"({"cmd": "ping"})"));
        return sent;
    }

    ZorviHub hub;
    WsServer server;
    QWebSocket client;
    int pongs = 0;
    int progress = 0;  // firmware/progress messages received
    bool ended = false;
    QString ending;

  private:
    static HubOptions confirmedUpdates() {
        HubOptions options;
        options.confirm_updates = true;
        return options;
    }
};

}  // namespace updatebench
