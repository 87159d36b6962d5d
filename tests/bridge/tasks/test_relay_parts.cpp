// The frame relay on its own: the board's state and the current client are plain values the
// test sets, the board link runs the board model on the fake bus, and the clients are real
// WebSocket connections on loopback. No hub, no endpoint, no watcher.
#include "taskparts.h"

#include "bridge/board/boardlink.h"
#include "bridge/board/framerelay.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/streamclient.h"
#include "bridge/hubconstants.h"
#include "bridge/server/wsconnection.h"
#include "serial/fakeport.h"
#include "sim/board/maixpyboard.h"
#include "tests/bridge/core/linkblocker.h"

#include <gtest/gtest.h>

namespace {

const QString kPort = QStringLiteral("COM5");
const QByteArray kFrameSizeCommand = QByteArray::fromHex("30810c000000");
constexpr int kQvgaMessage = 2 + 320 * 240 * 4;

class RelayParts : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.plug(
            PortInfo{kPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
            &board);
        // The start the watcher would run, so that the link has a board with its camera on.
        bool started = false;
        QObject context;
        link.post(
            &context,
            [](ZorviStreamer& s) {
                s.start(kPort);
                s.exec_script(hubconst::script_test);
            },
            [&] { started = true; }, {});
        ASSERT_TRUE(waitUntil([&] { return started && board.cameraRunning(); }));
        timing.idleMs = 5;
        timing.frameWaitMs = 5;
        state.serial_port = kPort;
        state.camera = true;
    }

    // A client whose bridge end has the sending side the relay uses.
    std::unique_ptr<LoopClient> client() {
        auto c = loop.connect();
        EXPECT_TRUE(c);
        if (c) connections[c.get()] = new WsConnection(c->serverSide);
        return c;
    }
    int captureRequests() const { return bus.written(kPort).count(kFrameSizeCommand); }

    VirtualClock clock{0};
    MaixPyBoard board;
    FakeSerialBus bus{clock};
    BoardLink link{bus, clock};
    BoardState state;
    StreamClient current;
    HubTiming timing;
    Loopback loop{[](QWebSocket*) {}};
    QHash<LoopClient*, WsConnection*> connections;
};

// A frame goes to whoever is the current client when the board's answer comes back, not to the
// one that was current when the capture began; and no second capture starts while one runs.
TEST_F(RelayParts, TheFrameGoesToTheClientCurrentWhenItArrives) {
    auto first = client();
    auto second = client();
    ASSERT_TRUE(first && second);
    current.ws_stream = connections[first.get()];

    LinkBlocker blocker(link);  // the capture waits behind it, as behind a long transfer
    FrameRelay relay({state, current, link, timing});
    relay.serial_streamer();
    ASSERT_TRUE(waitUntil([&] { return relay.captures() == 1; }));
    current.ws_stream = connections[second.get()];
    spin(50);
    EXPECT_EQ(relay.captures(), 1);

    blocker.release();
    ASSERT_TRUE(waitUntil([&] { return !second->frames.isEmpty(); }));
    relay.cancel();
    spin(50);
    EXPECT_TRUE(first->frames.isEmpty());
    EXPECT_EQ(second->frames.first().size(), kQvgaMessage);
    EXPECT_TRUE(second->frames.first().startsWith("\xAB\xCD"));
}

// Each pass looks at the state as it is now: while one condition fails the board is asked for
// nothing, and once it holds again frames flow without anything else happening.
TEST_F(RelayParts, NoCaptureWhileAConditionFailsAndFramesOnceItHolds) {
    auto viewer = client();
    ASSERT_TRUE(viewer);
    WsConnection* connection = connections[viewer.get()];
    struct Row {
        const char* label;
        std::function<void()> fail, hold;
    };
    const Row rows[] = {
        {"no client", [&] { current.ws_stream = nullptr; },
         [&] { current.ws_stream = connection; }},
        {"no board", [&] { state.serial_port.reset(); }, [&] { state.serial_port = kPort; }},
        {"camera off", [&] { state.camera = false; }, [&] { state.camera = true; }},
        {"a firmware update holds the port", [&] { state.updating_firmware = true; },
         [&] { state.updating_firmware = false; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        current.ws_stream = connection;
        r.fail();
        viewer->frames.clear();
        const int before = captureRequests();
        FrameRelay relay({state, current, link, timing});
        relay.serial_streamer();
        spin(100);  // some twenty idle passes
        EXPECT_EQ(relay.captures(), 0);
        EXPECT_EQ(captureRequests(), before);
        r.hold();
        EXPECT_TRUE(waitUntil([&] { return !viewer->frames.isEmpty(); }));
        relay.cancel();
        ASSERT_TRUE(waitUntil([&] { return link.pendingJobs() == 0; }));
    }
}

}  // namespace
