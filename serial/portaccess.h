#pragma once

#include <QString>

// How the platform guards serial devices, for telling a user why a port cannot be opened.
// Each platform has its own implementation file (portaccess_linux.cpp, portaccess_win.cpp,
// portaccess_other.cpp).

// True when the operating system refuses this user read and write access to the device
// `device` (a path, or a name as the port listing gives it) (a port held open by another program is
// not such a case). Always false on platforms whose ports are not guarded by file permissions.
bool portAccessDenied(const QString& device);

// One sentence, without capital or full stop, on how a user gets access to the board's serial
// adapters; empty where the platform has no such advice.
QString portAccessHint();

// The program that holds `device` open, as "NAME (pid N)", looked up among the processes whose
// open files this user may see; empty when none is found or the platform cannot tell. This
// process itself is not counted.
QString portHolder(const QString& device);

// Why a port that another program holds could not be opened: "the port is in use by NAME
// (pid N)" when the holder can be found, else "the port is in use by another program".
QString portBusyReason(const QString& device);

// The name to open the port `name` by, as the system's serial back end wants it: on Windows a
// COM port given in any case ("com12") becomes "COM12" (which the back end opens as
// \\.\COM12, the only form that reaches COM10 and above); everywhere else `name` as given.
QString systemPortName(const QString& name);
