#include "portaccess.h"

#include <QFile>

#include <unistd.h>
#include <cerrno>

bool portAccessDenied(const QString& device) {
    // A bare name such as ttyUSB0 lives in /dev, as Qt SerialPort takes it. access() asks with
    // the real user's identity, which is who runs the programs.
    const QString file =
        device.startsWith(QLatin1Char('/')) ? device : QStringLiteral("/dev/") + device;
    const QByteArray path = QFile::encodeName(file);
    return ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
}

QString portAccessHint() {
    // Serial devices belong to root and the dialout group. The package's udev rule hands the
    // CH340 and FT2232 adapters to whoever is logged in at the seat; dialout is the way
    // without the package.
    return QStringLiteral(
        "install the zorvicam package, whose udev rule gives the logged-in user access to "
        "the board's USB serial adapter (plug the board in again afterwards), or add your user "
        "to the 'dialout' group with \"sudo usermod -aG dialout $USER\" and log in again");
}
