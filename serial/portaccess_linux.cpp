#include "portaccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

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

QString portHolder(const QString& device) {
    const QString file =
        device.startsWith(QLatin1Char('/')) ? device : QStringLiteral("/dev/") + device;
    const QString target = QFileInfo(file).canonicalFilePath();
    if (target.isEmpty()) return {};
    // Every process lists its open files as links in /proc/PID/fd; those of other users'
    // processes stay unreadable unless this user may see them, and are passed over.
    const QString self = QString::number(::getpid());
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric || pid == self) continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd :
             fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (QFileInfo(fds.filePath(fd)).symLinkTarget() != target) continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            QString name = comm.open(QIODevice::ReadOnly)
                               ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                               : QString();
            if (name.isEmpty()) name = QStringLiteral("a program");
            return QStringLiteral("%1 (pid %2)").arg(name, pid);
        }
    }
    return {};
}

QString portBusyReason(const QString& device) {
    const QString holder = portHolder(device);
    return holder.isEmpty() ? QStringLiteral("the port is in use by another program")
                            : QStringLiteral("the port is in use by ") + holder;
}

QString systemPortName(const QString& name) {
    return name;
}
