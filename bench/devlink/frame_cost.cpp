// Host cost of one QVGA frame: fb_dump (two exchanges on an instant fake line) and the
// 0xAB 0xCD frame message of RGBA pixels (frame_message), for each pixel format, against TurboJPEG
// decoding the same picture's JPEG on its own in the same run.
#include "bench/devlink/benchutil.h"
#include "devlink/streamer.h"
#include "serial/fakeport.h"

#include <cstdio>

namespace {

// Each round's figure is already a mean over 150 frames, and the best and median are then taken
// over 7 such means, so one slow frame is diluted before it reaches the report.
constexpr int kRounds = 7;
constexpr int kPerRound = 150;

// Creating the decompressor and allocating the output happen before the clock starts, so only
// decoding is timed. The pitch of 0 means tightly packed rows, which matches a buffer of width *
// height * 3 bytes.
double referenceDecode(const QByteArray& jpeg) {
    tjhandle tj = tjInitDecompress();
    QByteArray rgb(MaixPyBoard::kWidth * MaixPyBoard::kHeight * 3, Qt::Uninitialized);
    const double t0 = bench::seconds();
    for (int i = 0; i < kPerRound; ++i)
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                      static_cast<unsigned long>(jpeg.size()),
                      reinterpret_cast<unsigned char*>(rgb.data()), MaixPyBoard::kWidth, 0,
                      MaixPyBoard::kHeight, TJPF_RGB, 0);
    const double t = (bench::seconds() - t0) / kPerRound;
    tjDestroy(tj);
    return t;
}

// Member order matters: bus takes clock, and link takes both, so each must be declared after what
// it refers to.
struct HostPath {
    explicit HostPath(FrameFormat format)
        : device(bench::frameBytes(format, 7), format == FrameFormat::Gray     ? 1
                                               : format == FrameFormat::Rgb565 ? 2
                                                                               : 0) {
        bus.plug(PortInfo{"COM9", {}, {}, 0, 0}, &device);
        link.serial = bus.create("COM9");
        link.serial->open();
        link.connected = true;
    }
    // Returns mean seconds per frame. Clearing the bus's events is inside the timed span, so its
    // cost counts towards the result.
    double round() {
        const double t0 = bench::seconds();
        for (int i = 0; i < kPerRound; ++i) {
            // A failed dump ends the program, since a round with missing frames would give a
            // meaningless mean.
            if (!link.fb_dump()) std::abort();
            const QByteArray message = link.frame_message();
            sink += message.size();
            bus.clearEvents("COM9");  // the recording would otherwise grow with every frame
        }
        return (bench::seconds() - t0) / kPerRound;
    }
    VirtualClock clock;
    FakeSerialBus bus{clock};
    bench::ReplayDevice device;
    ZorviStreamer link{bus, clock};
    qint64 sink = 0;
};

}  // namespace

int main() {
    const QByteArray jpeg = bench::frameBytes(FrameFormat::Jpeg, 7);
    std::printf("QVGA frame host cost (best and median of %d rounds of %d frames)\n", kRounds,
                kPerRound);
    std::printf("JPEG frame: %d bytes\n", int(jpeg.size()));
    // The elements are built in place, so the device address each constructor hands to its bus
    // stays valid.
    HostPath paths[] = {HostPath(FrameFormat::Gray), HostPath(FrameFormat::Rgb565),
                        HostPath(FrameFormat::Jpeg)};
    std::vector<double> ref, cost[3];
    // Reference and formats take turns within every round, so a change in machine speed affects
    // both sides of the ratio.
    for (int r = 0; r < kRounds; ++r) {
        ref.push_back(referenceDecode(jpeg));
        for (int f = 0; f < 3; ++f) cost[f].push_back(paths[f].round());
    }
    const double refBest = *std::min_element(ref.begin(), ref.end());
    std::printf("%-28s best %7.1f us  median %7.1f us\n", "TurboJPEG decode (reference)",
                refBest * 1e6, bench::median(ref) * 1e6);
    // Must keep the order of paths, because f indexes both this array and cost.
    const FrameFormat formats[] = {FrameFormat::Gray, FrameFormat::Rgb565, FrameFormat::Jpeg};
    for (int f = 0; f < 3; ++f) {
        const double best = *std::min_element(cost[f].begin(), cost[f].end());
        // Only JPEG is held to the goal, and on best times alone: 220 us against a reference of
        // 200 us gives 1.100, which is met. A miss changes the text, not the exit code.
        std::printf(
            "%-28s best %7.1f us  median %7.1f us  ratio %.3f (best) %.3f (median)%s\n",
            (QByteArray("host path, ") + bench::formatName(formats[f])).constData(), best * 1e6,
            bench::median(cost[f]) * 1e6, best / refBest,
            bench::median(cost[f]) / bench::median(ref),
            formats[f] == FrameFormat::Jpeg
                ? (best / refBest <= 1.15 ? "  goal <= 1.15: met" : "  goal <= 1.15: MISSED")
                : "");
    }
    return 0;
}
