#pragma once

#include <QByteArray>

#include <functional>

// The device's end of a simulated serial line. A device model (the camera board, the K210
// chip) talks to the host only through this, so the same model runs in-process on the fake
// port (tests, benchmarks, the demo) and behind a TCP socket in a process of its own.
class Wire {
public:
    virtual ~Wire() = default;
    // The line's notion of time, in seconds.
    virtual double now() const = 0;
    // Sends bytes towards the host. On a paced line they arrive at the line rate, after
    // whatever is still queued.
    virtual void send(const QByteArray& bytes) = 0;
    // Runs `fn` after `seconds` on the line's time.
    virtual void after(double seconds, std::function<void()> fn) = 0;
    // The device's own line rate; 0 means it follows whatever the host uses. When host and
    // device disagree, bytes in both directions are lost, as on a real line.
    virtual void setRate(qint32 baud) = 0;
    // False when DTR/RTS changes cannot reach the device (TCP): the device then treats every
    // new connection as a power-on restart.
    virtual bool carriesLines() const = 0;
    // The device vanishes (USB cable pulled): the host's next operation on the port fails.
    virtual void vanish() = 0;
    // The device object is being destroyed: the wire must not call it, or run what it
    // scheduled, from now on. The port stays, as a port with nothing plugged in.
    virtual void deviceGone() {}
};

// What a device model implements. Calls arrive in the order the host causes them.
class Device {
public:
    // Tells the wire, so that a device may end before the bus it is plugged into.
    virtual ~Device() {
        if (wire_) wire_->deviceGone();
    }
    // The wire this device is attached to, or nullptr when detached.
    virtual void attach(Wire* wire) { wire_ = wire; }
    // The host opened the line (or connected over TCP).
    virtual void opened() {}
    // The host closed the line (or the TCP connection ended).
    virtual void closed() {}
    // The host changed DTR/RTS while the line is open (also called once as it opens with the
    // states it applies). `true` is asserted.
    virtual void linesChanged(bool dtr, bool rts) { (void)dtr, (void)rts; }
    // The host changed its line rate while open.
    virtual void hostRateChanged(qint32 baud) { (void)baud; }
    // Bytes from the host.
    virtual void received(const QByteArray& bytes) = 0;

    Wire* wire() const { return wire_; }

private:
    Wire* wire_ = nullptr;
};
