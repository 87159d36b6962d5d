#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The hub needs a QApplication (tray icon, hidden widget); one for the whole test run. The
// bridge's settings file goes to a folder of the run's own, so no test sees the user's.
int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
