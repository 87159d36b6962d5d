#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The hub needs a QApplication (tray icon, hidden widget); one for the whole test run. The
// bridge's settings file and its firmware folder go to folders of the run's own, so no test
// sees or changes the user's; their names are not ASCII, as a user's home folder may not be.
int main(int argc, char** argv) {
    QTemporaryDir config, data;
    const QString configHome = config.path() + QStringLiteral("/\u0141\u00f3d\u017a");
    const QString dataHome = data.path() + QStringLiteral("/Sch\u00fcler \u65e5\u672c");
    QDir().mkpath(configHome);
    QDir().mkpath(dataHome);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
