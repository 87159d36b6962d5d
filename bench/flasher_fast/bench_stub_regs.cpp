// bench_stub_registers: the stub's own code (core and K210 back end, built for the host) running
// a 2 MiB compressed write session of the picolibc workload against the register-level chip
// model with typical W25Q128 timings. The model charges the stub's computing at its measured
// instruction counts, so the time shows how far the stub overlaps computing with the flash's
// busy time; all times are the model's, on its virtual clock.
//
//   bench_stub_registers

#include "bench/flasher_fast/picolibc.h"
#include "tests/firmware/hostwire.h"
#include "tests/firmware/k210model.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QTemporaryDir>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The session's data packets: one raw deflate stream over the image, cut at every 64 KiB
// block with a sync flush, as the flasher sends them.
QList<QByteArray> dataPackets(const QByteArray& image) {
    QList<QByteArray> packets;
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray copy = image;
    for (int at = 0, sequence = 0; at < copy.size(); at += 65536, ++sequence) {
        const int length = std::min(65536, int(copy.size()) - at);
        QByteArray out(length + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(copy.data() + at);
        z.avail_in = uInt(length);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, at + length >= copy.size() ? Z_FINISH : Z_SYNC_FLUSH);
        out.resize(out.size() - int(z.avail_out));
        packets.append(request(0xD9, le32(uint32_t(sequence)) + le32(uint32_t(at)) +
                                         le32(uint32_t(length)) + le32(uint32_t(out.size())) +
                                         out));
    }
    deflateEnd(&z);
    return packets;
}

struct Run {
    bool ok = false;
    double total = 0;      // from the rate change to the end's reply
    double computing = 0;  // the stub's computing that fell in the flash's busy time
};

// Switches the stub to `baud`, opens a session at 0, sends each packet once the previous one
// is acknowledged, ends the session and checks the digest and the flash's contents.
Run session(const QByteArray& image, const QList<QByteArray>& packets, uint32_t baud) {
    k210regs::Chip& chip = k210model::boot({});
    k210model::takeReplies();
    const double start = k210model::seconds();
    k210model::send(request(0xD6, le32(0) + le32(4) + le32(baud)));
    chip.setHostBaud(baud);
    k210model::send(request(0xD7, le32(0) + le32(0)));
    const QByteArray names = le32(0) + le32(uint32_t(image.size()));
    k210model::send(request(0xD8, names + le32(1)));
    QList<QByteArray> replies = k210model::takeReplies();
    int next = 1;
    int acknowledged = 0;
    k210model::setHost([&] {
        for (const QByteArray& reply : k210model::takeReplies()) {
            replies.append(reply);
            if (!reply.startsWith(QByteArray::fromHex("d9e0"))) continue;
            ++acknowledged;
            if (next < packets.size()) {
                const QByteArray framed = slip(packets[next++]);
                chip.hostSend(std::vector<uint8_t>(framed.begin(), framed.end()));
            }
        }
    });
    k210model::send(packets[0], 400.0);
    k210model::setHost(nullptr);
    replies += k210model::takeReplies();
    k210model::send(request(0xDA, names));
    replies += k210model::takeReplies();
    Run run;
    run.total = k210model::seconds() - start;
    run.computing = k210model::computedWhileFlashBusy();
    const QByteArray digest = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    const auto* flash = chip.flash(1);
    run.ok = acknowledged == packets.size() && !replies.isEmpty() &&
             replies.last() == QByteArray::fromHex("dae0") + names + digest &&
             std::equal(image.begin(), image.end(), flash->memory.begin(),
                        [](char a, uint8_t b) { return uint8_t(a) == b; });
    return run;
}

}  // namespace

int main() {
    QTemporaryDir dir;
    const QByteArray image = picolibc::picolibcWorkload(dir);
    if (image.size() < picolibc::kWorkload) {
        std::printf("workload: only %lld bytes of picolibc code and data found\n",
                    (long long)image.size());
        return 1;
    }
    const QList<QByteArray> packets = dataPackets(image);
    qint64 streamBytes = 0;
    for (const QByteArray& p : packets) streamBytes += p.size();
    // What the flash itself needs at typical W25Q128 timings: every block erased (150 ms) and
    // every page that is not all 0xFF programmed (0.7 ms).
    qint64 pages = 0;
    for (qint64 p = 0; p < image.size(); p += 256)
        pages += std::any_of(image.constData() + p, image.constData() + p + 256,
                             [](char c) { return quint8(c) != 0xFF; });
    const double flashOwn = double(image.size() / 65536) * 0.150 + double(pages) * 0.0007;
    std::printf("workload: 2 MiB of picolibc rv64imac .text/.rodata, %lld bytes of packets\n",
                (long long)streamBytes);
    bool allMet = true;
    for (const uint32_t baud : {1500000u, 3000000u}) {
        const Run run = session(image, packets, baud);
        const double ratio = run.total / flashOwn;
        allMet &= run.ok && ratio <= 1.25;
        std::printf(
            "  stub on the register model at %u baud: %s, %.2f s / (flash erase + program "
            "%.2f s) = %.3f (goal <= 1.25); computing in the flash's busy time %.2f s\n",
            baud, run.ok ? "written and checked" : "FAILED", run.total, flashOwn, ratio,
            run.computing);
    }
    return allMet ? 0 : 1;
}
