// The endpoint's connections taken as a whole: the cap with its choice of whom to close, the
// byte budget all queues share, the jobs of a client that has left, and a listener that runs
// out of descriptors.
#include "bridgefixture.h"
#include "linkblocker.h"

#include "bridge/server/serverlimits.h"
#include "bridge/server/streamhandler.h"
#include "serial/logline.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#ifndef _WIN32  // descriptor limits: Linux only
#include <sys/resource.h>
#endif

namespace {

QByteArray handshake(quint16 port) {
    return "GET /stream HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// What came back on `s` until it closed or a whole head arrived.
QByteArray replyHead(QTcpSocket& s) {
    QByteArray got;
    waitUntil([&] {
        got += s.readAll();
        return got.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
    });
    return got;
}

QString evictedLine(int cap) {
    return QStringLiteral(
               "[ZorviServer] ERROR Stream :  %1 connections are open; closing this one, idle the "
               "longest, to make room for a new one")
        .arg(cap);
}

class Connections : public BridgeTest {};

}  // namespace

// At the cap a newcomer is served by closing the connection idle the longest: never the
// current stream client, and a client that has just sent something is kept over one that has
// not. Requests that never finish their head count as idle since they arrived.
TEST_F(Connections, ANewClientIsServedByClosingTheOneIdleTheLongest) {
    startBridge();
    server->setMaxConnections(4);
    auto a = connectClient();
    auto b = connectClient();
    auto c = connectClient();
    auto d = connectClient();  // the current stream client
    a->send(QStringLiteral(R"({"cmd": "stop_camera"})"));
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("Got command :  stop_camera")); }));

    auto e = connectClient();
    EXPECT_TRUE(waitUntil([&] { return b->isClosed(); }));
    EXPECT_TRUE(log.has(evictedLine(4)));
    spin(50);
    EXPECT_FALSE(a->isClosed());
    EXPECT_FALSE(c->isClosed());
    EXPECT_FALSE(d->isClosed());
    EXPECT_EQ(hub->ws_stream->socket()->peerPort(), e->ws.localPort());
    EXPECT_LE(server->openConnections(), 4);

    // A request that never completes its head is idle since it came, however many bytes it
    // trickles in: once the others have spoken since, it is the one to go.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, server->port());
    slow.write("GET /stream HTTP/1.1\r\n");
    ASSERT_TRUE(waitUntil([&] { return server->pendingRequests() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return c->isClosed(); }));  // made room for slow
    a->send(QStringLiteral(R"({"cmd": "stop_camera"})"));
    d->send(QStringLiteral(R"({"cmd": "stop_camera"})"));
    ASSERT_TRUE(
        waitUntil([&] { return log.count(QStringLiteral("Got command :  stop_camera")) == 3; }));
    slow.write("Host: localhost\r\n");
    spin(50);
    auto f = connectClient();
    EXPECT_TRUE(waitUntil([&] { return slow.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(log.has(QStringLiteral(
        "[ZorviServer] 4 connections are open: closed the request idle the longest to make room")));
    EXPECT_FALSE(a->isClosed());
    EXPECT_FALSE(d->isClosed());
    EXPECT_FALSE(e->isClosed());
    EXPECT_LE(server->openConnections(), 4);
}

// With nothing that may be closed (a cap of one, held by the current stream client), a
// newcomer is refused with 503 before any upgrade, and the client keeps its connection.
TEST_F(Connections, WithNothingToCloseANewcomerGets503) {
    startBridge();
    server->setMaxConnections(1);
    auto only = connectClient();
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, server->port());
    late.write(handshake(server->port()));
    const QByteArray head = replyHead(late);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << head.constData();
    EXPECT_TRUE(log.has(QStringLiteral(
        "[ZorviServer] refused a connection: 1 connections are open and none can be closed")));
    spin(50);
    EXPECT_FALSE(only->isClosed());
    EXPECT_EQ(log.count(QStringLiteral("got connection stream")), 1);
}

// All connections' waiting messages share one budget: when together they hold more, the
// connection holding the most is closed (superseded ones before the current stream client),
// however little each holds under its own bound.
TEST_F(Connections, WaitingMessagesShareOneBudget) {
    startBridge();
    LinkBlocker blocker(*hub->streamer);
    // Six of these fill the budget.
    const qint64 sixth = serverlimits::MAX_TOTAL_QUEUED_BYTES / 6;
    const QString pad(int(sixth - 100), QLatin1Char('x'));
    auto queue = [&](TestClient& c, int pads) {
        c.send(QStringLiteral(R"({"cmd": "run", "code": "x = 1"})"));
        for (int i = 0; i < pads; ++i) c.send(QStringLiteral(R"({"pad": "%1"})").arg(pad));
    };
    auto a = connectClient();
    auto b = connectClient();
    auto c = connectClient();  // the current stream client
    queue(*a, 3);
    ASSERT_TRUE(waitUntil([&] { return StreamHandler::totalQueued() > 3 * pad.size(); }, 20000));
    queue(*b, 2);
    ASSERT_TRUE(waitUntil([&] { return StreamHandler::totalQueued() > 5 * pad.size(); }, 20000));
    EXPECT_FALSE(a->isClosed());
    qint64 most = 0;
    queue(*c, 2);
    ASSERT_TRUE(waitUntil(
        [&] {
            most = std::max(most, StreamHandler::totalQueued());
            return a->isClosed();
        },
        20000));
    const QStringList budgetLines = log.lines().filter(QRegularExpression(
        QStringLiteral(
            R"(^\[ZorviServer\] ERROR Stream :  all connections together hold more than %1 bytes of )"
            R"(waiting messages; closing the one that holds the most \(\d+\)$)")
            .arg(serverlimits::MAX_TOTAL_QUEUED_BYTES)));
    ASSERT_EQ(budgetLines.size(), 1);
    // a held three of the messages, more than b or c.
    EXPECT_GT(budgetLines[0].section(QLatin1Char('('), -1).chopped(1).toLongLong(), 3 * pad.size());
    ASSERT_TRUE(waitUntil([&] { return StreamHandler::totalQueued() >= 4 * pad.size(); }, 20000));
    EXPECT_LE(most, serverlimits::MAX_TOTAL_QUEUED_BYTES);
    EXPECT_FALSE(b->isClosed());
    EXPECT_FALSE(c->isClosed());
    // Without a board the waiting "run"s fail once the link is free, and every connection goes.
    blocker.release();
    EXPECT_TRUE(
        waitUntil([] { return StreamHandler::live() == 0 && StreamHandler::totalQueued() == 0; }));
}

// A client that leaves takes its waiting commands along: its job that has not started yet is
// dropped and its queued messages are never carried out, so the next client's job is next.
TEST_F(Connections, ADepartedClientsJobsAreDropped) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    const int before = StreamHandler::live();
    auto leaving = connectClient();
    {
        LinkBlocker blocker(*hub->streamer);
        leaving->send(QStringLiteral(R"({"cmd": "run", "code": "left = 1"})"));
        leaving->send(QStringLiteral(R"({"cmd": "run", "code": "left = 2"})"));
        ASSERT_TRUE(waitUntil([&] { return hub->streamer->pendingJobs() == 2; }));
        leaving->ws.close();
        ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("disconnected")); }));
        // Only the job on the line is left.
        EXPECT_TRUE(waitUntil([&] { return hub->streamer->pendingJobs() == 1; }));
        auto next = connectClient();
        next->send(QStringLiteral(R"({"cmd": "run", "code": "next = 1"})"));
        ASSERT_TRUE(waitUntil([&] { return hub->streamer->pendingJobs() == 2; }));
        blocker.release();
        ASSERT_TRUE(waitUntil([&] { return hub->streamer->pendingJobs() == 0; }));
    }
    EXPECT_EQ(board.lastScript(), QStringLiteral("next = 1"));
    const QByteArray wire = bus.written(QStringLiteral("COM5"));
    EXPECT_FALSE(wire.contains("left = ")) << "a departed client's script reached the board";
    EXPECT_EQ(log.count(QStringLiteral("Got command :  run")), 2);
    EXPECT_TRUE(waitUntil([&] { return StreamHandler::live() == before; }));
}

#ifndef _WIN32  // a descriptor limit (setrlimit) and /proc: Linux only
// Out of descriptors, the listener rests and says so once; once descriptors are free again it
// serves new connections. The clients are in a process of their own, so only the bridge's
// side of each connection uses a descriptor here.
TEST_F(Connections, RunningOutOfDescriptorsPausesTheListener) {
    startBridge();
    QProcess holder;
    holder.start(
        QStringLiteral(ZC_PYTHON),
        {QStringLiteral("-c"), QStringLiteral("import socket, sys\n"
                                              "sys.stdin.readline()\n"
                                              "held = [socket.create_connection(('127.0.0.1', %1)) "
                                              "for _ in range(30)]\n"
                                              "print('held', flush=True)\n"
                                              "sys.stdin.readline()\n")
                                   .arg(server->port())});
    ASSERT_TRUE(holder.waitForStarted());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // What earlier tests left to be deleted goes first, so the count below is what stays open.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    spin(100);
    const int open = int(QDir(QStringLiteral("/proc/self/fd"))
                             .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                             .size());
    rlimit tight = old;
    tight.rlim_cur = rlim_t(open + 6);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto troubleLines = [&] {
        int n = 0;
        for (const QString& l : log.lines())
            if (l.startsWith(QStringLiteral("[ZorviServer] cannot accept connections ("))) ++n;
        return n;
    };
    holder.write("go\n");
    // The client process may take a while to start on a busy machine.
    const bool tight_ok = waitUntil([&] { return troubleLines() > 0; }, 30000);
    // Two rests pass while nothing is free: still one line.
    spin(2200);
    const int lines = troubleLines();
    holder.write("done\n");
    holder.waitForFinished(5000);
    ASSERT_TRUE(tight_ok) << "the listener never ran out of descriptors; " << open
                          << " were open, the bridge holds " << server->openConnections();
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(log.lines()
                    .filter(QStringLiteral("cannot accept"))
                    .value(0)
                    .endsWith(QStringLiteral("); trying again every 1000 ms")));
    // The held connections are gone: with the same tight limit, a new client is served.
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 10000))
        << server->openConnections();
    auto served = connectClient();
    EXPECT_FALSE(served->isClosed());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}
#endif
