#pragma once

#include "serial/serialport.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// The one port the bridge serves when it is told which (an rfc2217:// or socket:// URL, or a
// device path), in place of watching for the board's USB identity.
namespace servedport {

// The settings key that names the port ("serve_port" in the bridge's settings file).
extern const QString kSettingsKey;

// The port named by --port NAME or --port=NAME among `arguments` (the program name first), else
// by the setting, else empty (watch for the board). Sets `error` to a one-line reason and
// returns empty for a --port without a name.
QString choose(const QStringList& arguments, QString* error);

// The tray's tooltip: the running text, with the served port on a line of its own when there
// is one.
QString tooltip(const QString& port);

}  // namespace servedport

// Serves one port: lists it alone, with the board's USB identity so that the watcher takes it
// (a network port always, a device path while the system lists it or it exists), and opens it
// through `factory`. A network connection lost while open counts as the port going away for
// one listing: the watcher disconnects the board as after an unplug and connects it again on
// its next pass.
class ServedPorts : public PortFactory, public PortLister {
  public:
    ServedPorts(PortFactory& factory, PortLister& system, const QString& port);
    // The port object for `name`; a network port's object reports a lost connection here.
    std::unique_ptr<SerialPort> create(const QString& name) override;
    // The served port, or nothing while a device path is absent or once after a lost
    // connection.
    QList<PortInfo> ports() override;

  private:
    PortFactory& factory_;
    PortLister& system_;
    QString port_;
    bool network_;
    std::shared_ptr<std::atomic<bool>> lost_;
};
