// The loader's long waits on the stub, on a fake line and a virtual clock.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/clock.h"
#include "serial/device.h"
#include "serial/fakeport.h"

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

}  // namespace
