#pragma once

#include "clock.h"
#include "device.h"
#include "serialport.h"

#include <QHash>

#include <functional>
#include <memory>
#include <mutex>

// One thing that happened on a fake line, with the time it happened.
struct FakeLineEvent {
    enum Kind { Open, OpenFailed, Close, Write, Lines, Rate, DiscardInput, DiscardOutput };
    double time = 0;
    Kind kind = Open;
    QByteArray data;   // Write: the bytes; OpenFailed: the error text (UTF-8)
    bool dtr = false;  // Lines, Open: states after the change (true = asserted)
    bool rts = false;
    qint32 baud = 0;   // Rate, Open: the host's rate
};

struct FakeLineOptions {
    // Bytes cross at the line rate (10 bit times per byte) instead of at once.
    bool paced = false;
    // False models a pseudo-terminal: DTR/RTS are accepted, never reach the device.
    bool modemLines = true;
    // The adapter's translation of the host's nominal rate into the rate on the wire
    // (some adapters run 4,500,000 baud when asked for 300). Identity when empty.
    std::function<qint32(qint32)> adapterRate;
};

// A set of simulated serial ports for tests, benchmarks and the demo: devices are plugged in
// and out by name, the host side opens them through the ordinary SerialPort interface, and
// every open, write, line change and rate change is recorded with its time.
//
// Device callbacks run lazily, in time order, whenever the host touches the line, so the same
// models work on a virtual clock (time jumps) and on the steady clock (real waits). The bus is
// safe to use from several threads.
class FakeSerialBus : public PortFactory, public PortLister {
public:
    explicit FakeSerialBus(Clock& clock);
    ~FakeSerialBus() override;

    // Plugs `device` (not owned; may be null for a port where nothing answers) in as `info`.
    void plug(const PortInfo& info, Device* device, FakeLineOptions options = {});
    // Takes the port away: it leaves the listing and every open handle fails from now on.
    void unplug(const QString& name);
    bool isPlugged(const QString& name) const;
    // The next `count` opens of `name` fail with `error` (a port held by another program).
    void failOpens(const QString& name, int count,
                   const QString& error = QStringLiteral("Permission denied"));
    // The next `count` opens of `name` fail as they do for a user who may not use the device:
    // with SerialError::accessDenied and the platform's advice.
    void denyAccess(const QString& name, int count);

    std::unique_ptr<SerialPort> create(const QString& name) override;
    QList<PortInfo> ports() override;

    // Everything recorded on `name` so far, oldest first.
    QList<FakeLineEvent> events(const QString& name) const;
    // Concatenation of all bytes the host wrote to `name`.
    QByteArray written(const QString& name) const;
    void clearEvents(const QString& name);

    Clock& clock() const { return clock_; }

    class Slot;
    class Handle;

private:
    friend class Handle;
    friend class Slot;
    std::shared_ptr<Slot> slotFor(const QString& name) const;
    void record(const QString& name, FakeLineEvent event);

    Clock& clock_;
    mutable std::recursive_mutex mutex_;
    QList<std::shared_ptr<Slot>> slots_;  // plugged ports in plug order
    QHash<QString, QList<FakeLineEvent>> events_;
    QHash<QString, QPair<int, QString>> openFailures_;
    QHash<QString, int> accessDenials_;
};
