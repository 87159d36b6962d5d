#pragma once

// A flasher job on a virtual clock with one fake port and a device that sends what the harness
// gives it; the loader is opened on demand.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/fakeport.h"

#include <memory>

class FeedDevice : public Device {
  public:
    void received(const QByteArray&) override {}
    // Sends `bytes` `delay` seconds from now on the line's clock.
    void feed(const QByteArray& bytes, double delay = 0) {
        wire()->after(delay, [this, bytes] { wire()->send(bytes); });
    }
};

struct FlasherRig {
    static inline const QString kPort = QStringLiteral("/dev/ttyUSB0");

    // `other` answers on the port instead of the feed device when given.
    explicit FlasherRig(Device* other = nullptr) {
        bus.plug(
            PortInfo{kPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
            other ? other : &device);
    }
    // The job's loader on the port, opened at 115,200 baud.
    MAIXLoader& open() {
        job.setLoader(std::make_unique<MAIXLoader>(job, kPort, 115200));
        return *job.loader;
    }
    bool portOpen() const { return job.loader && job.loader->_port->isOpen(); }

    FeedDevice device;  // outlives the bus, which refers to it to the end
    VirtualClock clock;
    FakeSerialBus bus{clock};
    QStringList logged;
    Burnlet job{[this](const LogPieces& pieces, const std::optional<QString>&) {
                    QStringList parts;
                    for (const LogPiece& p : pieces) parts << p.text();
                    logged << parts.join(QLatin1Char(' '));
                },
                bus, bus, clock};
};
