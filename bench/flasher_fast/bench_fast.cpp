// bench_flasher_fast: the flash job's fast path (compressed, pipelined, verified writes that skip
// unchanged blocks) against the plain protocol, in-process on a paced line and the chip model
// with typical W25Q128 timings, on the virtual clock: the times are the model's, exactly.
//
// Workload: 2 MiB of real RISC-V code and data, the .text and .rodata of picolibc's rv64imac
// libraries (both builds), made with the cross binutils (picolibc.h); as they hold some 1.8 MB, the
// rest is their start again.
//
//   bench_flasher_fast

#include "bench/flasher_fast/pacedjob.h"
#include "flasher/protocol/maixloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

QByteArray rawDeflate(const QByteArray& data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - int(z.avail_out));
    deflateEnd(&z);
    return out;
}

struct JobResult {
    QString outcome = "ok";
    double total = 0;        // the whole job
    double programming = 0;  // from the flash init's success to the reboot line
    double line = 0;         // line time of the bytes of the programming phase, both ways
    double flashWork = 0;    // the model's flash work during the programming phase
    double check = 0;        // the final whole-image check
    double fixed() const { return total - programming; }
};

// One flash job of `image` on `chip` at `baud`.
// One clock for every job: a chip keeps its own notion of when it is busy between jobs.
VirtualClock clock(0);

JobResult flashJob(K210Chip& chip, const QString& file, qint32 baud, bool verify = true,
                   const QString& board = {}) {
    FakeSerialBus bus(clock);
    pacedjob::plugPaced(bus, chip);
    double initAt = 0, rebootAt = 0, workAtInit = 0;
    qint64 bytesAtInit = 0;
    std::unique_ptr<Burnlet> job;
    job = std::make_unique<Burnlet>(
        [&](const LogPieces& pieces, const std::optional<QString>&) {
            const QString line = pacedjob::lineText(pieces);
            if (line.contains("Initialization flash Successfully")) {
                initAt = clock.now();
                workAtInit = chip.flashWorkTime();
                bytesAtInit = bus.written("COM3").size();
                if (job->loader) job->loader->verify_writes = job->loader->verify_image = verify;
            }
            if (line.contains("Rebooting")) rebootAt = clock.now();
        },
        bus, bus, clock);
    ProcessOptions o;
    o.terminal = false;
    o.dev = "COM3";
    o.board = !board.isEmpty() ? board : baud >= 1500000 ? "goE" : "dan";
    o.baudrate = baud;
    o.noansi = true;
    o.file = file;
    JobResult r;
    const double start = clock.now();
    try {
        job->process(o);
    } catch (const std::exception& e) {
        r.outcome = QString::fromUtf8(e.what());
    }
    r.total = clock.now() - start;
    if (job->loader) r.check = job->loader->last_check_seconds;
    r.programming = rebootAt - initAt;
    // Replies are a few bytes per 64 KiB; the host's bytes dominate and are counted exactly.
    r.line = double(bus.written("COM3").size() - bytesAtInit) * 10.0 / baud;
    r.flashWork = chip.flashWorkTime() - workAtInit;
    return r;
}

K210Chip::Config chipConfig(qint32 baud, bool extensions) {
    K210Chip::Config c = *K210Chip::boardConfig(baud >= 1500000 ? "goE" : "dan");
    c.extensions = extensions;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray workload = pacedjob::workload(dir);
    if (workload.isEmpty()) return 1;
    const QString file = dir.filePath("picolibc.bin");
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(workload);
    f.close();
    for (int level : {1, 2, 3, 4, 5, 6, 9}) {
        const double t0 = threadCpu();
        const qint64 packed = rawDeflate(workload, level).size();
        std::printf(
            "workload: 2 MiB of picolibc rv64imac .text/.rodata, zlib level %d ratio %.3f "
            "(%.1f ms CPU per MiB)\n",
            level, double(packed) / workload.size(), (threadCpu() - t0) * 1000 / 2);
    }

    bool allMet = true;
    for (const qint32 baud : {1500000, 115200}) {
        K210Chip plainChip(chipConfig(baud, false));
        const JobResult plain = flashJob(plainChip, file, baud);
        K210Chip fastChip(chipConfig(baud, true));
        const JobResult fast = flashJob(fastChip, file, baud);
        const JobResult again = flashJob(fastChip, file, baud);
        K210Chip unverifiedChip(chipConfig(baud, true));
        const JobResult unverified = flashJob(unverifiedChip, file, baud, false);

        std::printf("\n%d baud, typical flash timing:\n", baud);
        std::printf("  plain path: %s, %.2f s; new path: %s, %.2f s; speed-up %.2fx\n",
                    qPrintable(plain.outcome), plain.total, qPrintable(fast.outcome), fast.total,
                    plain.total / fast.total);
        const double bound = std::max(fast.line, fast.flashWork) + fast.fixed();
        const double ratio = fast.total / bound;
        allMet &= ratio <= 1.10;
        std::printf(
            "  new path: %.2f s / (max(line %.2f s, flash work %.2f s) + fixed waits "
            "%.2f s) = %.3f (goal <= 1.10)\n",
            fast.total, fast.line, fast.flashWork, fast.fixed(), ratio);
        const bool reflashMet = again.total <= 3.0 + again.fixed();
        if (baud == 1500000) allMet &= reflashMet;
        std::printf(
            "  re-flash of the same image: %s, %.2f s = %.2f s + fixed waits %.2f s "
            "(goal at 1,500,000 baud: <= 3 s + fixed waits)%s\n",
            qPrintable(again.outcome), again.total, again.programming, again.fixed(),
            baud == 1500000 ? (reflashMet ? " met" : " MISSED") : "");
        const double cost = (fast.total - unverified.total) / fast.total;
        allMet &= cost <= 0.05;
        std::printf(
            "  verification: %.2f s with, %.2f s without: %.1f %% of the job (goal <= 5 %%)\n",
            fast.total, unverified.total, 100 * cost);
        std::printf(
            "  final whole-image check: %.2f s of %.2f s: %.1f %% of the job (goal at "
            "1,500,000 baud: <= 3 %%)\n",
            fast.check, fast.total, 100 * fast.check / fast.total);
    }

    // The fast job against what the flash itself needs: every 64 KiB block erased and every page
    // that is not all 0xFF programmed, at typical timings, plus the job's fixed waits.
    {
        const K210Chip::FlashTiming typical = K210Chip::FlashTiming::typical();
        qint64 pages = 0;
        for (qint64 p = 0; p < workload.size(); p += 256)
            pages += std::any_of(workload.constData() + p, workload.constData() + p + 256,
                                 [](char c) { return quint8(c) != 0xFF; });
        const double flashOwn = double(workload.size() / 65536) * typical.erase64k +
                                double(pages) * typical.pageProgram;
        std::printf(
            "\nchip time charged: SPI clock %.3f MHz; inflate %.2f MB/s, SHA-256 %.2f MB/s, "
            "request decoding %.2f MB/s, compare %.2f MB/s\n",
            typical.sclkHz / 1e6, typical.inflateBytesPerSecond / 1e6,
            typical.hashBytesPerSecond / 1e6, typical.receiveBytesPerSecond / 1e6,
            typical.compareBytesPerSecond / 1e6);
        for (const qint32 baud : {1500000, 3000000}) {
            K210Chip chip(chipConfig(baud, true));
            const JobResult job = flashJob(chip, file, baud);
            const double ratio = job.total / (flashOwn + job.fixed());
            allMet &= ratio <= 1.25;
            std::printf(
                "  2 MiB picolibc job at %d baud: %s, %.2f s / (flash erase + program %.2f s + "
                "fixed waits %.2f s) = %.3f (goal <= 1.25)\n",
                baud, qPrintable(job.outcome), job.total, flashOwn, job.fixed(), ratio);
        }
    }

    // What a rate that fails its line check costs: the job asked at 1,500,000 baud on a line that
    // garbles every frame above 921,600 steps down once, against the same job asked at 921,600
    // directly. Board dan: no stage-0 change, so the boot ROM stays at 115,200.
    {
        K210Chip::Config garbling = chipConfig(921600, true);
        garbling.garbleAbove = 921600;
        K210Chip steppingChip(garbling);
        const JobResult stepping = flashJob(steppingChip, file, 1500000, true, "dan");
        K210Chip directChip(chipConfig(921600, true));
        const JobResult direct = flashJob(directChip, file, 921600, true, "dan");
        const double cost = stepping.total - direct.total;
        const int n = workload.size() + 4096;  // the image: header, body and digest
        const bool exact = steppingChip.flash().left(n) == directChip.flash().left(n);
        allMet &= cost <= 3.0 && exact && stepping.outcome == "ok";
        std::printf(
            "\nstep-down: 2 MiB job asked at 1,500,000 baud on a line garbling above 921,600: "
            "%s, %.2f s; asked at 921,600: %s, %.2f s; %.2f s more (goal <= 3 s)%s\n",
            qPrintable(stepping.outcome), stepping.total, qPrintable(direct.outcome),
            direct.total, cost, exact ? "" : "; the flashes DIFFER");
    }

    // Host CPU per MiB: compressing at each line rate's level and hashing the blocks twice
    // (skip check and verification).
    for (const qint32 baud : {1500000, 115200}) {
        const int level = baud >= 1000000 ? 1 : 4;  // as the loader chooses
        const int rounds = 5;
        const double t0 = threadCpu();
        for (int i = 0; i < rounds; ++i) rawDeflate(workload, level);
        const double t1 = threadCpu();
        for (int i = 0; i < rounds; ++i) {
            unsigned char digest[32];
            const auto* bytes = reinterpret_cast<const unsigned char*>(workload.constData());
            for (int b = 0; b < workload.size(); b += 65536) SHA256(bytes + b, 65536, digest);
            SHA256(bytes, size_t(workload.size()), digest);
        }
        const double t2 = threadCpu();
        const double compress = (t1 - t0) * 1000 / rounds / 2;
        const double digests = (t2 - t1) * 1000 / rounds / 2;
        allMet &= compress + digests <= 25;
        std::printf(
            "host CPU per MiB at %d baud: compression (level %d) %.1f ms + digests %.1f ms "
            "= %.1f ms (goal <= 25 ms)\n",
            baud, level, compress, digests, compress + digests);
    }
    std::printf("all goals %s\n", allMet ? "met" : "NOT met");
    return 0;
}
