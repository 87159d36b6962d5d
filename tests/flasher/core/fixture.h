#pragma once

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <deque>
#include <memory>

// Everything a job logs, as standard output would show it and as the callback received it.
struct LogCapture {
    struct Call {
        LogPieces pieces;
        std::optional<QString> end;
    };
    QString text;
    QList<Call> calls;

    PrintCallback callback() {
        return [this](const LogPieces& pieces, const std::optional<QString>& end) {
            QStringList parts;
            for (const LogPiece& p : pieces) parts << p.text();
            text += parts.join(QLatin1Char(' ')) + end.value_or(QStringLiteral("\n"));
            calls.append(Call{pieces, end});
        };
    }
    // Complete lines logged so far.
    QStringList lines() const {
        QStringList l = text.split(QLatin1Char('\n'));
        l.removeLast();
        return l;
    }
    int count(const QString& needle) const { return text.count(needle); }
};

// A device that sends what a test tells it to, when it tells it to.
class ScriptDevice : public Device {
  public:
    // Sends `bytes` `delay` seconds from now on the line's clock.
    void feed(const QByteArray& bytes, double delay = 0) {
        wire()->after(delay, [this, bytes] { wire()->send(bytes); });
    }
    void received(const QByteArray& bytes) override { got += bytes; }
    QByteArray got;
};

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// A job on a virtual clock with one fake port, "/dev/ttyUSB0", and whatever device a test plugs.
class FlasherTest : public ::testing::Test {
  protected:
    static inline const QString kPort = QStringLiteral("/dev/ttyUSB0");

    // Plugs `device` in and creates the job's loader on it at 115,200 baud.
    MAIXLoader& openLoader(Device* device, FakeLineOptions options = {}) {
        job.setLoader(nullptr);
        bus.clearEvents(kPort);
        bus.plug(
            PortInfo{kPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
            device, std::move(options));
        job.setLoader(std::make_unique<MAIXLoader>(job, kPort, 115200));
        return *job.loader;
    }
    // The job's loader with the chip already running the stub (receive budget 3 s).
    MAIXLoader& openStub(K210Chip& chip) {
        MAIXLoader& loader = openLoader(&chip);
        chip.setMode(K210Chip::Mode::Stub);
        job.ISP_RECEIVE_TIMEOUT = 3;
        out.text.clear();
        out.calls.clear();
        return loader;
    }
    bool portOpen() const { return job.loader && job.loader->_port->isOpen(); }
    QList<FakeLineEvent> events(FakeLineEvent::Kind kind) const {
        QList<FakeLineEvent> out;
        for (const FakeLineEvent& e : bus.events(kPort))
            if (e.kind == kind) out.append(e);
        return out;
    }

    // A device that lives as long as the test (the bus refers to it until the end).
    template <class D, class... A>
    D& make(A&&... args) {
        devices.push_back(std::make_unique<D>(std::forward<A>(args)...));
        return static_cast<D&>(*devices.back());
    }

    VirtualClock clock;
    std::deque<std::unique_ptr<Device>> devices;
    FakeSerialBus bus{clock};
    LogCapture out;
    Burnlet job{out.callback(), bus, bus, clock};
};
