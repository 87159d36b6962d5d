// The board simulator program over socket://, driven by the link on the steady clock.
#include "devlink/streamer.h"
#include "serial/logline.h"
#include "serial/systemports.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

namespace {

// QVGA is 320 by 240 pixels, the frame size the test expects back.
const char* kCameraScript =
    "\nimport sensor, image, time, lcd\nlcd.init(type=2)\nsensor.reset()\n"
    "sensor.set_pixformat(sensor.RGB565)\nsensor.set_framesize(sensor.QVGA)\n"
    "sensor.skip_frames(time = 2000)\nwhile(True):\n    img = sensor.snapshot()\n"
    "    lcd.display(img)\n";

}  // namespace

// Starts the simulator, takes its address from the first line it prints, then runs connect,
// script, frame dump and stop against it.
TEST(BoardSimulator, ServesTheWholeLinkOverTcpAtTheLineRate) {
    QProcess sim;
    sim.start(QStringLiteral(ZC_BOARDSIM), {"--format", "rgb565", "--paced"});
    ASSERT_TRUE(sim.waitForStarted());
    QByteArray first;
    // The line can come in pieces, so reading goes on until its newline; a simulator that exits or
    // stays silent for ten seconds ends the loop, and the match below then fails.
    while (!first.contains('\n') && sim.waitForReadyRead(10000))
        first += sim.readAllStandardOutput();
    const auto m = QRegularExpression(R"(^listening on (socket://127\.0\.0\.1:\d+)\r?\n$)")
                       .match(QString::fromUtf8(first));
    ASSERT_TRUE(m.hasMatch()) << first.constData();

    QStringList log;
    auto old = logline::setSink([&](const QString& line) { log << line; });
    {
        // The inner scope destroys the link while the sink that fills the log is still in place.
        ZorviStreamer link(SystemPorts::instance(), SteadyClock::instance());
        link.start(m.captured(1));
        EXPECT_TRUE(link.connected) << log.join('|').toStdString();
        link.exec_script(QString::fromLatin1(kCameraScript));
        const auto frame = link.fb_dump();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 320u);
        EXPECT_EQ(frame->height, 240u);
        // Four bytes per pixel, 307,200 in all, whatever the board's own pixel format.
        EXPECT_EQ(link.get_frame().size(), 320 * 240 * 4);
        link.stop();
        EXPECT_FALSE(link.serial);
    }
    logline::setSink(std::move(old));
    EXPECT_EQ(log.last(), "[ZorviStreamer] ZorviStreamer ready");

    sim.kill();
    sim.waitForFinished();
}

TEST(BoardSimulator, RefusesUnknownOptions) {
    // 70000 is above 65535, the highest TCP port.
    for (const QStringList& args :
         {QStringList{"--format", "bmp"}, QStringList{"--port", "70000"}}) {
        QProcess sim;
        sim.start(QStringLiteral(ZC_BOARDSIM), args);
        // A simulator that accepted the options and kept serving would run into this time limit.
        ASSERT_TRUE(sim.waitForFinished(10000));
        EXPECT_EQ(sim.exitCode(), 2) << args.join(' ').toStdString();
    }
}
