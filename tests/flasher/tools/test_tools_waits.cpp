// The loader's long waits on the stub, and the chip model's timing of reads, on a fake line and
// a virtual clock.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/clock.h"
#include "serial/device.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A stub whose answer to the chip erase arrives in two parts, `first` and `second` seconds
// after the request.
class SplitEraseReply : public Device {
  public:
    SplitEraseReply(int split, double first, double second)
        : split_(split), first_(first), second_(second) {}
    void received(const QByteArray& bytes) override {
        got += bytes;
        if (answered_ || !got.contains(char(0xD3))) return;
        answered_ = true;
        const QByteArray reply = QByteArray::fromHex("c0d3e0c0");
        wire()->after(first_, [this, reply] { wire()->send(reply.left(split_)); });
        wire()->after(second_, [this, reply] { wire()->send(reply.mid(split_)); });
    }
    QByteArray got;

  private:
    int split_;
    double first_, second_;
    bool answered_ = false;
};

TEST(ChipEraseWait, AReplyCutByTheEndOfAWaitSliceIsStillTaken) {
    // The progress line is fed every half second; the reply straddles the first such moment,
    // cut after each of its bytes in turn.
    for (int split = 1; split <= 3; ++split) {
        SCOPED_TRACE(split);
        VirtualClock clock;
        FakeSerialBus bus{clock};
        SplitEraseReply stub(split, 0.45, 0.8);
        const QString port = QStringLiteral("/dev/ttyUSB0");
        bus.plug(PortInfo{port, QStringLiteral("USB Serial"), QStringLiteral("n/a"), 0, 0}, &stub);
        QString log;
        Burnlet job(
            [&](const LogPieces& pieces, const std::optional<QString>&) {
                for (const LogPiece& p : pieces) log += p.text() + ' ';
            },
            bus, bus, clock);
        job.setLoader(std::make_unique<MAIXLoader>(job, port, 115200));
        int ticks = 0;
        const double start = clock.now();
        EXPECT_NO_THROW(job.loader->flash_erase_chip([&](double) { ++ticks; }))
            << log.toStdString();
        EXPECT_LT(clock.now() - start, 1.0);
        EXPECT_EQ(ticks, 1);  // the slice that ended inside the reply
        EXPECT_TRUE(stub.got.contains(QByteArray::fromHex("d3")));
    }
}

// k210sim times a read as the stub runs it: each next piece is read and hashed while the one
// before it is on the line, and blocks found erased past a read cost the next read only their
// markers, until a request that may change the flash.
TEST(K210simRead, OverlapsTheLineAndAnswersErasedBlocksFoundAhead) {
    constexpr qint64 kBlock = 65536;
    VirtualClock clock;
    FakeSerialBus bus{clock};
    K210Chip chip(*K210Chip::boardConfig(QStringLiteral("goE")));
    QByteArray data(2 * kBlock, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) data[i] = char((i * 13 + (i >> 8)) & 0xFF);
    chip.setFlash(0, data);
    FakeLineOptions paced;
    paced.paced = true;
    const QString port = QStringLiteral("/dev/ttyUSB0");
    bus.plug(PortInfo{port, QStringLiteral("USB Serial"), QStringLiteral("n/a"), 0, 0}, &chip,
             paced);
    Burnlet job([](const LogPieces&, const std::optional<QString>&) {}, bus, bus, clock);
    job.setLoader(std::make_unique<MAIXLoader>(job, port, 115200));
    chip.setMode(K210Chip::Mode::Stub);
    job.ISP_RECEIVE_TIMEOUT = 3;
    MAIXLoader& loader = *job.loader;
    loader.init_flash(0);
    auto timedRead = [&](quint32 address, quint32 length) {
        QByteArray got;
        const double start = clock.now();
        loader.flash_read(address, length, [&](const QByteArray& d) { got += d; }, {});
        EXPECT_TRUE(got == QByteArray(chip.flash().mid(int(address), int(length))));
        return clock.now() - start;
    };
    // Each data piece's frame at 115,200 baud, escapes included, and one piece's work: reading
    // at 24.375 MHz, the erased scan and SHA-256 at 2 cycles an instruction on 390 MHz.
    double line = 0;
    for (qint64 b = 0; b < 2; ++b) {
        qint64 bytes = 2 + 2 + 9 + 32 + kBlock;
        for (qint64 i = b * kBlock; i < (b + 1) * kBlock; ++i)
            bytes += quint8(data[int(i)]) == 0xC0 || quint8(data[int(i)]) == 0xDB;
        line += double(bytes) * 10 / 115200;
    }
    const double work = (kBlock + 4 * 256) * 8 / 24.375e6 + kBlock * (7 + 84) * 2 / 390e6;
    const double withData = timedRead(0, 2 * kBlock);
    EXPECT_GT(withData, line + work);
    EXPECT_LT(withData, line + 1.5 * work);
    // Four erased blocks: 24 ms each to read and scan, or their four 15-byte frames (5 ms).
    EXPECT_LT(timedRead(2 * kBlock, 4 * kBlock), 0.02);
    loader.init_flash(0);
    EXPECT_GT(timedRead(2 * kBlock, 4 * kBlock), 0.09);
}

}  // namespace
