// Line rates that prove themselves: whole flash jobs against the chip model on a fake line whose
// two ends lose every byte while their rates differ, on the virtual clock.
#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"
#include "flasher/protocol/maixloader.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kPort = QStringLiteral("/dev/ttyUSB0");

QByteArray framedImage(const QByteArray& body) {
    QByteArray image(1, '\0');
    char len[4];
    qToLittleEndian<quint32>(quint32(body.size()), len);
    image += QByteArray(len, 4) + body;
    return image + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

QByteArray firmware(int size) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char((i * 131 + i / 251) & 0xFF);
    return b;
}

struct Outcome {
    QString failure;  // empty when the job ended normally
    QString out;
    QByteArray written;  // every byte the host wrote
    double seconds = 0;  // the job's time on the virtual clock
    qint32 lastRate = 0; // the host's last line rate
};

// One flash job on board dan (no stage-0 change) at `baud`, against a chip set up by `tune`.
class RateJob {
  public:
    explicit RateJob(const std::function<void(K210Chip::Config&)>& tune = {},
                     const QString& board = QStringLiteral("dan"))
        : board_(board) {
        K210Chip::Config config = *K210Chip::boardConfig(board);
        config.flash = K210Chip::FlashTiming::none();
        if (tune) tune(config);
        chip = std::make_unique<K210Chip>(config);
        FakeLineOptions line;
        // goE's OPENEC adapter: small nominal host rates run the line at 4.5 to 7.5 Mbaud.
        if (board == QLatin1String("goE")) line.adapterRate = K210Chip::openecAdapterRate;
        bus.plug(PortInfo{kPort, "USB Serial", usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
                 chip.get(), line);
    }
    Outcome run(const QByteArray& body, qint32 baud) {
        const QString path = dir.filePath("fw.bin");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        f.close();
        ProcessOptions o;
        o.terminal = false;
        o.dev = kPort;
        o.file = path;
        o.board = board_;
        o.noansi = true;
        o.baudrate = baud;
        Outcome r;
        const double start = clock.now();
        try {
            job.process(o);
        } catch (const FlasherError& e) {
            r.failure = e.message();
        }
        r.seconds = clock.now() - start;
        r.out = out;
        for (const FakeLineEvent& e : bus.events(kPort)) {
            if (e.kind == FakeLineEvent::Write) r.written += e.data;
            if (e.kind == FakeLineEvent::Rate) r.lastRate = e.baud;
        }
        return r;
    }

    VirtualClock clock{0};
    std::unique_ptr<K210Chip> chip;
    FakeSerialBus bus{clock};
    QString out;
    Burnlet job{[this](const LogPieces& pieces, const std::optional<QString>& end) {
                    QStringList texts;
                    for (const LogPiece& p : pieces) texts << p.text();
                    out += texts.join(QLatin1Char(' ')) + end.value_or(QStringLiteral("\n"));
                },
                bus, bus, clock};
    QTemporaryDir dir;

  private:
    QString board_;
};

// The frames of `bytes` (SLIP, as the host wrote them), with the line checks taken out.
QByteArray withoutLineChecks(const QByteArray& bytes) {
    QByteArray kept;
    int open = -1;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != char(0xC0)) continue;
        if (open >= 0 && i > open + 1) {
            const QByteArray frame = bytes.mid(open, i - open + 1);
            if (quint8(frame[1]) != 0xDF) kept += frame;
            open = -1;
        } else {
            open = i;
        }
    }
    return kept;
}

struct StepCase {
    const char* name;
    qint32 garbleAbove;
    double share;
    int after;      // frames above the rate before the garbling starts
    qint32 asked;
    qint32 endsAt;  // the line's rate when the job ends
    const char* warning;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class RateProof : public testing::TestWithParam<StepCase> {};

TEST_P(RateProof, JobEndsByteExactAfterSteppingDownOnce) {
    const StepCase& c = GetParam();
    RateJob rig([&](K210Chip::Config& config) {
        config.garbleAbove = c.garbleAbove;
        config.garbleShare = c.share;
        config.garbleAfter = c.after;
    });
    const QByteArray body = firmware(300000);
    const Outcome r = rig.run(body, c.asked);
    ASSERT_EQ(r.failure.toStdString(), "") << r.out.toStdString();
    const QByteArray image = framedImage(body);
    EXPECT_TRUE(rig.chip->flash().left(image.size()) == image);
    EXPECT_EQ(r.out.count("does not work on this line"), 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("[WARN] %1 \n").arg(c.warning)))
        << r.out.toStdString();
    EXPECT_EQ(r.lastRate, c.endsAt);
    EXPECT_GT(rig.chip->garbledReceived(), 0);
    EXPECT_GT(rig.chip->garbledSent(), 0);
    EXPECT_EQ(rig.bus.events(kPort).last().kind, FakeLineEvent::Close);
    EXPECT_TRUE(r.out.endsWith("[INFO] Rebooting... \n")) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RateProof,
    testing::Values(
        StepCase{"everyFrameAbove921600", 921600, 1.0, 0, 1500000, 921600,
                 "1500000 baud does not work on this line; going on at 921600 baud"},
        StepCase{"thirtyPercentAbove921600", 921600, 0.3, 0, 1500000, 921600,
                 "1500000 baud does not work on this line; going on at 921600 baud"},
        StepCase{"fromThreeMegabaud", 921600, 1.0, 0, 3000000, 921600,
                 "3000000 baud does not work on this line; going on at 921600 baud"},
        StepCase{"onlyTheStartRateWorks", 115200, 1.0, 0, 1500000, 115200,
                 "1500000 baud does not work on this line; going on at 115200 baud"},
        // The line starts garbling once the rate has proved itself and the writes run: the
        // stub, hearing only damaged frames, goes back to 115,200; the host meets it there.
        StepCase{"everyFrameFromTheWrites", 921600, 1.0, 24, 1500000, 921600,
                 "1500000 baud does not work on this line; going on at 921600 baud"},
        // Replies and requests lost now and then: the host steps down after three in a row.
        StepCase{"halfTheFramesFromTheWrites", 921600, 0.5, 24, 1500000, 921600,
                 "1500000 baud does not work on this line; going on at 921600 baud"}),
    [](const auto& info) { return std::string(info.param.name); });

// On goE at 4,500,000 baud the host asks its adapter for 300 baud; when the line does not carry
// 4.5 Mbaud the step-down leaves the adapter's nominal rates for the real ones.
TEST(RateProofClean, OpenecRateStepsDownToARealOne) {
    RateJob rig([](K210Chip::Config& c) { c.garbleAbove = 3000000; }, QStringLiteral("goE"));
    const QByteArray body = firmware(200000);
    const Outcome r = rig.run(body, 4500000);
    ASSERT_EQ(r.failure.toStdString(), "") << r.out.toStdString();
    EXPECT_TRUE(rig.chip->flash().left(framedImage(body).size()) == framedImage(body));
    EXPECT_TRUE(r.out.contains("[INFO] Enable OPENEC super baudrate!!! \n"));
    EXPECT_TRUE(r.out.contains(
        "[WARN] 4500000 baud does not work on this line; going on at 3000000 baud \n"))
        << r.out.toStdString();
    EXPECT_EQ(r.lastRate, 3000000);
    // The failed check and the way back take about two seconds, not the minutes that line
    // times counted at the nominal 300 baud would.
    EXPECT_LT(r.seconds, 10.0);
}

// On a line that works, the job sends exactly what it sent before line checks existed, checks
// aside, and says nothing more.
TEST(RateProofClean, NoGarblingChangesNothingButTheChecks) {
    const QByteArray body = firmware(200000);
    RateJob before([](K210Chip::Config& c) { c.extensionFlags = 0x07; });
    const Outcome old = before.run(body, 1500000);
    RateJob now;
    const Outcome r = now.run(body, 1500000);
    ASSERT_EQ(r.failure.toStdString(), "") << r.out.toStdString();
    EXPECT_EQ(r.out, old.out);
    EXPECT_FALSE(r.out.contains("[WARN] 1500000"));
    EXPECT_EQ(now.chip->requests(0xDF).size(), 8);
    EXPECT_EQ(before.chip->requests(0xDF).size(), 0);
    EXPECT_EQ(withoutLineChecks(r.written).toHex().toStdString(),
              withoutLineChecks(old.written).toHex().toStdString());
    EXPECT_EQ(r.lastRate, 1500000);
}

// A stub that does not announce line checks gets none, and its rate stays unproved: on a line
// that garbles, the job fails; it never ends normally over a wrong flash.
TEST(RateProofClean, StubWithoutChecksIsNotChecked) {
    RateJob rig([](K210Chip::Config& c) {
        c.extensionFlags = 0x07;
        c.garbleAbove = 921600;
    });
    const Outcome r = rig.run(firmware(100000), 1500000);
    EXPECT_NE(r.failure, QString());
    EXPECT_EQ(rig.chip->requests(0xDF).size(), 0);
    EXPECT_FALSE(r.out.contains("does not work on this line"));
}

}  // namespace
