// Resident memory over 10,000 frames per format (board model on an instant fake line, virtual
// clock): the link must not grow with the number of frames.
#include "bench/devlink/benchutil.h"
#include "devlink/streamer.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <cstdio>

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
    logline::setSink([](const QString&) {});
    std::printf("resident memory over %d frames per format (kB)\n", total);
    for (FrameFormat format : {FrameFormat::Gray, FrameFormat::Rgb565, FrameFormat::Jpeg}) {
        VirtualClock clock;
        FakeSerialBus bus(clock);
        MaixPyBoard::Options options;
        options.format = format;
        MaixPyBoard board(options);
        bus.plug(PortInfo{"COM8", {}, {}, 0, 0}, &board);
        ZorviStreamer link(bus, clock);
        link.start("COM8");
        link.exec_script(QStringLiteral("img = sensor.snapshot()\n"));
        long afterWarmup = 0, peak = 0;
        qint64 bytes = 0;
        for (int i = 1; i <= total; ++i) {
            if (!link.fb_dump()) {
                std::printf("%s: no frame at %d\n", bench::formatName(format), i);
                return 1;
            }
            bytes += link.frame_message().size() + link.get_frame().size();
            clock.sleepFor(1.0 / 15.0);
            bus.clearEvents("COM8");  // the test bus records every write; not the link's memory
            if (i == 200) afterWarmup = bench::rssKb();
            if (i % 1000 == 0) peak = std::max(peak, bench::rssKb());
        }
        const long end = bench::rssKb();
        std::printf("%-7s after 200 frames %7ld, peak %7ld, after %d %7ld, growth %+ld%s\n",
                    bench::formatName(format), afterWarmup, peak, total, end, end - afterWarmup,
                    end - afterWarmup < 1024 ? "  flat" : "  GROWING");
        (void)bytes;
    }
    return 0;
}
