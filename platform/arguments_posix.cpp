/*
 * Decodes argv in order through Qt's local 8-bit conversion, program name included.
 */
#include "platform/arguments.h"

#include <QString>

QStringList program_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}
