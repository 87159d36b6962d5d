/*
 * Builds the USB listing entry that makes a demo board look like one with a CH340 converter;
 * callers supply the device name and text.
 */
#include "demo/demoboard.h"

namespace {
constexpr quint16 kBoardVid = 0x1A86;
constexpr quint16 kBoardPid = 0x7523;
}  // namespace

PortInfo DemoBoard::boardPortInfo(const QString& device, const QString& description) {
    PortInfo info;
    info.device = device;
    info.description = description;
    info.vid = kBoardVid;
    info.pid = kBoardPid;
    info.hwid = usbHwid(kBoardVid, kBoardPid);
    return info;
}
