// The bridge while 8 clients send it 24 MiB messages, one after the other, as fast as it takes
// them (the largest message it accepts, a 16 MiB file in Base64 with its JSON). The senders run
// in a process of their own, so the report shows the bridge's memory alone. Meanwhile a
// well-behaved client, connected last and so the current stream client, pings back to back.
// Prints the bridge's peak resident set (goal: at most 150 MiB), the ping round trips (goal:
// worst at most 20 ms), each as a ratio to its goal, and how many large messages the bridge
// took in the time.

#include "benchutil.h"
#include "bridge/hubconstants.h"
#include "bridge/resources.h"
#include "bridge/server/serverlimits.h"
#include "bridge/server/streamhandler.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

using benchutil::resetPeak;
using benchutil::statusKb;
using benchutil::waitUntil;

constexpr int kSenders = 8;

const char* const kSenderScript = R"(
import asyncio, sys, websockets
url, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
big = '{"pad": "' + 'x' * (size - 11) + '"}'
assert len(big) == size
async def one(i):
    # One connection each: a client that came back would become the current stream client.
    try:
        async with websockets.connect(url, max_size=None, open_timeout=60,
                                      ping_interval=None, close_timeout=1) as ws:
            while True:
                await ws.send(big)
    except Exception:
        pass
async def main():
    tasks = [asyncio.ensure_future(one(i)) for i in range(n)]
    print('started', flush=True)
    await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
asyncio.run(main())
)";

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initBridgeResources();
    // Each large message the bridge reads is logged (cut to a short rendering): the count is
    // how many it took in.
    std::atomic<int> taken{0};
    logline::setSink([&taken](const QString& line) {
        if (line.startsWith(QLatin1String("{\"pad\":\""))) ++taken;
    });

    FakeSerialBus bus(SteadyClock::instance());
    ZorviHub hub(app, bus, bus, SteadyClock::instance(), HubOptions{});
    WsServer server(hub);
    if (!server.listen(0)) return 1;
    const QString url = QStringLiteral("ws://127.0.0.1:%1/stream").arg(server.port());

    const qint64 rssBefore = statusKb("VmRSS");
    const bool peakKept = resetPeak();
    qint64 mostRss = rssBefore;
    QProcess senders;
    senders.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    senders.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), QString::fromLatin1(kSenderScript), url,
                   QString::number(kSenders), QString::number(hubconst::MAX_INCOMING_MESSAGE)});
    senders.waitForStarted();
    waitUntil([&] { return senders.canReadLine(); }, 20000);
    // The senders connect and their first messages come in.
    QElapsedTimer t;
    t.start();
    waitUntil(
        [&] {
            mostRss = std::max(mostRss, statusKb("VmRSS"));
            return t.elapsed() > 2000;
        },
        10000);

    QWebSocket client;
    client.open(QUrl(url));
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000);
    int answers = 0;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) {
        if (text.contains(QLatin1String("pong"))) ++answers;
    });
    const int takenBefore = taken;
    std::vector<double> rtt;
    int lost = 0;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 8000) {
        const int before = answers;
        QElapsedTimer one;
        one.start();
        client.sendTextMessage(QStringLiteral(R"({"cmd": "ping"})"));
        if (!waitUntil(
                [&] {
                    mostRss = std::max(mostRss, statusKb("VmRSS"));
                    return answers > before;
                },
                5000)) {
            ++lost;
            break;
        }
        rtt.push_back(one.nsecsElapsed() / 1e6);
        QThread::msleep(2);
    }
    const double seconds = total.elapsed() / 1000.0;
    const int takenDuring = taken - takenBefore;
    const qint64 peakKb = peakKept ? statusKb("VmHWM") : mostRss;

    std::printf("%d clients sending %lld MiB messages back to back (%lld MiB shared budget)\n",
                kSenders, static_cast<long long>(hubconst::MAX_INCOMING_MESSAGE >> 20),
                static_cast<long long>(serverlimits::MAX_TOTAL_QUEUED_BYTES >> 20));
    std::printf(
        "  resident set: %.1f MiB before, peak %.1f MiB (goal <= 150 MiB: peak/goal = %.2f)\n",
        rssBefore / 1024.0, peakKb / 1024.0, peakKb / 1024.0 / 150.0);
    std::printf("  large messages taken while pinging: %d in %.1f s (%.1f MiB/s)\n", takenDuring,
                seconds, takenDuring * double(hubconst::MAX_INCOMING_MESSAGE >> 20) / seconds);
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) {
        std::printf("  ping: no answer\n");
    } else {
        std::printf(
            "  ping: n=%zu median %.2f ms  p99 %.2f ms  worst %.2f ms%s  (goal <= 20 ms: "
            "worst/goal = %.2f)\n",
            rtt.size(), rtt[rtt.size() / 2], rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)],
            rtt.back(), lost ? " (then a ping went unanswered for 5 s)" : "", rtt.back() / 20.0);
    }
    std::fflush(stdout);

    senders.write("\n");
    senders.waitForFinished(10000);
    client.close();
    waitUntil([] { return StreamHandler::live() == 0; }, 10000);
    return 0;
}
