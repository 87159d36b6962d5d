// The board watcher on its own: the board's state and the current client are plain values, the
// tray and the firmware update are fakes, and the board link runs the board model on the fake
// bus. No hub, no endpoint, no update.
#include "taskparts.h"

#include "bridge/board/boardlink.h"
#include "bridge/board/boardwatcher.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/streamclient.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/wsconnection.h"
#include "serial/fakeport.h"
#include "sim/board/maixpyboard.h"

#include <gtest/gtest.h>

namespace {

const QString kPort = QStringLiteral("COM5");

// Every board start is reported to the firmware update, which waits for one after a write: the
// version the board answered with, or none when it did not answer. By then the board's state
// holds what the start found, and the client has been told of the board's port.
TEST(WatcherParts, EachStartIsReportedToTheUpdateWithWhatItFound) {
    struct Row {
        const char* label;
        bool answers;
        std::optional<ZorviStreamer::Version> version;
        const char* firmware;  // the board's state when the start is reported
    };
    const Row rows[] = {
        {"a board that starts", true, ZorviStreamer::Version{0, 5, 0}, "0.5.0"},
        {"a silent board", false, std::nullopt, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        VirtualClock clock{0};
        MaixPyBoard board;
        FakeSerialBus bus{clock};
        bus.plug(
            PortInfo{kPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
            r.answers ? &board : nullptr);
        BoardLink link{bus, clock};
        BoardState state;
        StreamClient current;
        FakeNotices notices;
        FakeUpdates updates;
        HubTiming timing;
        timing.watchMs = 10;
        Loopback loop{[](QWebSocket* s) { new WsConnection(s); }};
        auto viewer = loop.connect();
        ASSERT_TRUE(viewer);
        current.ws_stream = viewer->serverSide->findChild<WsConnection*>();
        QString firmwareWhenReported;
        updates.onStart = [&] { firmwareWhenReported = state.board_firmware; };

        BoardWatcher watcher({state, current, notices, link, bus, updates, timing});
        watcher.serial_connector();
        ASSERT_TRUE(waitUntil([&] { return !updates.starts.isEmpty(); }, 20000));
        spin(50);
        watcher.cancel();

        ASSERT_EQ(updates.starts.size(), 1);
        EXPECT_EQ(updates.starts[0].port, kPort);
        EXPECT_EQ(notices.notes.value(0), QStringLiteral("Found ZorviCam on Port : ") + kPort);
        EXPECT_EQ(viewer->texts, QStringList{statusmsg::serialPort(kPort)});
        EXPECT_EQ(updates.starts[0].version, r.version);
        EXPECT_EQ(firmwareWhenReported, QString::fromLatin1(r.firmware));
    }
}

}  // namespace
