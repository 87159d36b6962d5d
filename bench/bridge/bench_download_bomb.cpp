// Memory and responsiveness of the bridge while a client's firmware update downloads from a
// hostile server (bomb_server.py, a process of its own): a gzip stream of 3 GiB of zeros sent
// with Content-Encoding: gzip, the same bytes without that header, and a body without end. For
// each, the peak resident memory of this process (the whole bridge) against the goal of
// 150 MiB, and ping round trips through the WebSocket endpoint while the download runs against
// the goal of at most 20 ms. An update is only asked about while a board is plugged in: a port
// with the board's USB identity (a device that never answers) is there when the command comes
// and pulled once the download runs, so each update ends after its download.

#include "updatebench.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifndef ZC_BENCH_SOURCE_DIR
#define ZC_BENCH_SOURCE_DIR "."
#endif

namespace {

using benchutil::waitUntil;

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const char* field) {
    const qint64 kb = benchutil::statusKb(field);
    return kb < 0 ? -1 : double(kb) / 1024.0;
}

using benchutil::resetPeak;

// A board that takes what it is sent and never answers.
class SilentBoard : public Device {
  public:
    void received(const QByteArray&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    updatebench::BridgeProcess process(argc, argv);

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 httpPort = probe.serverPort();
    probe.close();
    QProcess http;
    http.start(QStringLiteral("python3"),
               {QStringLiteral(ZC_BENCH_SOURCE_DIR "/bomb_server.py"), QString::number(httpPort)});
    if (!http.waitForStarted() ||
        !waitUntil([&] { return http.canReadLine() || http.state() != QProcess::Running; },
                   120000)) {
        std::printf("the bomb server did not start\n");
        return 1;
    }
    std::printf("bomb server: %s", http.readLine().constData());

    FakeSerialBus bus(SteadyClock::instance());
    SilentBoard silent;
    const QString boardPort = QStringLiteral("/dev/ttyZC0");
    updatebench::UpdateSession session(process.app, bus);
    if (!session.listen() || !session.connectClient()) return 1;
    std::printf("before the downloads: RSS %.1f MiB\n", statusMiB("VmRSS"));

    for (const char* name : {"bomb.bin", "bomb-raw.bin", "endless.bin"}) {
        resetPeak();
        session.ended = false;
        session.progress = 0;
        bus.plug(PortInfo{boardPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86,
                          0x7523},
                 &silent);
        QElapsedTimer run;
        run.start();
        session.client.sendTextMessage(
            QStringLiteral(R"({"cmd": "update_firmware", "url": "http://127.0.0.1:%1/%2"})")
                .arg(httpPort)
                .arg(QLatin1String(name)));
        std::vector<double> rtt;
        bool plugged = true;
        while (!session.ended && run.elapsed() < 120000) {
            if (plugged && session.progress > 0) {
                bus.unplug(boardPort);
                plugged = false;
            }
            const auto ping = session.ping();
            if (!waitUntil([&] { return session.pongs > ping.pongsBefore; }, 5000)) break;
            rtt.push_back(ping.timer.nsecsElapsed() / 1e6);
        }
        waitUntil([&] { return session.ended; }, 120000);
        if (plugged) bus.unplug(boardPort);
        const double seconds = run.elapsed() / 1000.0;
        const double peak = statusMiB("VmHWM");
        std::sort(rtt.begin(), rtt.end());
        const double worst = rtt.empty() ? 0 : rtt.back();
        std::printf(
            "%-14s peak RSS %.1f MiB (goal < 150 MiB: peak/goal = %.2f); %zu pings, "
            "median %.2f ms, worst %.2f ms (goal <= 20 ms: worst/goal = %.2f); %.2f s\n",
            name, peak, peak / 150.0, rtt.size(), rtt.empty() ? 0 : rtt[rtt.size() / 2], worst,
            worst / 20.0, seconds);
        std::printf("%-14s ended with %s\n", "", qUtf8Printable(session.ending));
        std::fflush(stdout);
    }
    session.client.close();
    session.hub.cancel_tasks();
    session.hub.streamer->shutdown(-1);
    http.kill();
    http.waitForFinished();
    return 0;
}
