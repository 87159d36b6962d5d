// Flash transfer benchmarks, each reported as a ratio against a limit measured in the same run:
//  1. a 4 MiB image flashed into the chip model over a paced line (virtual clock, so the job's
//     time is exact): job time / line time of every byte that crossed, goal <= 1.03;
//  2. host CPU per MiB of image (image digest, request CRC and framing) with an unpaced line
//     and a peer that only acknowledges, goal <= 15 ms;
//  3. AES-128-CBC throughput of the image cipher / `openssl speed -evp aes-128-cbc`,
//     goal >= 0.8.

#include "flasher/image/aes.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/clock.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kPort = "/dev/ttyBENCH";

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

QByteArray randomBytes(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32*>(b.data()), size / 4);
    return b;
}

void report(const char* name, double value, const char* unit, double goal, bool atMost) {
    const bool ok = atMost ? value <= goal : value >= goal;
    std::printf("%-58s %10.4f %-6s goal %s %.2f  %s\n", name, value, unit,
                atMost ? "<=" : ">=", goal, ok ? "ok" : "MISSED");
}

Burnlet* quietJob(FakeSerialBus& bus, VirtualClock& clock) {
    auto* job =
        new Burnlet([](const LogPieces&, const std::optional<QString>&) {}, bus, bus, clock);
    job->terminal = false;
    job->ISP_RECEIVE_TIMEOUT = 3;
    job->args.Board = QStringLiteral("dan");
    return job;
}

// 1. Job time against line time on a paced line.
void lineTimeRatio(qint32 baud, const QByteArray& firmware) {
    VirtualClock clock;
    FakeSerialBus bus(clock);
    K210Chip chip;
    FakeLineOptions options;
    options.paced = true;
    bus.plug(PortInfo{kPort, {}, "n/a", 0, 0}, &chip, options);
    std::unique_ptr<Burnlet> job(quietJob(bus, clock));
    job->setLoader(std::make_unique<MAIXLoader>(*job, kPort, 115200));
    MAIXLoader& loader = *job->loader;
    chip.setMode(K210Chip::Mode::Stub);
    if (baud != 115200) loader.change_baudrate(baud);
    loader.init_flash(1);
    bus.clearEvents(kPort);
    const qsizetype repliesBefore = chip.requests().size();

    const double start = clock.now();
    loader.flash_firmware(firmware);
    const double jobTime = clock.now() - start;

    // Every request crossed host to chip; every flash write came back as C0 D4 E0 C0.
    const qint64 hostBytes = bus.written(kPort).size();
    const qint64 chipBytes = 4 * (chip.requests().size() - repliesBefore);
    const double lineTime = double(hostBytes + chipBytes) * 10.0 / baud;
    char name[96];
    std::snprintf(name, sizeof name, "flash 4 MiB at %d baud: job / line time (%.3f s / %.3f s)",
                  baud, jobTime, lineTime);
    report(name, jobTime / lineTime, "", 1.03, true);
}

// A peer that acknowledges every framed request at once and does nothing else, so that the
// CPU measured is the host's.
class AckDevice : public Device {
  public:
    void received(const QByteArray& bytes) override {
        for (char c : bytes) {
            if (c != char(0xC0)) continue;
            if (++ends_ % 2 == 0) wire()->send(QByteArray("\xC0\xD4\xE0\xC0", 4));
        }
    }

  private:
    qint64 ends_ = 0;
};

// 2. Host CPU per MiB with an unpaced line.
void hostCpuPerMiB(const QByteArray& firmware) {
    VirtualClock clock;
    FakeSerialBus bus(clock);
    AckDevice peer;
    bus.plug(PortInfo{kPort, {}, "n/a", 0, 0}, &peer);
    std::unique_ptr<Burnlet> job(quietJob(bus, clock));
    job->setLoader(std::make_unique<MAIXLoader>(*job, kPort, 115200));
    const double start = cpuSeconds();
    job->loader->flash_firmware(firmware);
    const double cpu = cpuSeconds() - start;
    char name[96];
    std::snprintf(name, sizeof name, "host CPU per MiB, %lld MiB image (ms)",
                  qint64(firmware.size() >> 20));
    report(name, cpu * 1000.0 / double(firmware.size() >> 20), "ms", 15, true);
}

// Bytes per second of openssl's own AES-128-CBC on 16 KiB blocks, or 0 when unavailable.
double opensslSpeed() {
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {"speed", "-seconds", "2", "-bytes", "16384", "-evp", "aes-128-cbc"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return 0;
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    // The result line: "AES-128-CBC    1234567.89k" (thousands of bytes per second).
    static const QRegularExpression row(QStringLiteral("(?i)^aes-128-cbc\\s+([0-9.]+)k\\s*$"),
                                        QRegularExpression::MultilineOption);
    const auto m = row.match(out);
    return m.hasMatch() ? m.captured(1).toDouble() * 1000.0 : 0;
}

// 3. The image cipher against openssl speed.
void aesThroughput() {
    const QByteArray key = randomBytes(16);
    const QByteArray body = randomBytes(16 << 20);
    AES_128_CBC cbc(key, k210ImageIv());
    cbc.encrypt_blocks(body);  // warm up
    // Both sides are timed in CPU seconds, as openssl speed does by default, so that other
    // processes on a shared machine do not skew the ratio.
    int rounds = 0;
    const double start = cpuSeconds();
    double elapsed = 0;
    while (elapsed < 2.0) {
        cbc.encrypt_blocks(body);
        ++rounds;
        elapsed = cpuSeconds() - start;
    }
    const double ours = double(body.size()) * rounds / elapsed;
    const double theirs = opensslSpeed();
    std::printf("AES-128-CBC image cipher %.1f MiB/s, openssl speed %.1f MiB/s\n", ours / 1048576,
                theirs / 1048576);
    if (theirs <= 0) {
        std::printf("openssl speed gave no figure: ratio not measured  MISSED\n");
        return;
    }
    report("AES-128-CBC image cipher / openssl speed", ours / theirs, "", 0.8, false);
}

}  // namespace

int main() {
    const QByteArray fourMiB = randomBytes(4 << 20);
    lineTimeRatio(1500000, fourMiB);
    lineTimeRatio(115200, fourMiB);
    hostCpuPerMiB(randomBytes(16 << 20));
    aesThroughput();
    return 0;
}
