// Ping round trips through the bridge's WebSocket endpoint while a firmware update runs: the
// simulated ZorviCam on a line paced at the real rates, a 640 KiB firmware sent by the client,
// the flash job on its own thread (ISP entry, stub download at 115,200 baud, writes at
// 1,500,000 baud). Everything runs on the steady clock. Prints median, 99th percentile and
// worst round trip against the goal of at most 20 ms, and the job's duration.

#include "bridge/update/firmwareupdate.h"
#include "sim/zorvicam/firmwareimage.h"
#include "sim/zorvicam/zorvicamboard.h"
#include "updatebench.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using benchutil::waitUntil;

void print(std::vector<double> rtt, double jobSeconds) {
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) {
        std::printf("no pings answered during the update\n");
        return;
    }
    const double worst = rtt.back();
    const auto over = std::count_if(rtt.begin(), rtt.end(), [](double ms) { return ms > 20; });
    std::printf(
        "%-44s n=%zu median %.2f ms  p99 %.2f ms  worst %.2f ms  (goal <= 20 ms: "
        "worst/goal = %.2f)\n",
        "ping while a firmware update runs", rtt.size(), rtt[rtt.size() / 2],
        rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)], worst, worst / 20.0);
    std::printf("%-44s %ld of them above 20 ms; %.1f s from the command to firmware/done\n", "",
                long(over), jobSeconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    updatebench::BridgeProcess process(argc, argv);

    const QByteArray body = fwimage::makeBody(QStringLiteral("0.6.2"), 640 * 1024);
    ZorviCamBoard board(fwimage::makeBody(QStringLiteral("0.5.1"), 200 * 1024));
    FakeSerialBus bus(SteadyClock::instance());
    FakeLineOptions paced;
    paced.paced = true;
    const QString port = QStringLiteral("/dev/ttyZC0");
    bus.plug(PortInfo{port, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
             &board, paced);
    {
        updatebench::UpdateSession session(process.app, bus);
        if (!session.listen()) return 1;
        if (!session.connectClient() ||
            !waitUntil([&] { return board.board().cameraRunning(); }, 30000)) {
            std::printf("the board did not connect\n");
            return 1;
        }
        QElapsedTimer job;
        job.start();
        session.client.sendTextMessage(
            QStringLiteral(
                R"({"cmd": "update_firmware", "file_name": "fw.bin", "file_data": "%1"})")
                .arg(QString::fromLatin1(body.toBase64())));
        waitUntil([&] { return session.hub.updating_firmware || session.ended; }, 10000);
        std::vector<double> rtt;
        while (!session.ended && job.elapsed() < 120000) {
            const auto ping = session.ping();
            if (!waitUntil([&] { return session.pongs > ping.pongsBefore || session.ended; }, 5000))
                break;
            if (session.pongs > ping.pongsBefore && session.hub.updating_firmware)
                rtt.push_back(ping.timer.nsecsElapsed() / 1e6);
            QThread::msleep(2);
        }
        waitUntil([&] { return session.ended; }, 120000);
        print(rtt, job.elapsed() / 1000.0);
        if (!session.ending.contains(QLatin1String("firmware/done")))
            std::printf("the update did not succeed: %s\n", qUtf8Printable(session.ending));
        session.hub.cancel_tasks();
        session.client.close();
        session.hub.streamer->shutdown(-1);
    }
    bus.unplug(port);
    return 0;
}
