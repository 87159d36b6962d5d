#pragma once

#include "clock.h"
#include "serialport.h"

// The machine's own ports: platform serial devices through Qt SerialPort, socket://HOST:PORT
// lines over TCP, and rfc2217://HOST:PORT ports on a port server.
class SystemPorts : public PortFactory, public PortLister {
public:
    explicit SystemPorts(Clock& clock = SteadyClock::instance()) : clock_(clock) {}
    std::unique_ptr<SerialPort> create(const QString& name) override;
    QList<PortInfo> ports() override;
    static SystemPorts& instance();

private:
    Clock& clock_;
};
