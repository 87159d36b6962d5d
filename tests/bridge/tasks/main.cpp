#include <QCoreApplication>

#include <gtest/gtest.h>

// The tasks run on Qt's event loop; sockets need an application object, not a display.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
