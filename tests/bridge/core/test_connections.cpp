// The endpoint's connections taken as a whole: the cap with its choice of whom to close, the
// byte budget all queues share, the jobs of a client that has left, and a listener that runs
// out of descriptors.
#include "bridgefixture.h"
#include "linkblocker.h"
#include "scriptedasker.h"

#include "bridge/server/serverlimits.h"
#include "bridge/server/streamhandler.h"
#include "serial/logline.h"
#include "tests/common/hostprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#ifndef _WIN32  // descriptor limits: Linux only
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <memory>
#include <vector>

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

// Puts the question to nobody and never answers; it outlives every hub (a test's own would go
// before the fixture's hub).
ScriptedAsker& silentAsker() {
    static ScriptedAsker asker;
    asker = ScriptedAsker();
    return asker;
}

}  // namespace

// At the cap an admitted newcomer is served by closing the admitted connection idle the
// longest: never the current stream client, and a client that has just sent something is kept
// over one that has not.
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
}

// Connections that have not passed the checks make room among themselves only: at their cap an
// answer on its way out goes first, then the request still being read that came first (however
// many bytes it trickled in since), then the handshake waiting for the user the longest. The
// admitted clients are never touched, and one line a minute says what happened.
TEST_F(Connections, WaitingConnectionsMakeRoomAmongThemselves) {
    ScriptedAsker& asker = silentAsker();
    tweakOptions = [&](HubOptions& o) { o.consent_asker = &asker; };
    startBridge();
    server->setMaxConnections(2);
    server->setMaxWaiting(3);
    auto idle = connectClient();
    auto current = connectClient();
    const QByteArray p = QByteArray::number(server->port());
    auto raw = [&](const QByteArray& bytes) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server->port());
        s->write(bytes);
        return s;
    };
    auto closed = [](QTcpSocket& s) { return s.state() == QAbstractSocket::UnconnectedState; };
    const QByteArray asking =
        handshake(server->port()).replace("\r\n\r\n", "\r\nOrigin: https://asks.example\r\n\r\n");
    auto waiter = raw(asking);
    ASSERT_TRUE(waitUntil([&] { return asker.asked.size() == 1; }));
    auto slow1 = raw("GET /stream HTTP/1.1\r\n");
    auto slow2 = raw("GET /stream HTTP/1.1\r\n");
    ASSERT_TRUE(waitUntil([&] { return server->waitingConnections() == 3; }));
    slow1->write("Host: localhost:" + p + "\r\n");
    spin(50);
    auto slow3 = raw("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(waitUntil([&] { return closed(*slow1); }));
    EXPECT_TRUE(log.has(QStringLiteral(
        "[ZorviServer] 3 requests are waiting: closed the one waiting the longest to make room")));
    auto slow4 = raw("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(waitUntil([&] { return closed(*slow2); }));
    auto slow5 = raw("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(waitUntil([&] { return closed(*slow3); }));
    // The handshake waiting for the user stays while a request still being read can go.
    ASSERT_TRUE(waitUntil([&] { return server->waitingConnections() == 3; }));
    auto slow6 = raw("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(waitUntil([&] { return closed(*slow4); }));
    EXPECT_FALSE(closed(*waiter));
    EXPECT_EQ(log.count(QStringLiteral(
                  "[ZorviServer] 3 requests are waiting: closed the one waiting the longest to "
                  "make room")),
              1);
    EXPECT_FALSE(idle->isClosed());
    EXPECT_FALSE(current->isClosed());
    EXPECT_LE(server->waitingConnections(), 3);
}

// The flood the caps are for: pages of ten origins without an answer keep four handshakes each
// waiting, and 40 more requests never finish their head. Neither the idle client the bridge
// admitted nor the viewer (the current stream client) is closed, and both are still served.
TEST_F(Connections, PagesWithoutConsentCannotCloseAdmittedClients) {
    ScriptedAsker& asker = silentAsker();
    tweakOptions = [&](HubOptions& o) { o.consent_asker = &asker; };
    startBridge();
    auto idle = connectClient();
    TestClient viewer;
    QNetworkRequest own(url());
    own.setRawHeader("Origin", "http://localhost:" + QByteArray::number(server->port()));
    viewer.ws.open(own);
    ASSERT_TRUE(waitUntil([&] { return viewer.texts.size() == 1; }));
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    auto raw = [&](const QByteArray& bytes) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, server->port());
        flood.back()->write(bytes);
    };
    for (int origin = 0; origin < 10; ++origin) {
        const QByteArray h =
            handshake(server->port())
                .replace("\r\n\r\n", "\r\nOrigin: https://e" + QByteArray::number(origin) +
                                         ".evil.test\r\n\r\n");
        for (int i = 0; i < 4; ++i) raw(h);
        spin(20);
        clock.sleepFor(2.5);  // each origin may be asked
    }
    for (int i = 0; i < 40; ++i) raw("GET /stream HTTP/1.1\r\nHost: local");
    spin(500);
    EXPECT_FALSE(idle->isClosed());
    EXPECT_FALSE(viewer.closed);
    EXPECT_EQ(log.lines().filter(QStringLiteral("idle the longest")), QStringList());
    EXPECT_LE(server->waitingConnections(), serverlimits::MAX_WAITING);
    // Both are still served: a ping from the idle one is answered to the current client.
    idle->send(QStringLiteral(R"({"cmd": "ping"})"));
    EXPECT_TRUE(waitUntil([&] { return viewer.texts.size() == 2; }));
    EXPECT_EQ(viewer.texts.value(1), QStringLiteral(R"({"topic": "server/ping", "msg": "pong"})"));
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

// Only one connection at a time receives a message over MAX_SMALL_RECEIVE, and only while the
// shared budget has room for all of it: three clients that each send two 12 MiB messages (one
// frame each, as browsers send them) at the same moment are taken in turn, the others held
// back (the bridge holds no more of a waiting message than a connection may without the turn),
// and every message arrives without anyone being closed. Meanwhile the current stream client's
// pings are answered.
TEST_F(Connections, OneLargeMessageIsReceivedAtATime) {
    startBridge();
    // Each stays until the test is done: the greeting, then nothing.
    const QString step = QStringLiteral(R"([["send_pad", 2, %1], ["recv", 20], ["recv", 60]])")
                             .arg(12 * 1024 * 1024);
    std::vector<std::unique_ptr<HostProcess>> clients;  // Linux programs, also for Windows
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HostProcess>());
        clients.back()->start(
            QStringLiteral(ZC_PYTHON),
            {QStringLiteral("-I"), QStringLiteral(ZC_TEST_SOURCE_DIR "/wsclient.py"),
             url().toString(), step});
    }
    // Connected last, so the current stream client, to which the answers go.
    ASSERT_TRUE(
        waitUntil([&] { return log.count(QStringLiteral("got connection stream")) == 3; }, 20000));
    auto pinger = connectClient();
    int mostAtOnce = 0;
    qint64 mostHeld = 0;
    qint64 mostHeldWaiting = 0;
    int pings = 0;
    int pongsWhileWaiting = 0;
    const auto pads = [&] {
        return log.lines().filter(QRegularExpression(QStringLiteral(R"(^\{"pad":"x)"))).size();
    };
    const bool all = waitUntil(
        [&] {
            int large = 0;
            bool someoneWaits = false;
            // The turn to take a large frame in: one connection at a time. (The one before may
            // still be putting its message together from what it took in; the shared budget
            // below holds for both.)
            for (StreamHandler* h : StreamHandler::existing()) {
                if (h->receivesLarge()) ++large;
                if (h->waitsForLarge()) {
                    someoneWaits = true;
                    mostHeldWaiting = std::max(mostHeldWaiting, h->receivingBytes());
                }
            }
            mostAtOnce = std::max(mostAtOnce, large);
            mostHeld = std::max(mostHeld, StreamHandler::totalQueued());
            // One ping at a time: the next goes once the last one is answered.
            if (pinger->texts.size() == pings) {
                if (pings > 0 && someoneWaits) ++pongsWhileWaiting;
                pinger->send(QStringLiteral(R"({"cmd": "ping"})"));
                ++pings;
            }
            return pads() == 6;
        },
        60000);
    EXPECT_TRUE(all) << pads() << " of 6 messages arrived";
    EXPECT_LE(mostAtOnce, 1) << "connections taking in a large message at the same time";
#ifndef _WIN32  // under Wine the turns pass too quickly for this loop to see one
    EXPECT_EQ(mostAtOnce, 1) << "no connection was ever seen taking in a large message";
#endif
    EXPECT_LE(mostHeld, serverlimits::MAX_TOTAL_QUEUED_BYTES);
    EXPECT_LE(mostHeldWaiting, serverlimits::MAX_SMALL_RECEIVE + 14);
    EXPECT_GT(pongsWhileWaiting, 0) << "no ping was answered while a large message waited";
    EXPECT_EQ(pinger->texts.filter(QStringLiteral("pong")).size(), pinger->texts.size());
    EXPECT_EQ(log.lines().filter(QStringLiteral("ERROR Stream")), QStringList());
    for (auto& c : clients) c->kill();
    for (auto& c : clients) c->waitForFinished(5000);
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
// side of each connection uses a descriptor here. The process's table is filled to its limit
// and then exactly kFree descriptors are given back, so the listener runs out after kFree
// connections however many descriptors earlier tests or the machine's load left open. The
// clients come one after the other, as a flood would (so that the listener has found nothing
// waiting before it finds no descriptor), and none is cut off for a slow head meanwhile.
TEST_F(Connections, RunningOutOfDescriptorsPausesTheListener) {
    constexpr int kFree = 3;
    startBridge();
    server->setHeadTimeoutMs(60000);
    QProcess holder;
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start(
        QStringLiteral(ZC_PYTHON),
        {QStringLiteral("-c"),
         QStringLiteral("import socket, sys, threading, time\n"
                        "sys.stdin.readline()\n"
                        "done = threading.Event()\n"
                        "threading.Thread(target=lambda: (sys.stdin.readline(), done.set()),\n"
                        "                 daemon=True).start()\n"
                        "held = []\n"
                        "while not done.is_set() and len(held) < %2:\n"
                        "    held.append(socket.create_connection(('127.0.0.1', %1)))\n"
                        "    time.sleep(0.05)\n"
                        "print('held', flush=True)\n"
                        "done.wait()\n")
             .arg(server->port())
             .arg(kFree + 9)});
    ASSERT_TRUE(holder.waitForStarted());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int open = int(QDir(QStringLiteral("/proc/self/fd"))
                             .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                             .size());
    rlimit tight = old;
    tight.rlim_cur = rlim_t(open + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Whatever way the test ends, the table and the limit are as they were for the next one.
    std::vector<int> filler;
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        for (int fd : filler) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &old);
    });
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(int(filler.size()), kFree);
    for (int i = 0; i < kFree; ++i) {
        ::close(filler.back());
        filler.pop_back();
    }
    auto troubleLines = [&] {
        int n = 0;
        for (const QString& l : log.lines())
            if (l.startsWith(QStringLiteral("[ZorviServer] cannot accept connections ("))) ++n;
        return n;
    };
    // Written at once rather than when the event loop gets to it.
    holder.write("go\n");
    ASSERT_TRUE(holder.waitForBytesWritten(10000));
    // The client process may take a while to start on a busy machine.
    QByteArray said;
    const bool held = waitUntil(
        [&] {
            said += holder.readAll();
            return said.contains("held");
        },
        60000);
    const bool ranOut = waitUntil([&] { return troubleLines() > 0; }, 10000);
    const int heldThen = server->openConnections();
    // Two rests pass while nothing is free: still one line.
    spin(2200);
    const int lines = troubleLines();
    holder.write("done\n");
    holder.waitForFinished(5000);
    ASSERT_TRUE(held) << "the clients did not connect: " << (said + holder.readAll()).constData();
    ASSERT_TRUE(ranOut) << "the listener never ran out of descriptors; the bridge holds "
                        << heldThen << " connections";
    EXPECT_LE(heldThen, kFree);
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(log.lines()
                    .filter(QStringLiteral("cannot accept"))
                    .value(0)
                    .endsWith(QStringLiteral("); trying again every 1000 ms")));
    // The held connections are gone: with the table as full as before, a new client is served
    // once the listener has taken the closed ones still waiting in the backlog, a few a second.
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 10000))
        << server->openConnections();
    TestClient served;
    served.ws.open(url());
    EXPECT_TRUE(waitUntil([&] { return !served.texts.isEmpty() || served.closed; }, 30000));
    EXPECT_FALSE(served.closed);
}
#endif
