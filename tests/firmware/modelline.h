#pragma once

// The flasher's own loader on the register model's line: a serial port and a clock whose time is
// the chip's, so that the stub runs (or waits in its main loop) exactly while the host waits.

#include "serial/clock.h"
#include "serial/serialport.h"
#include "tests/firmware/k210model.h"

#include <algorithm>
#include <memory>

namespace k210model {

// Lets the chip run for `seconds`: the stub serves what has arrived and waits as its main loop
// does meanwhile. Work the stub started before the end is finished, so the host may wake late.
inline void pass(double seconds) {
    const double until = k210model::seconds() + seconds;
    while (k210model::seconds() < until) {
        if (!chip().rxIdle())
            run(60.0);
        else
            idle(until - k210model::seconds());
    }
}

class ModelClock : public Clock {
  public:
    double now() const override { return k210model::seconds(); }
    void sleepFor(double seconds) override {
        if (seconds > 0) pass(seconds);
    }
    bool isVirtual() const override { return true; }
};

class ModelPort : public SerialPort {
  public:
    QString name() const override { return QStringLiteral("k210regs"); }
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void setBaudRate(qint32 baud) override {
        baud_ = baud;
        chip().setHostBaud(uint32_t(baud));
    }
    qint32 baudRate() const override { return baud_; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    bool hasModemLines() const override { return false; }
    QByteArray read(qint64 maxBytes, double timeout) override {
        const double deadline = k210model::seconds() + timeout;
        for (;;) {
            const auto& bytes = chip().hostReceived;
            if (taken_ < bytes.size()) {
                const size_t n = std::min<size_t>(size_t(maxBytes), bytes.size() - taken_);
                QByteArray out(reinterpret_cast<const char*>(bytes.data() + taken_), int(n));
                taken_ += n;
                return out;
            }
            if (k210model::seconds() >= deadline) return {};
            // A millisecond at a time, so that a reply is seen soon after it arrives.
            pass(std::min(0.001, deadline - k210model::seconds()));
        }
    }
    qint64 bytesWaiting() override { return qint64(chip().hostReceived.size() - taken_); }
    void write(const QByteArray& bytes) override {
        chip().hostSend(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    void discardInput() override { taken_ = chip().hostReceived.size(); }
    void discardOutput() override {}

  private:
    bool open_ = false;
    qint32 baud_ = 115200;
    size_t taken_ = 0;
};

class ModelPorts : public PortFactory, public PortLister {
  public:
    std::unique_ptr<SerialPort> create(const QString&) override {
        return std::make_unique<ModelPort>();
    }
    QList<PortInfo> ports() override { return {}; }
};

}  // namespace k210model
