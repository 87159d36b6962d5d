#include <QApplication>

#include <gtest/gtest.h>

// The hub needs a QApplication (tray icon, hidden widget); one for the whole test run.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
