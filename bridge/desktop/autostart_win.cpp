/*
 * Keeps the start-at-login setting as one named value under a Run key, where its presence alone
 * means on and its text is not compared. Reads look at the user's or the machine's key, while
 * writes touch the user's key only.
 */
#include "autostart.h"

#include <QDir>
#include <QSettings>

namespace {
const char* const kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The installer writes the same value under the machine's Run key when asked to start the
// bridge for everyone.
const char* const kMachineRunKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const kValueName = "ZorviCam Bridge";
}  // namespace

namespace autostart {

QString location() {
    return QString::fromLatin1(kRunKey);
}

bool isEnabled() {
    return QSettings(QString::fromLatin1(kRunKey), QSettings::NativeFormat)
        .contains(QString::fromLatin1(kValueName));
}

bool isEnabledForEveryone() {
    return QSettings(QString::fromLatin1(kMachineRunKey), QSettings::NativeFormat)
        .contains(QString::fromLatin1(kValueName));
}

bool setEnabled(bool on, const QString& program) {
    QSettings run(QString::fromLatin1(kRunKey), QSettings::NativeFormat);
    // The quotes keep a path with spaces in one piece: C:/My Apps/b.exe is stored as "C:\My
    // Apps\b.exe".
    if (on)
        run.setValue(QString::fromLatin1(kValueName),
                     QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"'));
    else
        run.remove(QString::fromLatin1(kValueName));
    // Writes the change out now, so that the status below covers it.
    run.sync();
    return run.status() == QSettings::NoError;
}

}  // namespace autostart
