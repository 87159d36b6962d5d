// The name a port is opened by: Windows takes COM ports in any case and from COM10 up only in
// their \\.\ form, which the back end adds to names that begin with "COM"; elsewhere a name is
// a device path and stays as it is.
#include "serial/portaccess.h"

#include <gtest/gtest.h>

TEST(PortNames, ComPortsInAnyCaseReachTheBackEndByTheirSystemName) {
    const struct {
        const char* given;
        const char* windows;  // on the other systems the name stays as given
    } rows[] = {
        {"COM5", "COM5"},
        {"com5", "COM5"},
        {"Com12", "COM12"},
        {"COM12", "COM12"},
        {"com256", "COM256"},
        {R"(\\.\COM12)", R"(\\.\COM12)"},
        {"comx", "comx"},
        {"com", "com"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
#ifdef _WIN32
        EXPECT_EQ(systemPortName(QString::fromLatin1(r.given)), QString::fromLatin1(r.windows));
#else
        EXPECT_EQ(systemPortName(QString::fromLatin1(r.given)), QString::fromLatin1(r.given));
#endif
    }
}

TEST(PortNames, BusyReasonNamesTheHolderOrSaysAnotherProgram) {
    // A name no process holds: the general reason, on every system.
    EXPECT_EQ(portBusyReason(QStringLiteral("COM250")),
              QStringLiteral("the port is in use by another program"));
}
