// Prints the arguments program_arguments() hands the program, one a line, as hexadecimal
// UTF-8, so that no console or pipe encoding stands between them and the test.
#include "platform/arguments.h"

#include <cstdio>

int main(int argc, char** argv) {
    const QStringList arguments = program_arguments(argc, argv);
    for (int i = 1; i < arguments.size(); ++i)
        std::printf("%s\n", arguments[i].toUtf8().toHex().constData());
    return 0;
}
