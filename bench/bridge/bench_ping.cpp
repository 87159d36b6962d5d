// Ping round trips through the bridge's WebSocket endpoint while the board link is busy:
//   1. during the start of a board that never answers (the link waits about 13 s);
//   2. while the relay captures 320 x 240 RGB565 frames over a line paced at 1,500,000 baud
//      (about one second of line time per frame).
// Everything runs on the steady clock. Prints median, 99th percentile and worst round trip;
// the goal for case 2 is a worst case of at most 20 ms.

#include "benchutil.h"
#include "bridge/board/framerelay.h"
#include "bridge/resources.h"
#include "bridge/server/wsconnection.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"
#include "sim/board/maixpyboard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using benchutil::waitUntil;

PortInfo boardPort(const QString& name) {
    return PortInfo{name, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523};
}

struct Figures {
    std::vector<double> rtt;  // ms
    void print(const char* label, double goalMs) {
        std::sort(rtt.begin(), rtt.end());
        if (rtt.empty()) {
            std::printf("%-44s no pings answered\n", label);
            return;
        }
        const double p50 = rtt[rtt.size() / 2];
        const double p99 = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
        const double worst = rtt.back();
        std::printf("%-44s n=%zu median %.2f ms  p99 %.2f ms  worst %.2f ms", label, rtt.size(),
                    p50, p99, worst);
        if (goalMs > 0)
            std::printf("  (goal <= %.0f ms: worst/goal = %.2f)", goalMs, worst / goalMs);
        std::printf("\n");
        std::fflush(stdout);
    }
};

// Pings back to back for `ms` of wall time, one at a time, while `busy` holds.
Figures pingFor(QWebSocket& client, int ms, const std::function<bool()>& busy) {
    Figures f;
    int answers = 0;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) {
        if (text.contains(QLatin1String("pong"))) ++answers;
    });
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < ms && busy()) {
        const int before = answers;
        QElapsedTimer t;
        t.start();
        client.sendTextMessage(QStringLiteral(R"({"cmd": "ping"})"));
        if (!waitUntil([&] { return answers > before; }, 5000)) break;
        f.rtt.push_back(t.nsecsElapsed() / 1e6);
        QThread::msleep(2);
    }
    client.disconnect();
    return f;
}

QUrl urlOf(const WsServer& server) {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(server.port()));
}

void blockedStart(QApplication& app) {
    FakeSerialBus bus(SteadyClock::instance());
    bus.plug(boardPort(QStringLiteral("COM5")), nullptr);  // a board that never answers
    HubOptions options;
    ZorviHub hub(app, bus, bus, SteadyClock::instance(), options);
    WsServer server(hub);
    if (!server.listen(0)) return;
    hub.run();
    waitUntil([&] { return hub.streamer->pendingJobs() > 0; }, 5000);
    QWebSocket client;
    client.open(urlOf(server));
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000);
    Figures f = pingFor(client, 4000, [&] { return hub.streamer->pendingJobs() > 0; });
    f.print("ping while a silent board's start blocks", 0);
    // Pulling the port ends the start at its next read instead of after 13 s.
    bus.unplug(QStringLiteral("COM5"));
    hub.cancel_tasks();
}

void captures(QApplication& app) {
    MaixPyBoard board;  // RGB565, 320 x 240; outlives the bus that refers to it
    FakeSerialBus bus(SteadyClock::instance());
    FakeLineOptions paced;
    paced.paced = true;
    bus.plug(boardPort(QStringLiteral("COM5")), &board, paced);
    HubOptions options;
    ZorviHub hub(app, bus, bus, SteadyClock::instance(), options);
    WsServer server(hub);
    if (!server.listen(0)) return;
    hub.run();
    QWebSocket client;
    int frames = 0;
    QObject::connect(&client, &QWebSocket::binaryMessageReceived,
                     [&](const QByteArray&) { ++frames; });
    client.open(urlOf(server));
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000);
    if (!waitUntil([&] { return board.cameraRunning() && hub.streamer->pendingJobs() == 0; },
                   30000)) {
        std::printf("board did not connect\n");
        return;
    }
    client.sendTextMessage(QStringLiteral(R"({"cmd": "start_camera"})"));
    waitUntil([&] { return frames >= 1; }, 10000);
    QElapsedTimer t;
    t.start();
    const int framesBefore = frames;
    Figures f = pingFor(client, 6000, [] { return true; });
    const double seconds = t.elapsed() / 1000.0;
    f.print("ping while RGB565 QVGA frames are captured", 20);
    std::printf("%-44s %.2f frames/s received during the pings\n", "",
                (frames - framesBefore) / seconds);
    hub.cancel_tasks();
    client.close();
    bus.unplug(QStringLiteral("COM5"));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initBridgeResources();
    logline::setSink([](const QString&) {});  // the bridge's own lines would drown the figures
    blockedStart(app);
    captures(app);
    return 0;
}
