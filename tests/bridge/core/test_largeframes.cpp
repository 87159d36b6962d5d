// Messages in one frame larger than what a connection may buffer without its turn: taken from
// the socket a piece at a time, byte-exact and in order with the small messages around them,
// refused as Qt refuses them, and a client that stalls in the middle of one cut off so that the
// next gets its turn. The clients here write their frames themselves, as browsers send them
// (one frame per message, masked).
#include "bridgefixture.h"

#include "bridge/server/serverlimits.h"
#include "bridge/server/streamhandler.h"
#include "serial/logline.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QtEndian>

#include <memory>

namespace {

// A masked client frame, final unless told otherwise.
QByteArray clientFrame(int opcode, const QByteArray& payload, bool fin = true) {
    const unsigned char mask[4] = {0x3d, 0xa1, 0x7e, 0x05};
    QByteArray f;
    f += char((fin ? 0x80 : 0) | opcode);
    const qint64 n = payload.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n < 65536) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    QByteArray body = payload;
    for (qint64 i = 0; i < n; ++i) body[int(i)] = char(body[int(i)] ^ mask[i % 4]);
    return f + body;
}

// A WebSocket client on a plain TCP socket: what it sends is exactly what the test builds.
class RawClient {
  public:
    explicit RawClient(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET /stream HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
    }
    // True once the bridge answered 101 and sent its first message (the board's status).
    bool upgraded() {
        return waitUntil([&] {
            got += socket.readAll();
            return got.startsWith("HTTP/1.1 101") && !frames().isEmpty();
        });
    }
    // The frames the bridge sent, as {opcode, payload}.
    QList<QPair<int, QByteArray>> frames() const {
        QList<QPair<int, QByteArray>> out;
        const int start = got.indexOf("\r\n\r\n");
        if (start < 0) return out;
        int p = start + 4;
        while (p + 2 <= got.size()) {
            const int op = got[p] & 0x0F;
            qint64 n = got[p + 1] & 0x7F;
            int at = p + 2;
            if (n == 126) {
                if (at + 2 > got.size()) break;
                n = qFromBigEndian<quint16>(got.constData() + at);
                at += 2;
            } else if (n == 127) {
                if (at + 8 > got.size()) break;
                n = qint64(qFromBigEndian<quint64>(got.constData() + at));
                at += 8;
            }
            if (at + n > got.size()) break;
            out.append({op, got.mid(at, int(n))});
            p = at + int(n);
        }
        return out;
    }
    // The close frame's payload (code and reason) once the bridge sent one.
    QByteArray closeFrame() {
        QByteArray close;
        waitUntil(
            [&] {
                got += socket.readAll();
                for (const auto& f : frames())
                    if (f.first == 8) close = f.second;
                return !close.isEmpty() || socket.state() == QAbstractSocket::UnconnectedState;
            },
            20000);
        return close;
    }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray got;
};

// A file of `size` bytes that shows every misplaced byte.
QByteArray patterned(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((quint32(i) * 2654435761u) >> 13);
    return b;
}

QByteArray padMessage(int size) {
    return "{\"pad\": \"" + QByteArray(size - 11, 'x') + "\"}";
}

class LargeFrames : public BridgeTest {};

}  // namespace

// A small message, a 4 MiB save in one frame and another small message, written at once: the
// file reaches the board link byte for byte (the mask undone across every piece the socket
// delivered) and the three are carried out in the order sent.
TEST_F(LargeFrames, ALargeFrameArrivesWholeAndInOrder) {
    bus.plug(boardPort(QStringLiteral("COM5")), &sink);
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("No welcome message")); }));
    RawClient client(server->port());
    ASSERT_TRUE(client.upgraded());
    const QByteArray file = patterned(3 * 1024 * 1024);
    const QByteArray save =
        R"({"cmd": "save_file", "file_name": "big.bin", "file_data": ")" + file.toBase64() + "\"}";
    ASSERT_GT(save.size(), serverlimits::MAX_SMALL_RECEIVE);
    client.socket.write(clientFrame(1, R"({"cmd": "stop_camera"})") + clientFrame(1, save) +
                        clientFrame(1, R"({"cmd": "ping"})"));
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("Got command :  ping")); }, 30000));
    EXPECT_TRUE(sink.taken().endsWith(QByteArray("big.bin") + QByteArray(3, '\0') + file));
    const int stop = log.indexOf(QStringLiteral("Got command :  stop_camera"));
    const int saved = log.indexOf(QStringLiteral("Got command :  save_file"));
    const int ping = log.indexOf(QStringLiteral("Got command :  ping"));
    EXPECT_TRUE(stop >= 0 && stop < saved && saved < ping) << stop << " " << saved << " " << ping;
    EXPECT_TRUE(waitUntil([&] {
        client.got += client.socket.readAll();
        return client.got.contains("pong");
    }));
    EXPECT_EQ(log.lines().filter(QStringLiteral("ERROR")), QStringList());
}

// A text message that is not UTF-8 is closed with 1007 and Qt's reason, the same bytes whether
// its frame is small (read by Qt) or large (taken by the bridge).
TEST_F(LargeFrames, InvalidUtf8IsClosedAlikeInSmallAndLargeFrames) {
    startBridge();
    QByteArray closes[2];
    const int sizes[2] = {200, 2 * 1024 * 1024};
    for (int k = 0; k < 2; ++k) {
        RawClient client(server->port());
        ASSERT_TRUE(client.upgraded());
        QByteArray text = padMessage(sizes[k]);
        text[sizes[k] / 2] = char(0xC0);  // never valid in UTF-8
        client.socket.write(clientFrame(1, text));
        closes[k] = client.closeFrame();
    }
    const QByteArray expected = QByteArray::fromHex("03ef") + "Invalid UTF-8 code encountered.";
    EXPECT_EQ(closes[0], expected);
    EXPECT_EQ(closes[1], expected);
    EXPECT_EQ(log.lines().filter(QStringLiteral("\"pad\"")), QStringList());
}

// A client that stops in the middle of its large frame has the turn for LARGE_RECEIVE_MS: then
// it is cut off with a line that says why, and the client waiting behind it (held back, the
// bridge holding no more of its message than a connection may without the turn) gets its turn
// and its message arrives whole.
TEST_F(LargeFrames, AClientStalledInALargeFrameLosesItsTurn) {
    startBridge();
    RawClient stalled(server->port());
    ASSERT_TRUE(stalled.upgraded());
    const QByteArray first = clientFrame(1, padMessage(4 * 1024 * 1024));
    stalled.socket.write(first.left(first.size() / 2));
    StreamHandler* stalledHandler = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (StreamHandler* h : StreamHandler::existing())
            if (h->receivesLarge()) stalledHandler = h;
        return stalledHandler != nullptr;
    }));
    RawClient next(server->port());
    ASSERT_TRUE(next.upgraded());
    const int size = 6 * 1024 * 1024;
    next.socket.write(clientFrame(1, padMessage(size)));
    bool waited = false;
    qint64 mostHeldWaiting = 0;
    const bool cut = waitUntil(
        [&] {
            for (StreamHandler* h : StreamHandler::existing())
                if (h->waitsForLarge()) {
                    waited = true;
                    mostHeldWaiting = std::max(mostHeldWaiting, h->receivingBytes());
                }
            return stalled.closed();
        },
        20000);
    ASSERT_TRUE(cut) << "the stalled client kept its turn";
    EXPECT_TRUE(log.has(QStringLiteral("[ZorviServer] ERROR Stream :  a message over %1 bytes "
                                       "took more than %2 ms to arrive; closing")
                            .arg(serverlimits::MAX_SMALL_RECEIVE)
                            .arg(serverlimits::LARGE_RECEIVE_MS)));
    EXPECT_TRUE(waited);
    EXPECT_LE(mostHeldWaiting, serverlimits::MAX_SMALL_RECEIVE + 14);
    const QRegularExpression whole(QStringLiteral(R"(^\{"pad":"x+\.\.\. \(%1 bytes\)$)").arg(size));
    EXPECT_TRUE(waitUntil([&] { return !log.lines().filter(whole).isEmpty(); }, 20000));
    EXPECT_FALSE(next.closed());
}
