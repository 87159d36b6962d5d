#include "machinepolicy.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
// The system-wide configuration folders of XDG, most important first; /etc/xdg when the
// variable is unset or empty.
QStringList configDirs() {
    QStringList dirs;
    const QString value = qEnvironmentVariable("XDG_CONFIG_DIRS");
    for (const QString& d : value.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(d)) dirs << d;
    if (dirs.isEmpty()) dirs << QStringLiteral("/etc/xdg");
    return dirs;
}

const QString kFile = QStringLiteral("Nimbrel/ZorviCam Bridge.conf");
}  // namespace

namespace machinepolicy {

QString location() {
    for (const QString& d : configDirs()) {
        const QString path = QDir(d).filePath(kFile);
        if (QFileInfo::exists(path)) return path;
    }
    return QDir(configDirs().first()).filePath(kFile);
}

QStringList allowedOrigins() {
    // Every folder's file counts: an origin allowed in any of them is allowed.
    QStringList out;
    for (const QString& d : configDirs()) {
        const QString path = QDir(d).filePath(kFile);
        if (!QFileInfo::exists(path)) continue;
        const QSettings file(path, QSettings::IniFormat);
        for (const QString& o : originsIn(file.value(kAllowedOriginsKey)))
            if (!out.contains(o)) out << o;
    }
    return out;
}

}  // namespace machinepolicy
