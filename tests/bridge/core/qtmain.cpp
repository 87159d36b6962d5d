#include "userfolders.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The hub needs a QApplication (tray icon, hidden widget); one for the whole test run. The
// bridge's settings and its firmware folder go to folders of the run's own, so no test sees or
// changes the user's; their names are not ASCII, as a user's home folder may not be. (On
// Windows the settings live in the registry of the tests' Wine prefix, emptied first.)
int main(int argc, char** argv) {
    QTemporaryDir config, data;
    const QString configHome = config.path() + QStringLiteral("/\u0141\u00f3d\u017a");
    const QString dataHome = data.path() + QStringLiteral("/Sch\u00fcler \u65e5\u672c");
    QDir().mkpath(configHome);
    QDir().mkpath(dataHome);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    DataHome home(dataHome);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    clearBridgeSettings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
