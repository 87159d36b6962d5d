// zorvicam-fwimage: writes a firmware file for the simulated ZorviCam.
//
//   zorvicam-fwimage VERSION SIZE FILE
//
// VERSION is "MAJOR.MINOR.PATCH"; SIZE the body size in bytes. The file is what a flasher takes
// as a plain image; the simulated board reports VERSION after booting it.

#include "sim/zorvicam/firmwareimage.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    bool ok = false;
    const int size = args.size() == 3 ? args[1].toInt(&ok) : 0;
    if (!ok || size <= 0) {
        std::fputs("usage: zorvicam-fwimage VERSION SIZE FILE\n", stderr);
        return 2;
    }
    const QByteArray body = fwimage::makeBody(args[0], size);
    if (!fwimage::versionOf(body)) {
        std::fprintf(stderr, "zorvicam-fwimage: bad version %s\n", qUtf8Printable(args[0]));
        return 2;
    }
    QSaveFile file(args[2]);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
        std::fprintf(stderr, "zorvicam-fwimage: cannot write %s\n", qUtf8Printable(args[2]));
        return 1;
    }
    return 0;
}
