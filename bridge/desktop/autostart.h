#pragma once

#include <QString>

// The user's own "start at login" setting for the bridge. Each platform keeps it its own way
// and has its own file: an XDG autostart entry (autostart_xdg.cpp), the Run key of the
// registry (autostart_win.cpp).
namespace autostart {

// True when the bridge is set to start at login.
bool isEnabled();

// Sets the bridge to start at login with the program `program` (on), or stops that (off).
// Returns false when the setting could not be stored.
bool setEnabled(bool on, const QString& program);

// Where the setting lives, for messages: a file path or a registry key.
QString location();

// True when the machine starts the bridge at login for every user (the installer's AUTOSTART
// option on Windows, a system-wide autostart entry on Linux); users cannot change that.
bool isEnabledForEveryone();

}  // namespace autostart
