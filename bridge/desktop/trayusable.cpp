/*
 * Rules out platforms without windows by name first, then requires both Qt and the shell check to
 * report a tray.
 */
#include "bridge/desktop/trayusable.h"

#include "platform/desktop.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

bool tray_usable() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("minimal") || platform == QLatin1String("offscreen"))
        return false;
    return QSystemTrayIcon::isSystemTrayAvailable() && shell_tray_present();
}
