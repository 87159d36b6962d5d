// The bridge under 64 hostile connections that each queue work: every one sends a "run" while
// the board link is held by a long job (as a long file transfer holds it), then 16 MiB of
// further messages in 256 KiB pieces, and never reads. The hostile clients run in a process of
// their own, so what the report shows is the bridge's memory alone. Meanwhile a well-behaved
// client, connected last and so the current stream client, pings back to back.
// Prints the bridge's peak resident set (goal: under 150 MiB) and the ping round trips (goal:
// worst at most 20 ms), each as a ratio to its goal.

#include "benchutil.h"
#include "bridge/board/boardlink.h"
#include "bridge/resources.h"
#include "bridge/server/serverlimits.h"
#include "bridge/server/streamhandler.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

using benchutil::waitUntil;

constexpr int kHostile = 64;

using benchutil::resetPeak;
using benchutil::statusKb;

const char* const kHostileScript = R"(
import asyncio, sys, websockets
url, n = sys.argv[1], int(sys.argv[2])
pad = '{"pad": "' + 'x' * (256 * 1024) + '"}'
async def one(i):
    try:
        async with websockets.connect(url, max_size=None, open_timeout=60, ping_interval=None,
                                      close_timeout=1) as ws:
            await ws.send('{"cmd": "run", "code": "x = %d"}' % i)
            for _ in range(64):
                await ws.send(pad)
            await ws.wait_closed()
    except Exception:
        pass
async def main():
    tasks = [asyncio.ensure_future(one(i)) for i in range(n)]
    print('started', flush=True)
    await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    for t in tasks:
        t.cancel()
asyncio.run(main())
)";

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initBridgeResources();
    logline::setSink([](const QString&) {});

    FakeSerialBus bus(SteadyClock::instance());
    HubOptions options;
    ZorviHub hub(app, bus, bus, SteadyClock::instance(), options);
    WsServer server(hub);
    if (!server.listen(0)) return 1;
    const QString url = QStringLiteral("ws://127.0.0.1:%1/stream").arg(server.port());

    // The long job every command waits behind.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    hub.streamer->post(nullptr,
                       [gate](ZorviStreamer&) {
                           std::unique_lock lock(gate->m);
                           gate->cv.wait(lock, [&] { return gate->open; });
                       },
                       {}, {});

    const qint64 rssBefore = statusKb("VmRSS");
    const bool peakKept = resetPeak();
    qint64 mostRss = rssBefore;
    QProcess hostile;
    hostile.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hostile.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), QString::fromLatin1(kHostileScript), url,
                   QString::number(kHostile)});
    hostile.waitForStarted();
    QElapsedTimer t;
    t.start();
    // The hostile connections come in and fill their queues.
    waitUntil(
        [&] {
            mostRss = std::max(mostRss, statusKb("VmRSS"));
            return t.elapsed() > 3000;
        },
        10000);

    QWebSocket client;
    client.open(QUrl(url));
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000);
    int answers = 0;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) {
        if (text.contains(QLatin1String("pong"))) ++answers;
    });
    std::vector<double> rtt;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 6000) {
        const int before = answers;
        QElapsedTimer one;
        one.start();
        client.sendTextMessage(QStringLiteral(R"({"cmd": "ping"})"));
        if (!waitUntil(
                [&] {
                    mostRss = std::max(mostRss, statusKb("VmRSS"));
                    return answers > before;
                },
                5000))
            break;
        rtt.push_back(one.nsecsElapsed() / 1e6);
        QThread::msleep(2);
    }
    const qint64 peakKb = peakKept ? statusKb("VmHWM") : mostRss;
    const int open = server.openConnections();
    const qint64 queued = StreamHandler::totalQueued();

    std::printf(
        "%d hostile connections queuing work behind a held board link "
        "(cap %d connections, %lld MiB shared queue budget)\n",
        kHostile, serverlimits::MAX_CONNECTIONS,
        static_cast<long long>(serverlimits::MAX_TOTAL_QUEUED_BYTES >> 20));
    std::printf(
        "  resident set: %.1f MiB before, peak %.1f MiB (goal < 150 MiB: peak/goal = "
        "%.2f); %d connections open, %.1f MiB queued at the end\n",
        rssBefore / 1024.0, peakKb / 1024.0, peakKb / 1024.0 / 150.0, open, queued / 1048576.0);
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) {
        std::printf("  ping: no answer\n");
    } else {
        std::printf(
            "  ping: n=%zu median %.2f ms  p99 %.2f ms  worst %.2f ms  (goal <= 20 ms: "
            "worst/goal = %.2f)\n",
            rtt.size(), rtt[rtt.size() / 2], rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)],
            rtt.back(), rtt.back() / 20.0);
    }
    std::fflush(stdout);

    hostile.write("\n");
    hostile.waitForFinished(10000);
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    client.close();
    waitUntil([&] { return hub.streamer->pendingJobs() == 0; }, 10000);
    return 0;
}
