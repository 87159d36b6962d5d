#include "bridgefixture.h"

#include "bridge/hubconstants.h"

#include <QElapsedTimer>
#include <QTcpSocket>

namespace {

const QByteArray kFrameSizeCommand = QByteArray::fromHex("30810c000000");
const QString kStart = QStringLiteral(R"({"cmd": "start_camera"})");
const QString kStop = QStringLiteral(R"({"cmd": "stop_camera"})");
constexpr int kQvgaMessage = 2 + 320 * 240 * 4;

int captureRequests(const FakeSerialBus& bus, const QString& port) {
    return bus.written(port).count(kFrameSizeCommand);
}

class Relay : public BridgeTest {
  protected:
    void connectBoard() {
        bus.plug(boardPort(QStringLiteral("COM5")), &board);
        ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
        ASSERT_TRUE(waitUntil([&] { return board.cameraRunning(); }));
    }
};

// A WebSocket client that reads its handshake and then nothing more: its socket buffer fills
// and TCP stops the bridge's sends, as with a browser tab that has stalled.
class StalledClient {
  public:
    bool open(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
            return false;
        socket.write(
            "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        if (!waitUntil([&] {
                head += socket.readAll();
                return head.contains("\r\n\r\n");
            }))
            return false;
        socket.setReadBufferSize(4096);
        return head.startsWith("HTTP/1.1 101");
    }
    // Sends one masked text frame (clients must mask).
    void sendText(const QByteArray& text) {
        const QByteArray mask = QByteArray::fromHex("a1b2c3d4");
        QByteArray frame;
        frame.append(char(0x81)).append(char(0x80 | text.size()));
        frame.append(mask);
        for (int i = 0; i < text.size(); ++i) frame.append(char(text[i] ^ mask[i % 4]));
        socket.write(frame);
    }
    QTcpSocket socket;
};

}  // namespace

TEST_F(Relay, NothingIsAskedOfTheBoardWhileAConditionFails) {
    struct Row {
        const char* label;
        bool board, client, camera;
    };
    const Row rows[] = {
        {"no client", true, false, true},
        {"camera off", true, true, false},
        {"no board", false, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        startBridge();
        if (r.board) connectBoard();
        auto client = connectClient();
        if (r.camera) client->send(kStart);
        ASSERT_TRUE(waitUntil([&] { return hub->camera == r.camera; }));
        if (!r.client) {
            client->ws.close();
            ASSERT_TRUE(waitUntil([&] { return hub->ws_stream == nullptr; }));
        }
        spin(400);  // many relay passes
        EXPECT_EQ(hub->streamer_task->captures(), 0);
        EXPECT_EQ(captureRequests(bus, QStringLiteral("COM5")), 0);
        EXPECT_EQ(client->frames, 0);
        server.reset();
        hub.reset();
        if (r.board) bus.unplug(QStringLiteral("COM5"));
        bus.clearEvents(QStringLiteral("COM5"));
    }
}

TEST_F(Relay, FramesFlowAfterStartCameraAsAbcdAndRgba) {
    startBridge(HubTiming{});  // the bridge's own waits: one idle pass a second
    connectBoard();
    auto client = connectClient();
    spin(1100);  // the relay is in its idle wait
    QElapsedTimer t;
    t.start();
    client->send(kStart);
    ASSERT_TRUE(waitUntil([&] { return client->frames >= 1; }, 3000));
    EXPECT_LT(t.elapsed(), 2000);  // within about a second, loosely
    ASSERT_EQ(client->lastFrame.size(), kQvgaMessage);
    EXPECT_EQ(client->lastFrame.left(2), QByteArray::fromHex("abcd"));
    for (int i = 2 + 3; i < client->lastFrame.size(); i += 4)
        ASSERT_EQ(quint8(client->lastFrame[i]), 0xFF) << "alpha at " << i;
    EXPECT_TRUE(client->texts.isEmpty());
}

TEST_F(Relay, StartCameraBeforeABoardStreamsOnceItConnects) {
    startBridge();
    auto client = connectClient();
    client->send(kStart);
    spin(200);
    EXPECT_EQ(client->frames, 0);
    connectBoard();
    EXPECT_TRUE(waitUntil([&] { return client->frames >= 3; }));
    EXPECT_EQ(client->texts.first(),
              QStringLiteral(R"({"topic": "serial/status", "msg": "COM5"})"));
}

TEST_F(Relay, StopCameraEndsTheCaptures) {
    startBridge();
    connectBoard();
    auto client = connectClient();
    client->send(kStart);
    ASSERT_TRUE(waitUntil([&] { return client->frames >= 2; }));
    client->send(kStop);
    ASSERT_TRUE(waitUntil([&] { return !hub->camera; }));
    ASSERT_TRUE(waitUntil([&] { return hub->streamer->pendingJobs() == 0; }));
    const int requests = captureRequests(bus, QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return client->frames == hub->streamer_task->framesSent(); }));
    const int frames = client->frames;
    spin(300);
    EXPECT_EQ(captureRequests(bus, QStringLiteral("COM5")), requests);
    EXPECT_EQ(client->frames, frames);
}

TEST_F(Relay, ANewCurrentClientTakesOverTheFrames) {
    startBridge();
    connectBoard();
    auto first = connectClient();
    first->send(kStart);
    ASSERT_TRUE(waitUntil([&] { return first->frames >= 2; }));
    auto second = connectClient();
    ASSERT_TRUE(waitUntil([&] { return second->frames >= 3; }));
    // Frames already under way when the second client came may still arrive; after that the
    // first client gets nothing more.
    const int firstAfterSwitch = first->frames;
    spin(300);
    EXPECT_EQ(first->frames, firstAfterSwitch);
    EXPECT_GE(second->frames, 5);
}

// With no script filling the frame buffer nothing is sent, and the endpoint and the watcher
// still answer.
TEST_F(Relay, NoFramesWithoutAScriptAndTheBridgeStaysResponsive) {
    startBridge();
    connectBoard();
    auto client = connectClient();
    client->send(QStringLiteral(R"({"cmd": "run", "code": "x = 1"})"));
    ASSERT_TRUE(waitUntil([&] { return !board.cameraRunning() && board.lastScript() == "x = 1"; }));
    client->send(kStart);
    spin(300);
    EXPECT_GT(captureRequests(bus, QStringLiteral("COM5")), 3);  // the relay keeps asking
    EXPECT_EQ(client->frames, 0);

    client->send(QStringLiteral(R"({"cmd": "ping"})"));
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() == 1; }));
    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() == 2; }));
    EXPECT_EQ(client->texts.last(), QStringLiteral(R"({"topic": "serial/status", "msg": false})"));
}

// A client that never reads: the relay stops capturing once the connection holds a frame it
// cannot pass on, so the bridge holds at most one frame beyond the bound.
TEST_F(Relay, AClientThatNeverReadsDoesNotGrowTheBridgesMemory) {
    startBridge();
    connectBoard();
    StalledClient client;
    ASSERT_TRUE(client.open(server->port()));
    ASSERT_TRUE(waitUntil([&] { return hub->ws_stream != nullptr; }));
    client.sendText(kStart.toUtf8());
    ASSERT_TRUE(waitUntil([&] { return hub->streamer_task->framesSent() >= 1; }));
    // Wait until the operating system's buffers are full and sending has stopped.
    int sent = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            const int now = hub->streamer_task->framesSent();
            const bool still = now == sent;
            sent = now;
            if (!still) spin(300);
            return still;
        },
        20000));
    const int captures = hub->streamer_task->captures();
    spin(500);
    EXPECT_EQ(hub->streamer_task->framesSent(), sent);
    EXPECT_EQ(hub->streamer_task->captures(), captures);
    ASSERT_TRUE(hub->ws_stream);
    EXPECT_GT(hub->ws_stream->pendingBytes(), hub->timing().sendBound);
    EXPECT_LE(hub->ws_stream->pendingBytes(), hub->timing().sendBound + kQvgaMessage);
}

// A capture that fails (the frame-size reply comes back short) costs the error pause, and the
// relay carries on after it.
TEST_F(Relay, AFailedCaptureCostsThePauseAndTheRelayGoesOn) {
    MaixPyBoard::Options o;
    o.shortReplyOpcode = 0x81;
    o.shortReplyBytes = 5;
    faulty = std::make_unique<MaixPyBoard>(o);
    HubTiming timing = fastTiming();
    timing.errorMs = 250;
    timing.noFrameMs = 1;
    startBridge(timing);
    bus.plug(boardPort(QStringLiteral("COM5")), faulty.get());
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), *faulty));
    auto client = connectClient();
    client->send(kStart);
    ASSERT_TRUE(waitUntil([&] { return hub->streamer_task->captures() >= 1; }));
    QElapsedTimer t;
    t.start();
    const int before = hub->streamer_task->captures();
    ASSERT_TRUE(waitUntil([&] { return hub->streamer_task->captures() >= before + 3; }, 5000));
    // Three more captures span at least two whole pauses of 250 ms (without the pause they
    // would take a few milliseconds).
    EXPECT_GE(t.elapsed(), 2 * 250);
    EXPECT_EQ(client->frames, 0);
    EXPECT_FALSE(client->isClosed());
}
