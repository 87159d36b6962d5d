/*
 * Exercises a simulated serial bus driven by a virtual clock, so that reply delays, line pacing
 * and timeouts can be checked as exact numbers. The tests plug a board in as COM5 and open a
 * handle created for that name. What the handle writes reaches the device's received(), and the
 * reply comes back through wire() when the clock gets there, which happens while the handle reads.
 */
#include "serial/fakeport.h"

#include <gtest/gtest.h>

namespace {

// Answers every write with its reverse after a delay, and reports line changes.
class Reverser : public Device {
public:
    // Seconds on the bus's clock between a write's arrival and its reply; 0 leaves the line's own
    // pacing as the sole delay.
    double delay = 0.2;
    QList<QPair<bool, bool>> lines;
    int opens = 0;
    void opened() override { ++opens; }
    void linesChanged(bool dtr, bool rts) override { lines.append({dtr, rts}); }
    void received(const QByteArray& bytes) override {
        QByteArray r(bytes);
        std::reverse(r.begin(), r.end());
        // The reply runs after received() has returned, so the reversed bytes are captured by
        // value.
        wire()->after(delay, [this, r] { wire()->send(r); });
    }
};

PortInfo board(const QString& name) { return PortInfo{name, "USB Serial", usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523}; }

}  // namespace

TEST(FakeSerialBus, ReadWaitsOnTheVirtualClockAndTimesOut) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    Reverser dev;
    bus.plug(board("COM5"), &dev);
    auto port = bus.create("COM5");
    port->open();
    port->write("abc");
    // The clock still stands at 0 and the reply is due at 0.2 s; read() is what moves time on.
    EXPECT_EQ(port->bytesWaiting(), 0);
    EXPECT_EQ(port->read(3, 1.0), QByteArray("cba"));
    EXPECT_NEAR(clock.now(), 0.2, 1e-9);
    // An empty line costs the whole timeout: 0.2 + 0.5 = 0.7 s.
    EXPECT_EQ(port->read(1, 0.5), QByteArray());
    EXPECT_NEAR(clock.now(), 0.7, 1e-9);
    EXPECT_EQ(bus.written("COM5"), QByteArray("abc"));
}

// A device destroyed while plugged in (a test's device declared after its bus, a simulator
// shut down first) leaves a port where nothing answers: its pending replies are dropped and
// nothing calls it again, not even the bus's own destructor.
TEST(FakeSerialBus, DeviceMayEndBeforeItsBus) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    auto port = bus.create("COM5");
    {
        Reverser dev;
        bus.plug(board("COM5"), &dev);
        port->open();
        port->write("abc");  // its reply is due at 0.2 s, after the device is gone
    }
    port->write("xyz");
    port->setDtr(false);
    EXPECT_EQ(port->read(3, 1.0), QByteArray());
    EXPECT_EQ(bus.written("COM5"), QByteArray("abcxyz"));
}

TEST(FakeSerialBus, LinesSetWhileClosedAreAppliedAsThePortOpens) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    Reverser dev;
    bus.plug(board("COM5"), &dev);
    auto port = bus.create("COM5");
    port->setDtr(false);
    port->setRts(true);
    EXPECT_TRUE(dev.lines.isEmpty());
    port->open();
    // Two setters were called while closed, yet the device gets one report holding both final
    // levels.
    ASSERT_EQ(dev.lines.size(), 1);
    EXPECT_EQ(dev.lines[0], qMakePair(false, true));
    port->setRts(false);
    EXPECT_EQ(dev.lines.last(), qMakePair(false, false));
}

TEST(FakeSerialBus, PacedBytesArriveAtTheLineRate) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    Reverser dev;
    dev.delay = 0;
    FakeLineOptions paced;
    paced.paced = true;
    bus.plug(board("COM5"), &dev, paced);
    auto port = bus.create("COM5");
    port->setBaudRate(1000);  // 100 bytes a second
    port->open();
    port->write(QByteArray(10, 'x'));  // 0.1 s to send
    EXPECT_NEAR(clock.now(), 0.1, 1e-9);
    // The reply is paced too: five bytes at 10 ms each take the clock from 0.1 to 0.15 s, and the
    // other five are left for the last read.
    EXPECT_EQ(port->read(5, 10).size(), 5);
    EXPECT_NEAR(clock.now(), 0.15, 1e-9);
    EXPECT_EQ(port->read(100, 1).size(), 5);
}

TEST(FakeSerialBus, RateMismatchLosesBytesAndAdapterMapsNominalRates) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    Reverser dev;
    FakeLineOptions opts;
    // Nominal 300 becomes 4500000 on the wire and other rates pass unchanged. The device runs at
    // 4500000, so the first write, at the port's initial rate, is lost and the one at 300 arrives.
    opts.adapterRate = [](qint32 r) { return r == 300 ? 4500000 : r; };
    bus.plug(board("COM5"), &dev, opts);
    dev.wire()->setRate(4500000);
    auto port = bus.create("COM5");
    port->open();
    port->write("ab");
    EXPECT_EQ(port->read(2, 1), QByteArray());
    port->setBaudRate(300);
    port->write("ab");
    EXPECT_EQ(port->read(2, 1), QByteArray("ba"));
}

TEST(FakeSerialBus, UnplugFailsOpenHandlesAndLeavesTheListing) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    Reverser dev;
    bus.plug(board("COM5"), &dev);
    auto port = bus.create("COM5");
    port->open();
    EXPECT_EQ(bus.ports().size(), 1);
    bus.unplug("COM5");
    EXPECT_TRUE(bus.ports().isEmpty());
    EXPECT_THROW(port->write("x"), SerialError);
    EXPECT_NO_THROW(port->close());
    EXPECT_THROW(bus.create("COM5")->open(), SerialError);
}

TEST(FakeSerialBus, OpenFailuresAndBusyPorts) {
    VirtualClock clock(0);
    FakeSerialBus bus(clock);
    bus.plug(board("COM5"), nullptr);
    // The count of 2 is used up by the open in the try block and the one after it; the third
    // succeeds.
    bus.failOpens("COM5", 2, "Access is denied.");
    auto port = bus.create("COM5");
    try {
        port->open();
        FAIL();
    } catch (const SerialError& e) {
        EXPECT_EQ(e.detail(), "Access is denied.");
    }
    EXPECT_THROW(port->open(), SerialError);
    port->open();
    EXPECT_THROW(bus.create("COM5")->open(), SerialError);  // held by the first handle
    EXPECT_EQ(bus.events("COM5").first().kind, FakeLineEvent::OpenFailed);
}
