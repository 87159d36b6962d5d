#pragma once

#include "serial/serialport.h"

#include <QString>
#include <QStringList>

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

// Lists the served port alone, with the board's USB identity so that the watcher takes it: a
// network port always, a device path while the system lists it or it exists.
class ServedPortLister : public PortLister {
  public:
    ServedPortLister(PortLister& system, const QString& port) : system_(system), port_(port) {}
    // The served port, or nothing while a device path is absent.
    QList<PortInfo> ports() override;

  private:
    PortLister& system_;
    QString port_;
};
