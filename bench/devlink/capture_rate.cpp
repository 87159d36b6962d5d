// Frames per second of the frame relay's loop (fb_dump, frame message, a 1/15 s wait) over a
// fake line paced at 1,500,000 baud on the wall clock, against the line's ideal:
// 1 / (line time of the frame's bytes + 1/15 s).
#include "bench/devlink/benchutil.h"
#include "devlink/streamer.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <cstdio>

namespace {

const QString kCameraScript = QStringLiteral(
    "\nimport sensor, image, time, lcd\nlcd.init(type=2)\nsensor.reset()\n"
    "sensor.set_pixformat(sensor.RGB565)\nsensor.set_framesize(sensor.QVGA)\n"
    "sensor.skip_frames(time = 2000)\nwhile(True):\n    img = sensor.snapshot()\n"
    "    lcd.display(img)\n");
constexpr double kWait = 1.0 / 15.0;
constexpr double kByteTime = 10.0 / 1500000.0;

}  // namespace

int main(int argc, char** argv) {
    const double runFor = argc > 1 ? std::atof(argv[1]) : 4.0;
    logline::setSink([](const QString&) {});
    std::printf("capture loop over a paced 1,500,000 baud line, about %.1f s per format\n", runFor);
    QFile load("/proc/loadavg");
    if (load.open(QIODevice::ReadOnly))
        std::printf("load average: %s", load.readLine().constData());
    for (FrameFormat format : {FrameFormat::Gray, FrameFormat::Rgb565, FrameFormat::Jpeg}) {
        // Bytes of picture i as the model sends it (the pattern repeats).
        std::vector<qint64> frameBytes;
        for (quint32 i = 0; i < MaixPyBoard::kPatternPeriod; ++i)
            frameBytes.push_back(bench::frameBytes(format, i).size());

        bench::HybridClock clock;
        FakeSerialBus bus(clock);
        MaixPyBoard::Options options;
        options.format = format;
        MaixPyBoard board(options);
        FakeLineOptions line;
        line.paced = true;
        bus.plug(PortInfo{"COM7", {}, {}, 0, 0}, &board, line);
        ZorviStreamer link(bus, clock);
        link.start("COM7");  // on virtual time: costs nothing
        if (!link.connected) {
            std::printf("%s: the link did not start\n", bench::formatName(format));
            return 1;
        }
        link.exec_script(kCameraScript);
        // One pass over the repeating pattern on virtual time, so the model's own encoding
        // (cached per picture) does not count against the host.
        for (quint32 i = 0; i < MaixPyBoard::kPatternPeriod; ++i) link.fb_dump();
        clock.switchToSteady();

        // Per frame the line carries the two 6-byte requests, the 12-byte size reply and the
        // frame's bytes.
        double ideal = 0, waitOvershoot = 0;
        int frames = 0;
        const double t0 = clock.now();
        while (clock.now() - t0 < runFor) {
            if (!link.fb_dump()) {
                std::printf("%s: no frame\n", bench::formatName(format));
                return 1;
            }
            const QByteArray message = link.frame_message();
            const double waitStart = clock.now();
            clock.sleepFor(kWait);
            waitOvershoot += clock.now() - waitStart - kWait;
            ideal += double(24 + frameBytes[frames % frameBytes.size()]) * kByteTime + kWait;
            ++frames;
            bus.clearEvents("COM7");
        }
        const double elapsed = clock.now() - t0;
        const double ratio = ideal / elapsed;
        // On a loaded machine the operating system wakes the 1/15 s wait late; that share is
        // shown apart, as it is not spent by the link.
        std::printf(
            "%-7s %3d frames in %.3f s: %6.3f fps, ideal %6.3f fps, ratio %.4f%s"
            " (wait overshoot %.1f ms a frame; ratio without it %.4f)\n",
            bench::formatName(format), frames, elapsed, frames / elapsed, frames / ideal, ratio,
            ratio >= 0.98 ? "  goal >= 0.98: met" : "  goal >= 0.98: MISSED",
            1e3 * waitOvershoot / std::max(1, frames), ideal / (elapsed - waitOvershoot));
    }
    return 0;
}
