/*
 * Checks how serial ports are ordered, matched against a search pattern and picked as a board's
 * default, and how board names lead to profiles. The port tests run on made-up PortInfo values
 * from two small builders, one for ports with USB ids and one for ports without, so no hardware is
 * needed. The tables feed each row to one function and print the row's label when it fails.
 */
#include "flasher/job/boards.h"
#include "flasher/job/portchoice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The hwid text is built from the same vid and pid as the numeric fields, so a text search and an
// id comparison see the same adapter.
PortInfo usbPort(const QString& device, quint16 vid, quint16 pid = 0x6010,
                 const QString& description = QString()) {
    PortInfo p;
    p.device = device;
    p.description = description;
    p.vid = vid;
    p.pid = pid;
    p.hwid = usbHwid(vid, pid, QStringLiteral("X1"));
    return p;
}

// With "n/a" as its hwid, such a port can match an id pattern only through its device name or
// description.
PortInfo plainPort(const QString& device, const QString& description = QString()) {
    PortInfo p;
    p.device = device;
    p.description = description;
    p.hwid = QStringLiteral("n/a");
    return p;
}

TEST(PortNameOrder, DigitRunsCompareAsNumbers) {
    QStringList names = {"COM10",        "COM9",   "COM1",  "/dev/ttyUSB10",
                         "/dev/ttyUSB2", "COM010", "COM2a", "COM2"};
    std::sort(names.begin(), names.end(), port_name_less);
    // COM10 and COM010 have equal numbers, so the comparison itself must break the tie: std::sort
    // does not keep the input order of equal elements.
    EXPECT_EQ(names, (QStringList{"/dev/ttyUSB2", "/dev/ttyUSB10", "COM1", "COM2", "COM2a", "COM9",
                                  "COM10", "COM010"}));
    // std::sort needs a strict order, in which no name is less than itself.
    EXPECT_FALSE(port_name_less("COM3", "COM3"));
}

TEST(PortMatch, SearchesDeviceDescriptionAndHwidIgnoringCase) {
    struct Row {
        const char* label;
        PortInfo port;
        QString pattern;
        bool match;
    } rows[] = {
        {"hwid upper", usbPort("/dev/ttyUSB0", 0x1A86, 0x7523), VID_LIST_FOR_AUTO_LOOKUP, true},
        {"description lower", plainPort("/dev/ttyS0", "usb vid 10c4 bridge"),
         VID_LIST_FOR_AUTO_LOOKUP, true},
        {"device name", plainPort("/dev/serial/by-id/usb-0403-if01"), "0403", true},
        {"other vendor", usbPort("/dev/ttyACM0", 0x2341, 0x0043), VID_LIST_FOR_AUTO_LOOKUP, false},
        {"ftdi pattern misses ch340", usbPort("COM4", 0x1A86, 0x7523), "0403", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(port_matches(r.port, r.pattern), r.match) << r.label;
    }
}

TEST(DefaultPort, ChoiceByBoardSearch) {
    // Listed out of number order on purpose: sorted, the FTDI ports are COM9 then COM10, while the
    // first vendor match as listed is COM10.
    const QList<PortInfo> twoFtdi = {usbPort("COM10", 0x0403), plainPort("COM1"),
                                     usbPort("COM9", 0x0403), usbPort("COM3", 0x1A86, 0x7523)};
    struct Row {
        const char* label;
        QList<PortInfo> ports;
        PortSearch search;
        // Empty when no port is chosen, as when a lone CH340 port meets an FTDI search.
        std::optional<QString> expected;
    } rows[] = {
        {"goE takes the second FTDI port by number", twoFtdi, PortSearch::FtdiSecond, "COM10"},
        {"goE with one FTDI port", {usbPort("COM9", 0x0403)}, PortSearch::FtdiSecond, "COM9"},
        {"trainer takes the first", twoFtdi, PortSearch::FtdiFirst, "COM9"},
        {"vendor pattern keeps listing order", twoFtdi, PortSearch::VendorPattern, "COM10"},
        {"vendor pattern skips others",
         {plainPort("COM1"), usbPort("COM7", 0x067B, 0x2303)},
         PortSearch::VendorPattern,
         "COM7"},
        {"no FTDI port", {usbPort("COM3", 0x1A86, 0x7523)}, PortSearch::FtdiSecond, {}},
        {"nothing listed", {}, PortSearch::VendorPattern, {}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(choose_default_port(r.ports, r.search), r.expected) << r.label;
    }
}

TEST(Boards, AliasesAndTable) {
    EXPECT_EQ(boards_choices(), (QStringList{"kd233", "dan", "bit", "bit_mic", "goE", "goD",
                                             "maixduino", "trainer"}));
    for (const QString& name : boards_choices()) {
        const QString canonical = canonical_board(name);
        ASSERT_TRUE(board_profile(canonical).has_value()) << name.toStdString();
        // Comparing the two truths checks both directions: these three names become goE, and no
        // other choice does.
        EXPECT_EQ(canonical == "goE", name == "goE" || name == "maixduino" || name == "bit_mic");
    }
    // Profiles are found by canonical name alone, so an alias must pass through canonical_board
    // first.
    EXPECT_FALSE(board_profile("maixduino").has_value());
    EXPECT_FALSE(board_profile("Maixduino").has_value());
    const BoardProfile goE = *board_profile("goE");
    EXPECT_EQ(goE.mark, "*");
    EXPECT_EQ(goE.ispEntry, BoardReset::IspKd233);
    EXPECT_EQ(goE.reboot, BoardReset::BootMaixgo);
    EXPECT_EQ(goE.portSearch, PortSearch::FtdiSecond);
    EXPECT_EQ(board_profile("goD")->mark, "#");
    EXPECT_EQ(board_profile("trainer")->portSearch, PortSearch::FtdiFirst);
}

}  // namespace
