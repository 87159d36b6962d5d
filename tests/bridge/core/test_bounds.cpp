// What one client can make the bridge hold: messages waiting behind a long board command,
// replies it does not read, and the connection objects themselves.
#include "bridgefixture.h"
#include "linkblocker.h"

#include "bridge/hubconstants.h"
#include "bridge/server/streamhandler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#endif

namespace {

#ifndef _WIN32
// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
qint64 statusKb(const QByteArray& field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The resident set's size in kB.
qint64 residentKb() {
    return statusKb("VmRSS");
}

// Starts a new high-water mark of the resident set at its current size; false where the
// kernel does not let the process do that.
bool resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1 && f.flush();
}

qint64 peakKb() {
    return statusKb("VmHWM");
}
#else
// The working set's size in kB: what Windows keeps of the process in memory.
qint64 residentKb() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof(c);
    return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof(c))
               ? qint64(c.WorkingSetSize / 1024)
               : -1;
}

// Windows keeps a peak for the process's whole life only: the largest size seen counts.
bool resetPeak() {
    return false;
}

qint64 peakKb() {
    return -1;
}
#endif

// A WebSocket frame from a client (masked, with a zero key so the payload stays readable).
QByteArray clientFrame(quint8 opcode, const QByteArray& payload) {
    QByteArray f;
    f += char(0x80 | opcode);
    f += char(0x80 | payload.size());  // below 126
    f += QByteArray(4, '\0');
    return f + payload;
}

class Bounds : public BridgeTest {
  protected:
    StreamHandler* currentHandler() {
        return hub->ws_stream ? hub->ws_stream->socket()->findChild<StreamHandler*>() : nullptr;
    }
};

}  // namespace

// The flood that used to take the bridge to hundreds of megabytes: while a "save_file" keeps
// the board link busy, a client sends 40 messages of 20 MiB. The client runs in a process of
// its own, so what grows here is the bridge alone.
TEST_F(Bounds, FloodDuringALongSaveIsClosedAndMemoryStaysBounded) {
    startBridge();
    LinkBlocker blocker(*hub->streamer);
    const qint64 rssBefore = residentKb();
    ASSERT_GT(rssBefore, 0);
    const bool peakKept = resetPeak();
    qint64 mostQueued = 0;
    qint64 mostRss = rssBefore;
    const QList<QJsonObject> out = runPythonClient(
        url(),
        QJsonArray{QJsonArray{"send", R"({"cmd": "save_file", "file_name": "a.py",
                                          "file_data": "YQ=="})"},
                   QJsonArray{"send_pad", 40, 20 * 1024 * 1024}, QJsonArray{"recv", 30.0}},
        [&] {
            if (StreamHandler* h = currentHandler())
                mostQueued = std::max(mostQueued, h->queuedBytes());
            mostRss = std::max(mostRss, residentKb());
        });
    // The kernel's high-water mark when it could be reset, else the largest size seen.
    const qint64 peakGrowthKb = (peakKept ? peakKb() : mostRss) - rssBefore;
    std::printf("bridge memory under the flood: %lld kB before, peak %lld kB above that\n",
                static_cast<long long>(rssBefore), static_cast<long long>(peakGrowthKb));
    RecordProperty("flood_peak_growth_kB", std::to_string(peakGrowthKb));

    ASSERT_FALSE(out.isEmpty());
    EXPECT_TRUE(out.last().contains("closed"));
    const QStringList lines = log.lines();
    const int at = lines.indexOf(
        QStringLiteral("[ZorviServer] ERROR Stream :  the client sent more than %1 bytes ahead "
                       "of its commands; closing")
            .arg(hubconst::MAX_QUEUED_BYTES));
    ASSERT_GE(at, 0);
    EXPECT_EQ(lines.value(at + 1), QStringLiteral("disconnected"));
    EXPECT_LE(mostQueued, hubconst::MAX_QUEUED_BYTES);
    // Before the bound the same flood grew the bridge by more than 800 MB; what is left is the
    // queue, the message being read and Qt's copies of it.
    EXPECT_LT(peakGrowthKb, 320 * 1024);

    blocker.release();
    EXPECT_TRUE(waitUntil([] { return StreamHandler::live() == 0; }));
}

// Messages that fit under the bound wait their turn and are all carried out in order.
TEST_F(Bounds, MessagesUnderTheBoundWaitForTheirTurn) {
    startBridge();
    auto client = connectClient();
    {
        LinkBlocker blocker(*hub->streamer);
        client->send(QStringLiteral(R"({"cmd": "run", "code": "x = 1"})"));
        const QString pad(8 * 1024 * 1024, QLatin1Char('x'));
        for (int i = 0; i < 3; ++i)
            client->send(QStringLiteral(R"({"n": %1, "pad": "%2"})").arg(i).arg(pad));
        client->send(QStringLiteral(R"({"cmd": "dance"})"));
        ASSERT_TRUE(waitUntil(
            [&] {
                StreamHandler* h = currentHandler();
                return h && h->queuedBytes() > 3 * pad.size();
            },
            20000));
        EXPECT_FALSE(log.has(QStringLiteral("Got command :  dance")));
    }
    // The "run" fails without a board and ends the connection: what waited behind it is
    // dropped, not carried out.
    ASSERT_TRUE(waitUntil([&] { return client->isClosed(); }));
    EXPECT_FALSE(log.has(QStringLiteral("Got command :  dance")));
    EXPECT_TRUE(waitUntil([] { return StreamHandler::live() == 0; }));
}

// A client that sends and never reads: the replies pile up in the bridge until the bound, and
// then the connection is cut off.
TEST_F(Bounds, AClientThatDoesNotReadIsCutOff) {
    startBridge();
    const struct {
        const char* label;
        QByteArray frame;
    } rows[] = {
        {"ping commands", clientFrame(0x1, R"({"cmd":"ping"})")},
        {"WebSocket pings", clientFrame(0x9, QByteArray(125, 'p'))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->port());
        const QByteArray p = QByteArray::number(server->port());
        client.write("GET /stream HTTP/1.1\r\nHost: localhost:" + p +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        ASSERT_TRUE(waitUntil([&] {
            head += client.read(1);  // the head only, nothing after it
            return head.endsWith("\r\n\r\n");
        }));
        ASSERT_TRUE(head.startsWith("HTTP/1.1 101"));
        // From here on the client takes nothing in.
        client.setReadBufferSize(1);
        const QByteArray batch = r.frame.repeated(2000);
        const int from = log.lines().size();
        int batches = 0;
        const QRegularExpression cutOff(
            QStringLiteral(R"(^\[ZorviServer\] ERROR Stream :  the client does not read: \d+ )"
                           R"(bytes wait to be sent; closing$)"));
        // Until the client hears of the close; under Wine a client whose read buffer is full
        // never does, and the bridge's line ends the sending.
#ifdef _WIN32
        const auto over = [&] { return QStringList(log.lines().mid(from)).indexOf(cutOff) >= 0; };
#else
        const auto over = [&] { return client.state() != QAbstractSocket::ConnectedState; };
#endif
        // Bounded in time too: a bridge that never cuts the client off fails, not hangs.
        QElapsedTimer sending;
        sending.start();
        while (!over() && batches < 400 && sending.elapsed() < 300000) {
            if (client.bytesToWrite() < 4 * batch.size()) {
                client.write(batch);
                ++batches;
            }
            spin(1);
        }
#ifndef _WIN32
        ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
#endif
        // The cut-off line, and the line after it.
        waitUntil([&] {
            const QStringList l = log.lines().mid(from);
            const int i = l.indexOf(cutOff);
            return i >= 0 && i + 1 < l.size();
        });
        const QStringList lines = log.lines().mid(from);
        const int at = lines.indexOf(cutOff);
        ASSERT_GE(at, 0) << batches << " batches sent";
        EXPECT_EQ(lines.value(at + 1), QStringLiteral("disconnected"));
        EXPECT_TRUE(waitUntil([] { return StreamHandler::live() == 0; }));
    }
}

// Every connection object goes, whichever way its connection ends: the client closes or breaks
// off while its command still waits for the board link (the command is dropped), after a
// command that succeeded, on a stray path, or as the bridge closes.
TEST_F(Bounds, ConnectionObjectsAreReleasedOnEveryPath) {
    startBridge();
    ASSERT_EQ(StreamHandler::live(), 0);
    {
        LinkBlocker blocker(*hub->streamer);
        for (int i = 0; i < 40; ++i) {
            auto client = connectClient();
            client->send(QStringLiteral(R"({"cmd": "run", "code": "x = 1"})"));
            spin(2);
            i % 2 ? client->ws.abort() : client->ws.close();
            ASSERT_TRUE(waitUntil([&] { return client->isClosed(); }));
        }
        spin(100);
        // Nobody waits for a departed client's command: each one went at once, link or not.
        EXPECT_EQ(StreamHandler::live(), 0);
        EXPECT_EQ(hub->streamer->pendingJobs(), 1);  // the blocker
    }
    EXPECT_TRUE(waitUntil([] { return StreamHandler::live() == 0; }));
    EXPECT_EQ(log.count(QStringLiteral("disconnected")), 40);

    for (int i = 0; i < 20; ++i) {
        auto ok = connectClient();
        ok->send(QStringLiteral(R"({"cmd": "ping"})"));
        ASSERT_TRUE(waitUntil([&] { return !ok->texts.isEmpty(); }));
        i % 2 ? ok->ws.abort() : ok->ws.close();
        auto stray = connectClient(QStringLiteral("/other"));
        ASSERT_TRUE(waitUntil([&] { return stray->isClosed(); }));
    }
    EXPECT_TRUE(waitUntil([] { return StreamHandler::live() == 0; }));

    auto open = connectClient();
    server->close();
    // The bridge closes its server outside the event loop, just before it ends: what it
    // leaves to be deleted goes when control returns to the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waitUntil([&] { return open->isClosed(); }));
    EXPECT_TRUE(waitUntil([&] { return StreamHandler::live() == 0; })) << StreamHandler::live();
    EXPECT_TRUE(waitUntil([&] { return server->liveTransports() == 0; }))
        << server->liveTransports();
    EXPECT_EQ(server->pendingRequests(), 0);
}
