#pragma once

#include <QString>

// `path` as users of this system write it, for messages: with backslashes on Windows
// ("C:\Users\ana\fw.bin", whichever separators it was given or built with), unchanged
// elsewhere. Only for showing; files are opened by the path itself.
QString native_path(const QString& path);
