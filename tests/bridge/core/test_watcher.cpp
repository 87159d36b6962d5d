#include "bridgefixture.h"

#include "bridge/board/boardwatcher.h"
#include "bridge/hubconstants.h"
#include "serial/portaccess.h"

namespace {

const QString kFound = QStringLiteral("Found ZorviCam on Port : ");
const QString kGone = QStringLiteral("ZorviCam Disconnected");
const QString kFalse = QStringLiteral(R"({"topic": "serial/status", "msg": false})");

// The two spaces before the port name are part of the logged line.
QString selected(const QString& port) {
    return QStringLiteral("[ZorviServer] >SerialConnector< selected comport :  ") + port;
}
// The name is inserted without escaping, which is enough for names such as COM5 but not for one
// with quotes or backslashes.
QString status(const QString& port) {
    return QStringLiteral(R"({"topic": "serial/status", "msg": "%1"})").arg(port);
}
// Counts attempts, whether they succeeded or not: each comparison adds 0 or 1, so five refused
// opens give 5.
int opens(const FakeSerialBus& bus, const QString& port) {
    int n = 0;
    for (const FakeLineEvent& e : bus.events(port))
        n += e.kind == FakeLineEvent::Open || e.kind == FakeLineEvent::OpenFailed;
    return n;
}

class Watcher : public BridgeTest {};

}  // namespace

TEST_F(Watcher, BoardPresentAtStartIsConnectedInTheFirstPass) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    EXPECT_TRUE(board.ideMode());
    // The order matters as well: both tasks log their start before the port is selected.
    EXPECT_EQ(log.lines().mid(0, 3),
              (QStringList{QStringLiteral("[ZorviServer] >SerialConnector< start"),
                           QStringLiteral("[ZorviServer] >SerialStreamer< start"),
                           selected(QStringLiteral("COM5"))}));
    EXPECT_EQ(notes, (QStringList{hubconst::RUNNING_TEXT, kFound + "COM5"}));
    // The script is sent after the link is up, as one job with the start.
    EXPECT_GT(log.indexOf(QStringLiteral("[ZorviStreamer] ZorviStreamer ready")), 0);
}

TEST_F(Watcher, UnplugAndReplugOnAnotherName) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();

    bus.unplug(QStringLiteral("COM5"));
    // The client joined when the board was already up, so a count of exactly 1 also shows that it
    // was sent nothing before the "false".
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() == 1; }));
    EXPECT_EQ(client->texts.last(), kFalse);
    EXPECT_FALSE(hub->serial_port.has_value());
    const int missing = log.indexOf(QStringLiteral("Disconnect Serial Port"));
    ASSERT_GE(missing, 0);
    // The two lines must directly follow each other, with nothing logged in between.
    EXPECT_EQ(log.lines().at(missing + 1),
              QStringLiteral("[ZorviServer] >SerialConnector< disconnect"));
    EXPECT_EQ(notes.last(), kGone);

    // The same board under a new name; the client must get one more message, the second, now
    // naming COM7.
    bus.plug(boardPort(QStringLiteral("COM7")), &board);
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() == 2; }));
    EXPECT_EQ(client->texts.last(), status(QStringLiteral("COM7")));
    EXPECT_EQ(hub->serial_port, QStringLiteral("COM7"));
    EXPECT_EQ(notes.last(), kFound + "COM7");
    EXPECT_TRUE(log.has(selected(QStringLiteral("COM7"))));
}

TEST_F(Watcher, OtherIdentitiesAreNeverConnected) {
    MaixPyBoard& other = board2;
    bus.plug(PortInfo{QStringLiteral("COM3"), QStringLiteral("FTDI"), usbHwid(0x0403, 0x6001),
                      0x0403, 0x6001},
             &other);
    bus.plug(PortInfo{QStringLiteral("COM4"), QStringLiteral("CH340 other product"),
                      usbHwid(0x1A86, 0x5523), 0x1A86, 0x5523},
             &other);
    // A port without USB identity: vendor and product are 0 and the hardware id is "n/a".
    bus.plug(
        PortInfo{QStringLiteral("COM1"), QStringLiteral("built-in"), QStringLiteral("n/a"), 0, 0},
        &other);
    startBridge();
    // There is no event to wait for when nothing should happen, so the passes are simply given
    // time.
    spin(400);  // several passes
    EXPECT_FALSE(hub->serial_port.has_value());
    for (const char* port : {"COM1", "COM3", "COM4"}) EXPECT_EQ(opens(bus, port), 0) << port;
    EXPECT_EQ(notes, QStringList{hubconst::RUNNING_TEXT});
    hub->cancel_tasks();
}

TEST_F(Watcher, SeveralBoardsTheFirstListedIsTaken) {
    bus.plug(boardPort(QStringLiteral("COM8")), &board);
    // COM2 would come first if names were sorted; it is plugged second and must stay unopened, so
    // the order of listing decides.
    bus.plug(boardPort(QStringLiteral("COM2")), &board2);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM8"), board));
    spin(200);
    EXPECT_EQ(opens(bus, QStringLiteral("COM2")), 0);
    EXPECT_EQ(notes, (QStringList{hubconst::RUNNING_TEXT, kFound + "COM8"}));
    hub->cancel_tasks();
}

// The port is held by another program: the link gives up after its five opens, the board
// counts as connected without a status message, and nothing more happens until it goes.
TEST_F(Watcher, PortHeldByAnotherProgram) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    // 1000 refusals are far more than the five opens, so no attempt can succeed during the test.
    bus.failOpens(QStringLiteral("COM5"), 1000);
    startBridge();
    auto client = connectClient();
    // The number in the line counts down, so "retry = 0" marks the last attempt. Counting the
    // opens before it appears could give fewer than five.
    ASSERT_TRUE(waitUntil(
        [&] { return log.has(QStringLiteral("[ZorviStreamer] cannot open port , retry = 0")); }));
    spin(300);  // several more passes
    EXPECT_EQ(opens(bus, QStringLiteral("COM5")), 5);
    // The port stays recorded although it never opened. That keeps later passes from trying it
    // again, and it is why the unplug below is still reported to the client.
    EXPECT_EQ(hub->serial_port, QStringLiteral("COM5"));
    EXPECT_EQ(notes.last(), kFound + "COM5");
    EXPECT_TRUE(client->texts.isEmpty());

    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return !client->texts.isEmpty(); }));
    EXPECT_EQ(client->texts, QStringList{kFalse});
    EXPECT_EQ(notes.last(), kGone);
    EXPECT_TRUE(log.has(QStringLiteral("Disconnect Serial Port")));
}

// The port's device is not open to this user: every open attempt's log line and one
// notification say how to get access; a port held by another program (above) gets neither.
TEST_F(Watcher, PortNotOpenToThisUserGetsAdvice) {
    // Where the platform has no advice to give, the third notification would never come, so the
    // test is skipped.
    if (portAccessHint().isEmpty()) GTEST_SKIP() << "no advice on access on this platform";
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    bus.denyAccess(QStringLiteral("COM5"), 1000);
    startBridge();
    ASSERT_TRUE(waitUntil(
        [&] { return log.has(QStringLiteral("[ZorviStreamer] cannot open port , retry = 0")); }));
    // Awaited separately from the log line, since the two need not arrive together. After the
    // extra passes the size is checked again, which would reveal a second advice.
    ASSERT_TRUE(waitUntil([&] { return notes.size() == 3; }));
    spin(300);
    EXPECT_EQ(opens(bus, QStringLiteral("COM5")), 5);
    EXPECT_EQ(notes.mid(0, 2), (QStringList{hubconst::RUNNING_TEXT, kFound + "COM5"}));
    ASSERT_EQ(notes.size(), 3) << "one notification for the five refused opens";
    const QString advice = notes.last();
    EXPECT_TRUE(
        advice.startsWith(QStringLiteral("Cannot open COM5: permission denied. To fix it, ")))
        << advice.toStdString();
    for (const char* word : {"udev rule", "zorvicam package", "'dialout' group"})
        EXPECT_TRUE(advice.contains(QLatin1String(word))) << word;

    const QString opening = QStringLiteral("--- ERROR opening port: could not open port COM5: ");
    QStringList errors;
    for (const QString& line : log.lines())
        if (line.startsWith(opening)) errors << line;
    // One line for each of the five opens; the ASSERT also guards the calls to first() below
    // against an empty list.
    ASSERT_EQ(errors.size(), 5);
    EXPECT_TRUE(
        errors.first().contains(QLatin1String("Permission denied (install the zorvicam "
                                              "package")))
        << errors.first().toStdString();
    EXPECT_TRUE(errors.first().contains(QLatin1String("usermod -aG dialout")));
}

// A start that fails part way (a short status reply): no script, no status message, the board
// counts as connected until its port goes.
TEST_F(Watcher, StartFailingMidWay) {
    MaixPyBoard::Options o;
    o.shortReplyOpcode = 0x8D;
    o.shortReplyBytes = 2;
    faulty = std::make_unique<MaixPyBoard>(o);
    // The bus gets a plain pointer and the fixture keeps ownership, so the board has to live on
    // while it is plugged in.
    bus.plug(boardPort(QStringLiteral("COM5")), faulty.get());
    startBridge();
    auto client = connectClient();
    ASSERT_TRUE(waitUntil([&] { return hub->serial_port.has_value(); }));
    // Time for a late script or status message to show up, and for further passes that might
    // select the port again.
    spin(400);
    EXPECT_NE(faulty->lastScript(), hubconst::script_test);
    EXPECT_TRUE(client->texts.isEmpty());
    EXPECT_EQ(hub->serial_port, QStringLiteral("COM5"));
    // Exactly one selection: the failed start is not repeated while the port stays plugged in.
    EXPECT_EQ(log.count(selected(QStringLiteral("COM5"))), 1);

    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return !client->texts.isEmpty(); }));
    EXPECT_EQ(client->texts, QStringList{kFalse});
}

TEST_F(Watcher, CancelClearsThePortAndLogsTheEnd) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    // Drops the opening and the start of the board, so that any event seen at the end was caused
    // by the cancel.
    bus.clearEvents(QStringLiteral("COM5"));
    hub->cancel_tasks();
    EXPECT_FALSE(hub->serial_port.has_value());
    // The last two lines, in this order: the connector ends before the streamer, and nothing is
    // logged after them.
    EXPECT_EQ(log.lines().mid(log.lines().size() - 2),
              (QStringList{QStringLiteral("[ZorviServer] >SerialConnector< end"),
                           QStringLiteral("[ZorviServer] >SerialStreamer< end")}));
    spin(200);
    // The link is not stopped: no reset command, the port stays open.
    EXPECT_TRUE(bus.events(QStringLiteral("COM5")).isEmpty());
}

// Where a missing adapter needs advice (Windows, whose fresh installs may lack the CH340's
// driver), the tooltip carries it while no board adapter is listed and drops it once one is;
// a tooltip the watcher did not set is left alone. Elsewhere the tooltip never changes.
TEST_F(Watcher, TooltipSaysWhereToLookWhileNoAdapterIsListed) {
    const QString& hint = BoardWatcher::no_adapter_hint();
#ifdef _WIN32
    EXPECT_EQ(hint, QStringLiteral("No board found. Device Manager \u2192 Ports (COM & LPT) "
                                   "\u2192 USB-SERIAL CH340 (COMn)"));
#else
    EXPECT_TRUE(hint.isEmpty());
#endif
    const QString plain = hubconst::RUNNING_TEXT;
    const QString hinted = hint.isEmpty() ? plain : plain + QLatin1Char('\n') + hint;
    PortInfo other = boardPort(QStringLiteral("COM3"));
    other.vid = 0x0403;  // an FTDI adapter: not the board
    bus.plug(other, &sink);
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return hub->_tray->toolTip() == hinted; }));
    // Windows' tooltips hold 127 characters.
    EXPECT_LE(hinted.size(), 127);

    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    EXPECT_EQ(hub->_tray->toolTip(), plain);
    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return hub->_tray->toolTip() == hinted; }));

    hub->_tray->setToolTip(QStringLiteral("Updating the board's firmware..."));
    spin(100);
    EXPECT_EQ(hub->_tray->toolTip(), QStringLiteral("Updating the board's firmware..."));
}
