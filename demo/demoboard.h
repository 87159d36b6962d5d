#pragma once

#include "serial/serialport.h"

#include <QString>
#include <QStringList>

// The board that the demo offers to the bridge: the ports through which the bridge finds and
// opens it, and the user's plugging it in and out.
class DemoBoard {
  public:
    virtual ~DemoBoard() = default;
    // Opens the board's port (and any other name the bridge asks for).
    virtual PortFactory& factory() = 0;
    // Lists the board's port while it is plugged in, nothing otherwise.
    virtual PortLister& lister() = 0;
    // The name under which the board's port is listed.
    virtual QString portName() const = 0;
    // What the banner says about the board.
    virtual QString description() const = 0;
    // Brings the board back; does nothing while it is plugged in.
    virtual void plug() = 0;
    // Takes the board away; does nothing while it is out.
    virtual void unplug() = 0;
    virtual bool isPlugged() const = 0;
    // Lines about what the board received since the last call (scripts, saved files); a
    // board in another process reports nothing.
    virtual QStringList takeNews() { return {}; }

    // The board's listing entry: the USB identity of the board's CH340 converter.
    static PortInfo boardPortInfo(const QString& device, const QString& description);
};
