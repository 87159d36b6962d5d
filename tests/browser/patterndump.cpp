// Writes every picture of the simulated board's moving test pattern, one period of it, as raw
// 8-bit RGB to the file named by the first argument: what the camera "sees" before the board
// packs it into its frame buffer. The viewer test compares the browser's canvas against these.
#include "sim/board/maixpyboard.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zc-pattern-dump OUTPUT\n", stderr);
        return 2;
    }
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    for (quint32 i = 0; i < MaixPyBoard::kPatternPeriod; ++i) {
        const QByteArray rgb = MaixPyBoard::testPattern(i);
        if (out.write(rgb) != rgb.size()) return 1;
    }
    return out.flush() ? 0 : 1;
}
