#pragma once

#include <QString>

// How the platform guards serial devices, for telling a user why a port cannot be opened.
// Each platform has its own implementation file (portaccess_linux.cpp, portaccess_other.cpp).

// True when the operating system refuses this user read and write access to the device
// `device` (a path, or a name as the port listing gives it) (a port held open by another program is
// not such a case). Always false on platforms whose ports are not guarded by file permissions.
bool portAccessDenied(const QString& device);

// One sentence, without capital or full stop, on how a user gets access to the board's serial
// adapters; empty where the platform has no such advice.
QString portAccessHint();
