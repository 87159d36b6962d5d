#pragma once

#include <QByteArray>

// Whether the command line colours its output: only on a terminal, and never when the user
// set NO_COLOR to a non-empty value. `noansi` is the -n option.
bool use_colour(bool noansi, bool stdoutIsTerminal, const QByteArray& noColor);

// True when standard output is a terminal (colourchoice_posix.cpp, colourchoice_win.cpp).
bool stdout_is_terminal();
