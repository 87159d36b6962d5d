#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Quotes a program path for the Exec key of a desktop entry: inside double quotes, the
// characters " ` $ and \ take a backslash.
QString execArgument(const QString& program) {
    static const QString plain =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+");
    bool needsQuotes = program.isEmpty();
    for (QChar c : program) needsQuotes = needsQuotes || !plain.contains(c);
    if (!needsQuotes) return program;
    QString out = QStringLiteral("\"");
    for (QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

// The string type of a desktop entry escapes the backslash as well, on top of the quoting
// of the Exec key.
QString escapeValue(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return out;
}

}  // namespace

namespace autostart {

QString location() {
    // $XDG_CONFIG_HOME, or ~/.config when that is not set.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("autostart/zorvicam-bridge.desktop"));
}

bool isEnabled() {
    return QFileInfo::exists(location());
}

bool isEnabledForEveryone() {
    // The system-wide autostart folders of XDG ($XDG_CONFIG_DIRS, /etc/xdg when unset).
    QStringList dirs;
    for (const QString& d :
         qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(d)) dirs << d;
    if (dirs.isEmpty()) dirs << QStringLiteral("/etc/xdg");
    for (const QString& d : dirs)
        if (QFileInfo::exists(QDir(d).filePath(QStringLiteral("autostart/zorvicam-bridge.desktop"))))
            return true;
    return false;
}

bool setEnabled(bool on, const QString& program) {
    const QString path = location();
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Nimbrel Zorvicam Bridge\n"
                              "Comment=Connects the ZorviCam camera board to the browser\n"
                              "Exec=%1\n"
                              "Icon=zorvicam-bridge\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(escapeValue(execArgument(program)));
    file.write(entry.toUtf8());
    return file.commit();
}

}  // namespace autostart
