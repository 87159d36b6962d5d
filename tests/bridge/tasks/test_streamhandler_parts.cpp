// The stream handler on its own: the board's state and the current client are plain values,
// the firmware update is a fake that records what it is asked, and the clients are real
// WebSocket connections on loopback. No hub, no endpoint, no download, no flash.
#include "taskparts.h"

#include "bridge/board/boardlink.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/streamclient.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/streamhandler.h"
#include "bridge/server/wsconnection.h"
#include "serial/fakeport.h"

#include <gtest/gtest.h>

namespace {

const QString kUpdate =
    QStringLiteral(R"({"cmd": "update_firmware", "url": "http://x.test/a.bin"})");
const QString kCancel = QStringLiteral(R"({"cmd": "cancel_update"})");

class HandlerParts : public ::testing::Test {
  protected:
    // The handler the bridge's end of `c` has.
    static StreamHandler* handlerOf(const LoopClient& c) {
        return c.serverSide->findChild<StreamHandler*>();
    }
    QWebSocket* currentSocket() const {
        return current.ws_stream ? current.ws_stream->socket() : nullptr;
    }

    VirtualClock clock{0};
    FakeSerialBus bus{clock};
    BoardLink link{bus, clock};
    BoardState state;
    StreamClient current;
    FakeUpdates updates;
    Loopback loop{[this](QWebSocket* s) {
        new StreamHandler({state, current, link, updates}, s, QStringLiteral("/stream"));
    }};
};

// A connection's update reports to that connection, even after another client has become the
// current one; the page's origin (or "a local program" without one) names who asks; a cancel
// names the connection it came from, and one that ends nothing is answered there.
TEST_F(HandlerParts, AnUpdateAnswersTheConnectionThatAskedForIt) {
    state.serial_port = QStringLiteral("COM7");
    auto page = loop.connect(QStringLiteral("https://blocks.example"));
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return !page->texts.isEmpty(); }));
    EXPECT_EQ(page->texts.takeFirst(), statusmsg::serialPort(QStringLiteral("COM7")));
    EXPECT_EQ(currentSocket(), page->serverSide);

    page->ws.sendTextMessage(kUpdate);
    ASSERT_TRUE(waitUntil([&] { return updates.commands.size() == 1; }));
    EXPECT_EQ(updates.commands[0].who, QStringLiteral("https://blocks.example"));
    EXPECT_EQ(updates.commands[0].obj.value(QStringLiteral("url")).toString(),
              QStringLiteral("http://x.test/a.bin"));

    state.serial_port.reset();
    auto tool = loop.connect();  // no Origin: not a browser
    ASSERT_TRUE(tool);
    ASSERT_TRUE(waitUntil([&] { return !tool->texts.isEmpty(); }));
    EXPECT_EQ(tool->texts.takeFirst(), statusmsg::serialGone());
    EXPECT_EQ(currentSocket(), tool->serverSide);

    const UpdateListener& listener = updates.commands[0].listener;
    EXPECT_EQ(listener.context, handlerOf(*page));
    listener.progress(QStringLiteral("download"), 5, 10);
    listener.done(QStringLiteral("a.bin"), QStringLiteral("0.5.1"));
    ASSERT_TRUE(waitUntil([&] { return page->texts.size() == 2; }));
    EXPECT_EQ(
        page->texts,
        (QStringList{statusmsg::firmwareProgress(QStringLiteral("download"), 5, 10),
                     statusmsg::firmwareDone(QStringLiteral("a.bin"), QStringLiteral("0.5.1"))}));

    tool->ws.sendTextMessage(kUpdate);
    ASSERT_TRUE(waitUntil([&] { return updates.commands.size() == 2; }));
    EXPECT_EQ(updates.commands[1].who, QStringLiteral("A local program"));

    page->ws.sendTextMessage(kCancel);
    ASSERT_TRUE(waitUntil([&] { return updates.cancels.size() == 1; }));
    updates.commands.removeLast();  // the tool's own update is over: its cancel ends nothing
    tool->ws.sendTextMessage(kCancel);
    ASSERT_TRUE(waitUntil([&] { return !tool->texts.isEmpty(); }));
    EXPECT_EQ(updates.cancels, (QList<const QObject*>{handlerOf(*page), handlerOf(*tool)}));
    EXPECT_EQ(tool->texts, QStringList{statusmsg::firmwareError(QStringLiteral(
                               "no firmware update of this connection is running"))});
    spin(50);
    EXPECT_EQ(page->texts.size(), 2);  // its cancel ended its update: nothing more to say
}

// The current client: a ping's answer goes to it whoever asked, the camera flag is the board's
// state, and only the current connection's own end clears it.
TEST_F(HandlerParts, OnlyTheCurrentClientsOwnEndClearsIt) {
    auto first = loop.connect();
    auto second = loop.connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(waitUntil([&] { return first->texts.size() == 1 && second->texts.size() == 1; }));
    EXPECT_EQ(currentSocket(), second->serverSide);

    first->ws.sendTextMessage(QStringLiteral(R"({"cmd": "ping"})"));
    first->ws.sendTextMessage(QStringLiteral(R"({"cmd": "start_camera"})"));
    ASSERT_TRUE(waitUntil([&] { return second->texts.size() == 2 && state.camera; }));
    EXPECT_EQ(second->texts.last(), statusmsg::pong());
    EXPECT_EQ(first->texts.size(), 1);

    first->ws.close();
    ASSERT_TRUE(waitUntil([&] { return first->ws.state() == QAbstractSocket::UnconnectedState; }));
    spin(50);
    EXPECT_EQ(currentSocket(), second->serverSide);
    second->ws.close();
    EXPECT_TRUE(waitUntil([&] { return current.ws_stream == nullptr; }));
    EXPECT_TRUE(state.camera);  // the flag outlives the connection that set it
}

}  // namespace
