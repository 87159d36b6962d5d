#pragma once

#include "demo/demoboard.h"
#include "serial/systemports.h"

#include <atomic>

// A board in another process, reached over socket://HOST:PORT (a board simulator, or a real
// board behind a serial-over-network server) or rfc2217://HOST:PORT (a port server). The listing
// shows the URL as a port with the board's USB identity; unplugging only hides it, and the bridge
// then drops the connection.
class ExternalBoard : public DemoBoard, private PortLister {
  public:
    explicit ExternalBoard(const QString& url);

    PortFactory& factory() override { return ports_; }
    PortLister& lister() override { return *this; }
    QString portName() const override { return url_; }
    QString description() const override;
    void plug() override { plugged_ = true; }
    void unplug() override { plugged_ = false; }
    bool isPlugged() const override { return plugged_; }

  private:
    QList<PortInfo> ports() override;

    QString url_;
    SystemPorts ports_;
    std::atomic<bool> plugged_{true};
};
