#pragma once

#include "devlink/streamer.h"
#include "serial/fakeport.h"
#include "serial/logline.h"

#include <QStringList>

#include <deque>

// Answers each write from the host with the next of a list of prepared replies (an empty reply
// answers nothing), so an exchange can be checked byte for byte without a board model.
class ScriptedDevice : public Device {
  public:
    std::deque<QByteArray> replies;
    double delay = 0;  // seconds from the write to its reply
    void received(const QByteArray&) override {
        if (replies.empty()) return;
        const QByteArray r = replies.front();
        replies.pop_front();
        if (r.isEmpty()) return;
        if (delay > 0)
            wire()->after(delay, [this, r] { wire()->send(r); });
        else
            wire()->send(r);
    }
};

inline PortInfo boardPort(const QString& name) {
    return PortInfo{name, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523};
}

// Captures the link's log lines for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        old_ = logline::setSink([this](const QString& line) { lines.append(line); });
    }
    ~LogCapture() { logline::setSink(std::move(old_)); }
    QStringList lines;

  private:
    std::function<void(const QString&)> old_;
};

// A streamer on a fake line to `device`, on a virtual clock starting at 0.
struct LinkFixture {
    explicit LinkFixture(Device* device, FakeLineOptions options = {}) {
        bus.plug(boardPort(name), device, std::move(options));
    }
    // Gives the streamer an open port at the IDE rate without running the start sequence.
    void openDirect(bool connectedFlag = true) {
        streamer.serial = bus.create(name);
        streamer.serial->setBaudRate(ZorviStreamer::comm_baudrate);
        streamer.serial->open();
        streamer.connected = connectedFlag;
        bus.clearEvents(name);
    }
    QList<QByteArray> writes() const {
        QList<QByteArray> out;
        for (const auto& e : bus.events(name))
            if (e.kind == FakeLineEvent::Write) out.append(e.data);
        return out;
    }

    QString name = QStringLiteral("COM5");
    VirtualClock clock{0};
    FakeSerialBus bus{clock};
    ZorviStreamer streamer{bus, clock};
    LogCapture log;
};
