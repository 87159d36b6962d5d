#pragma once

#include <QString>

// The name under which a file called `name` (already free of "/", "\" and NUL) is stored on
// this system: unchanged on Linux, whose file names take any other character; on Windows as
// windows_file_name() gives it.
QString storable_file_name(const QString& name);

// `name` as a Windows file name can hold it: the characters Windows refuses in a name
// (< > : " | ? * and the control characters) become "_", as does a dot or blank at its end
// (which Windows would drop, so that "fw.bin." would overwrite "fw.bin"); a device name (CON,
// PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any extension and in any case), which would
// open the device instead of a file, gets a "_" in front.
QString windows_file_name(const QString& name);
