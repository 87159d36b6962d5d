/*
 * Simulates serial ports inside the process. Each plugged port has a slot, which is both the wire
 * its device talks through and the state that a host's handle shares while it has the port open.
 * Host calls run device callbacks directly, on the calling thread and under the bus lock, while
 * bytes going back queue up with computed arrival times. No thread runs in the background: device
 * timers fire only when a host call pumps the slot, and read() sleeps from one such moment to the
 * next. Locked calls enter other locking ones, so the bus mutex must be recursive.
 */
#include "fakeport.h"

#include <deque>
#include <map>

namespace {
FakeLineEvent makeEvent(double time, FakeLineEvent::Kind kind) {
    FakeLineEvent e;
    e.time = time;
    e.kind = kind;
    return e;
}
// Slack for comparing computed arrival times with the clock.
constexpr double kEpsilon = 1e-9;
// How long a steady-clock reader sleeps at most before looking at the line again, so that a
// device unplugged from another thread is noticed.
constexpr double kSteadyPoll = 0.005;
}  // namespace

// Shared by the bus and the handle that has it open, so it outlives unplug() until that handle
// closes.
class FakeSerialBus::Slot : public Wire {
public:
    Slot(FakeSerialBus& bus, const PortInfo& info, Device* device, FakeLineOptions options)
        : bus_(bus), info_(info), device_(device), options_(std::move(options)) {}

    // --- Wire, called by the device with the bus lock held ---
    double now() const override { return bus_.clock_.now(); }

    void send(const QByteArray& bytes) override {
        if (!open_ || !present_ || bytes.isEmpty() || mismatch()) return;
        const double dt = options_.paced ? 10.0 / lineRate() : 0.0;
        // Ten bit times per byte, queued behind earlier sends. At 1000 baud, three bytes sent at
        // 5.00 on an idle line arrive at 5.01, 5.02 and 5.03, and the next send starts from 5.03.
        // The spacing is fixed here; a later rate change does not alter it.
        const double t0 = std::max(now(), txFreeAt_);
        rx_.push_back(Chunk{t0, dt, bytes, 0});
        txFreeAt_ = t0 + dt * bytes.size();
    }

    void after(double seconds, std::function<void()> fn) override {
        // The sequence number keeps timers with equal times apart and runs them in the order they
        // were scheduled.
        timers_.emplace(std::make_pair(now() + std::max(0.0, seconds), seq_++), std::move(fn));
    }

    void setRate(qint32 baud) override { deviceRate_ = baud; }
    bool carriesLines() const override { return options_.modemLines; }
    void vanish() override { present_ = false; }
    void deviceGone() override {
        // This call comes from the device's destructor, which may run outside any bus call, so it
        // takes the lock itself.
        std::lock_guard lock(bus_.mutex_);
        device_ = nullptr;
        timers_.clear();  // they call into the device
    }

    // --- host side, bus lock held ---
    qint32 lineRate() const {
        // The adapter may turn the requested rate into another one. The floor of 1 keeps the
        // divisions by this rate finite.
        const qint32 r = options_.adapterRate ? options_.adapterRate(hostRate_) : hostRate_;
        return r > 0 ? r : 1;
    }
    bool mismatch() const { return deviceRate_ != 0 && deviceRate_ != lineRate(); }

    // Runs every device timer that is due.
    void pump() {
        while (!timers_.empty() && timers_.begin()->first.first <= now() + kEpsilon) {
            // The timer leaves the map before it runs, because it may schedule new timers or clear
            // them all. One it adds with no delay still runs in this same loop.
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fn();
        }
    }

    // Bytes that have arrived by now, at most `max`.
    QByteArray take(qint64 max) {
        QByteArray out;
        const double t = now();
        while (!rx_.empty() && out.size() < max) {
            Chunk& c = rx_.front();
            qint64 ready = c.bytes.size() - c.pos;
            if (c.dt > 0) {
                // Counts the bytes of the whole chunk that are due, then subtracts those already
                // taken. With t0 5.00, dt 0.01 and t 5.025, arrived is 2; if pos is 1, one byte is
                // ready. The slack stops rounding from holding back a byte that is due exactly
                // now.
                const qint64 arrived = static_cast<qint64>((t - c.t0) / c.dt + kEpsilon);
                ready = std::min<qint64>(ready, std::max<qint64>(0, arrived - c.pos));
            } else if (c.t0 > t + kEpsilon) {
                ready = 0;
            }
            // Chunks arrive in order, so if the front one has nothing ready, the later ones have
            // nothing either.
            if (ready <= 0) break;
            const qint64 n = std::min<qint64>(ready, max - out.size());
            out += c.bytes.mid(c.pos, n);
            c.pos += n;
            if (c.pos == c.bytes.size()) rx_.pop_front();
        }
        return out;
    }

    // Counts by the same arithmetic as take() but leaves the queue untouched.
    qint64 waiting() {
        qint64 total = 0;
        const double t = now();
        for (const Chunk& c : rx_) {
            qint64 ready = c.bytes.size() - c.pos;
            if (c.dt > 0) {
                const qint64 arrived = static_cast<qint64>((t - c.t0) / c.dt + kEpsilon);
                ready = std::min<qint64>(ready, std::max<qint64>(0, arrived - c.pos));
            } else if (c.t0 > t + kEpsilon) {
                ready = 0;
            }
            total += ready;
            if (ready < c.bytes.size() - c.pos) break;
        }
        return total;
    }

    // The earliest time at which something new happens on the line, or a negative value.
    double nextEvent() const {
        double next = -1;
        if (!rx_.empty()) {
            const Chunk& c = rx_.front();
            // The next untaken byte has index pos and is complete one byte time after it starts:
            // t0 5.00, dt 0.01 and pos 2 give 5.03. Only the front chunk matters, since later ones
            // cannot arrive sooner.
            next = c.dt > 0 ? c.t0 + (c.pos + 1) * c.dt : c.t0;
        }
        if (!timers_.empty()) {
            const double t = timers_.begin()->first.first;
            if (next < 0 || t < next) next = t;
        }
        return next;
    }

    // Bytes still on their way stay queued and can be read later.
    void dropArrived() { take(std::numeric_limits<qint64>::max()); }

    // The bytes of one send(). Byte k, counted from 0, arrives at t0 + (k + 1) * dt, or the whole
    // chunk at t0 when dt is 0; pos is the number already taken.
    struct Chunk {
        double t0;
        double dt;
        QByteArray bytes;
        qint64 pos;
    };

    FakeSerialBus& bus_;
    PortInfo info_;
    Device* device_;
    FakeLineOptions options_;
    bool present_ = true;
    bool open_ = false;
    const void* owner_ = nullptr;  // the handle that holds the line open
    qint32 hostRate_ = 115200;
    qint32 deviceRate_ = 0;
    double txFreeAt_ = 0;
    std::deque<Chunk> rx_;
    std::map<std::pair<double, quint64>, std::function<void()>> timers_;
    quint64 seq_ = 0;
};

// Rate and line states live here too, so they can be set while the port is closed; open() then
// applies them.
class FakeSerialBus::Handle : public SerialPort {
public:
    Handle(FakeSerialBus& bus, const QString& name) : bus_(bus), name_(name) {}
    ~Handle() override { close(); }

    QString name() const override { return name_; }

    void open() override {
        std::lock_guard lock(bus_.mutex_);
        if (slot_) return;
        // Planned failures come before the port lookup, so they also hit a name with nothing
        // plugged in. An open uses up one planned failure or one denial, not both.
        auto failures = bus_.openFailures_.find(name_);
        if (failures != bus_.openFailures_.end() && failures->first > 0) {
            failures->first--;
            failOpen(failures->second);
        }
        auto denials = bus_.accessDenials_.find(name_);
        if (denials != bus_.accessDenials_.end() && *denials > 0) {
            --*denials;
            failOpen(QStringLiteral("Permission denied"), SerialError::Kind::AccessDenied);
        }
        auto slot = bus_.slotFor(name_);
        if (!slot) failOpen(QStringLiteral("No such file or directory"));
        if (slot->open_) failOpen(QStringLiteral("Device or resource busy"));
        // Timers that came due while the line was closed run before open_ is set, so whatever they
        // send is lost instead of reaching the new session.
        slot->pump();
        slot_ = slot;
        slot->open_ = true;
        slot->owner_ = this;
        slot->hostRate_ = baud_;
        slot->rx_.clear();
        FakeLineEvent e{bus_.clock_.now(), FakeLineEvent::Open, {}, dtr_, rts_, baud_};
        bus_.record(name_, e);
        // The slot is fully open by now, so the device may answer from within these callbacks. It
        // hears of the opening before it sees the line states.
        if (slot->device_) {
            slot->device_->opened();
            if (slot->options_.modemLines) slot->device_->linesChanged(dtr_, rts_);
        }
    }

    void close() override {
        std::lock_guard lock(bus_.mutex_);
        if (!slot_) return;
        // The local pointer keeps the slot alive to the end of this call, even if the bus has
        // already dropped it.
        auto slot = std::move(slot_);
        slot_.reset();
        bus_.record(name_, event(FakeLineEvent::Close));
        if (slot->owner_ == this) {
            slot->pump();
            slot->open_ = false;
            slot->owner_ = nullptr;
            slot->rx_.clear();
            if (slot->present_ && slot->device_) slot->device_->closed();
        }
    }

    bool isOpen() const override {
        std::lock_guard lock(bus_.mutex_);
        return slot_ != nullptr;
    }

    void setBaudRate(qint32 baud) override {
        std::lock_guard lock(bus_.mutex_);
        baud_ = baud;
        bus_.record(name_, FakeLineEvent{bus_.clock_.now(), FakeLineEvent::Rate, {}, dtr_, rts_, baud});
        // On a closed port the rate is only remembered and recorded.
        if (!slot_) return;
        auto& slot = live();
        slot.hostRate_ = baud;
        if (slot.device_) slot.device_->hostRateChanged(baud);
    }
    qint32 baudRate() const override { return baud_; }

    void setDtr(bool asserted) override { setLines(asserted, rts_); }
    void setRts(bool asserted) override { setLines(dtr_, asserted); }

    bool hasModemLines() const override {
        std::lock_guard lock(bus_.mutex_);
        auto slot = slot_ ? slot_ : bus_.slotFor(name_);
        // A name with no port behind it is reported as having the lines.
        return !slot || slot->options_.modemLines;
    }

    QByteArray read(qint64 maxBytes, double timeout) override {
        Clock& clock = bus_.clock_;
        const double deadline = clock.now() + timeout;
        QByteArray out;
        // The lock is held only while looking at the line and released for the sleep, so other
        // threads can use the bus meanwhile. A timeout of 0 makes a single pass, and running out
        // of time returns what has arrived, possibly nothing, without an error.
        for (;;) {
            double next;
            {
                std::lock_guard lock(bus_.mutex_);
                auto& slot = live();
                slot.pump();
                out += slot.take(maxBytes - out.size());
                if (out.size() >= maxBytes) return out;
                next = slot.nextEvent();
            }
            const double t = clock.now();
            if (t >= deadline - kEpsilon) return out;
            // Wakes for the next byte or timer if it comes before the deadline. A timer may itself
            // send bytes, so the loop pumps and looks again.
            double target = (next >= 0 && next < deadline) ? next : deadline;
            if (!clock.isVirtual()) target = std::min(target, t + kSteadyPoll);
            // An event at or before the present would give no sleep at all; this small step makes
            // a virtual clock move, so the loop cannot spin in place.
            if (target <= t) target = t + kEpsilon * 10;
            clock.sleepUntil(target);
        }
    }

    qint64 bytesWaiting() override {
        std::lock_guard lock(bus_.mutex_);
        auto& slot = live();
        slot.pump();
        return slot.waiting();
    }

    void write(const QByteArray& bytes) override {
        double cost = 0;
        {
            std::lock_guard lock(bus_.mutex_);
            auto& slot = live();
            slot.pump();
            bus_.record(name_, FakeLineEvent{bus_.clock_.now(), FakeLineEvent::Write, bytes, dtr_, rts_, baud_});
            // The host is held for the whole transmission: 100 bytes at 1000 baud take 1 second.
            if (slot.options_.paced) cost = 10.0 * bytes.size() / slot.lineRate();
        }
        if (cost > 0) bus_.clock_.sleepFor(cost);
        std::lock_guard lock(bus_.mutex_);
        // The port is looked up again because the device may have been removed during the sleep,
        // in which case this throws. The device gets the bytes in one piece once the last would
        // have left, or not at all when the rates differ.
        auto& slot = live();
        slot.pump();
        if (slot.device_ && !slot.mismatch()) slot.device_->received(bytes);
    }

    void discardInput() override {
        std::lock_guard lock(bus_.mutex_);
        bus_.record(name_, event(FakeLineEvent::DiscardInput));
        if (!slot_) return;
        auto& slot = live();
        slot.pump();
        slot.dropArrived();
    }

    void discardOutput() override {
        std::lock_guard lock(bus_.mutex_);
        bus_.record(name_, event(FakeLineEvent::DiscardOutput));
    }

private:
    FakeLineEvent event(FakeLineEvent::Kind kind) const { return makeEvent(bus_.clock_.now(), kind); }

    // Called with the bus lock held and before slot_ is set, so a failed open leaves the handle
    // closed and can be tried again.
    [[noreturn]] void failOpen(const QString& why,
                               SerialError::Kind kind = SerialError::Kind::Failure) {
        FakeLineEvent e = event(FakeLineEvent::OpenFailed);
        e.data = why.toUtf8();
        bus_.record(name_, e);
        const QString what = QStringLiteral("could not open port %1").arg(name_);
        if (kind == SerialError::Kind::AccessDenied) throw SerialError::accessDenied(what, why);
        throw SerialError(what + QStringLiteral(": ") + why, why);
    }

    // Throws instead of returning null, so callers use the result unchecked. A handle keeps its
    // slot after an unplug and goes on failing even if a new device takes the same name; it must
    // be closed and opened again to reach that one.
    Slot& live() {
        if (!slot_) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
        if (!slot_->present_ || slot_->owner_ != this)
            throw SerialError(QStringLiteral("device %1 was removed").arg(name_),
                              QStringLiteral("No such device"));
        return *slot_;
    }

    void setLines(bool dtr, bool rts) {
        std::lock_guard lock(bus_.mutex_);
        // Setting a state it already has is neither recorded nor passed to the device.
        if (dtr == dtr_ && rts == rts_) return;
        dtr_ = dtr;
        rts_ = rts;
        bus_.record(name_, FakeLineEvent{bus_.clock_.now(), FakeLineEvent::Lines, {}, dtr, rts, baud_});
        if (!slot_) return;
        auto& slot = live();
        slot.pump();
        if (slot.device_ && slot.options_.modemLines) slot.device_->linesChanged(dtr, rts);
    }

    FakeSerialBus& bus_;
    QString name_;
    std::shared_ptr<Slot> slot_;
    qint32 baud_ = 115200;
    bool dtr_ = true;
    bool rts_ = true;
};

FakeSerialBus::FakeSerialBus(Clock& clock) : clock_(clock) {}

FakeSerialBus::~FakeSerialBus() {
    std::lock_guard lock(mutex_);
    // Clears the devices' wire pointers, which their destructors would otherwise use after the
    // slots are gone.
    for (auto& slot : slots_)
        if (slot->device_) slot->device_->attach(nullptr);
}

void FakeSerialBus::plug(const PortInfo& info, Device* device, FakeLineOptions options) {
    std::lock_guard lock(mutex_);
    // A port already plugged under this name is replaced. A null device makes a port that opens
    // but never answers.
    unplug(info.device);
    auto slot = std::make_shared<Slot>(*this, info, device, std::move(options));
    slots_.append(slot);
    if (device) device->attach(slot.get());
}

void FakeSerialBus::unplug(const QString& name) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->info_.device != name) continue;
        auto slot = slots_.takeAt(i);
        // Taking the slot off the list does not reach a handle that still shares it; this flag
        // makes that handle's next use throw.
        slot->present_ = false;
        if (slot->device_) slot->device_->attach(nullptr);
        slot->device_ = nullptr;
        return;
    }
}

bool FakeSerialBus::isPlugged(const QString& name) const { return slotFor(name) != nullptr; }

void FakeSerialBus::failOpens(const QString& name, int count, const QString& error) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier plan for the name; open() counts it down, and at 0 opens go through
    // again.
    openFailures_[name] = qMakePair(count, error);
}

void FakeSerialBus::denyAccess(const QString& name, int count) {
    std::lock_guard lock(mutex_);
    accessDenials_[name] = count;
}

std::unique_ptr<SerialPort> FakeSerialBus::create(const QString& name) {
    return std::make_unique<Handle>(*this, name);
}

QList<PortInfo> FakeSerialBus::ports() {
    std::lock_guard lock(mutex_);
    QList<PortInfo> out;
    for (const auto& slot : slots_)
        if (slot->present_) out.append(slot->info_);
    return out;
}

QList<FakeLineEvent> FakeSerialBus::events(const QString& name) const {
    std::lock_guard lock(mutex_);
    return events_.value(name);
}

QByteArray FakeSerialBus::written(const QString& name) const {
    QByteArray out;
    // Includes bytes the device never received because the rates differed, since write() records
    // them before delivery.
    for (const auto& e : events(name))
        if (e.kind == FakeLineEvent::Write) out += e.data;
    return out;
}

void FakeSerialBus::clearEvents(const QString& name) {
    std::lock_guard lock(mutex_);
    events_.remove(name);
}

// A device that vanished keeps its slot on the list until that name is unplugged or plugged again,
// so presence is checked as well as the name.
std::shared_ptr<FakeSerialBus::Slot> FakeSerialBus::slotFor(const QString& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_)
        if (slot->info_.device == name && slot->present_) return slot;
    return nullptr;
}

// Takes no lock, so the caller must hold it. The name need not belong to a plugged port.
void FakeSerialBus::record(const QString& name, FakeLineEvent event) {
    events_[name].append(std::move(event));
}
