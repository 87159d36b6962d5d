#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The hub needs a QApplication (tray icon, hidden widget); one for the whole test run. The
// bridge's settings file and its firmware folder go to folders of the run's own, so no test
// sees or changes the user's.
int main(int argc, char** argv) {
    QTemporaryDir config, data;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
