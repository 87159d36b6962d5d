#pragma once

#include <QStringList>

// The program's command line as text, program name first. On Windows it is read from the
// system's own UTF-16 command line, so that names outside the ANSI code page (Łódź) survive;
// elsewhere `argv` is decoded as file names are.
QStringList program_arguments(int argc, char** argv);
