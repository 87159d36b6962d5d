#include "bridgefixture.h"

#include "bridge/hubconstants.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace {

const QString kDisconnected = QStringLiteral("disconnected");
const QString kPong = QStringLiteral(R"({"topic": "server/ping", "msg": "pong"})");

QString errorLine(const QString& why) {
    return QStringLiteral("[ZorviServer] ERROR Stream :  ") + why;
}

class Endpoint : public BridgeTest {};

}  // namespace

// Messages that end the connection: the error line, then "disconnected", then the close.
TEST_F(Endpoint, BadInputEndsTheConnectionWithTheErrorLine) {
    startBridge();
    struct Row {
        const char* label;
        QByteArray message;
        bool binary;
        QString why;  // empty: any description
    };
    const Row rows[] = {
        {"invalid JSON", "{\"cmd\": ", false, {}},
        {"binary garbage", QByteArray::fromHex("ff00fe80c3"), true, {}},
        {"run without code", R"({"cmd": "run"})", false, R"(missing field "code")"},
        {"run with code that is not text", R"({"cmd": "run", "code": 5})", false,
         R"(field "code" is not text)"},
        {"flash without url", R"({"cmd": "flash"})", false, R"(missing field "url")"},
        {"save_file without file_name", R"({"cmd": "save_file", "file_data": "YQ=="})", false,
         R"(missing field "file_name")"},
        {"save_file without file_data", R"({"cmd": "save_file", "file_name": "a"})", false,
         R"(missing field "file_data")"},
        {"save_file with bad Base64",
         R"({"cmd": "save_file", "file_name": "a", "file_data": "YQ="})",
         false,
         {}},
        {"run with no board", R"({"cmd": "run", "code": "x = 1"})", false, {}},
        {"save_file with no board",
         R"({"cmd": "save_file", "file_name": "a", "file_data": "YQ=="})",
         false,
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        auto client = connectClient();
        const int from = log.lines().size();
        if (r.binary)
            client->ws.sendBinaryMessage(r.message);
        else
            client->send(QString::fromUtf8(r.message));
        ASSERT_TRUE(waitUntil([&] { return client->isClosed(); }));
        const QStringList lines = log.lines().mid(from);
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(errorLine(QString())));
        if (!r.why.isEmpty()) {
            EXPECT_EQ(lines.at(lines.size() - 2), errorLine(r.why));
        }
        EXPECT_EQ(lines.last(), kDisconnected);
        EXPECT_TRUE(client->texts.isEmpty());
        EXPECT_EQ(hub->ws_stream, nullptr);
    }
    EXPECT_FALSE(hub->camera);
    EXPECT_TRUE(bus.written(QStringLiteral("COM5")).isEmpty());
}

// Messages that are logged and ignored: the connection stays and answers a ping afterwards.
TEST_F(Endpoint, IgnoredMessagesKeepTheConnectionOpen) {
    // A working directory of its own, to see that "flash" creates no "firmware" folder.
    QTemporaryDir work;
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    startBridge();
    auto client = connectClient();
    struct Row {
        const char* message;
        QStringList logged;
        int pongs = 1;
    };
    const Row rows[] = {
        {R"({"cmd": "dance"})", {R"({"cmd":"dance"})", "Got command :  dance"}},
        {R"({"cmd": "PING"})", {R"({"cmd":"PING"})", "Got command :  PING"}},
        {R"({"cmd": 7})", {R"({"cmd":7})", "Got command :  7"}},
        {R"({"topic": "x"})", {R"({"topic":"x"})"}},
        {R"([1, 2])", {"[1,2]"}},
        {R"("just text")", {R"("just text")"}},
        {R"(42)", {"42"}},
        {R"({"cmd": "flash", "url": "http://127.0.0.1:1/fw.bin"})",
         {R"({"cmd":"flash","url":"http://127.0.0.1:1/fw.bin"})", "Got command :  flash"}},
        {R"({"cmd": "ping", "extra": [1]})",
         {R"({"cmd":"ping","extra":[1]})", "Got command :  ping"},
         2},
        // Valid JSON, though no double holds these numbers.
        {R"({"cmd": "ping", "big": [1e400, -2E+999], "tiny": 1e-400})",
         {R"({"big":[Infinity,-Infinity],"cmd":"ping","tiny":0})", "Got command :  ping"},
         2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        const int from = log.lines().size();
        client->texts.clear();
        client->send(QString::fromUtf8(r.message));
        client->send(QStringLiteral(R"({"cmd": "ping"})"));
        ASSERT_TRUE(waitUntil([&] { return client->texts.size() == r.pongs; }));
        spin(20);
        EXPECT_EQ(client->texts, QVector<QString>(r.pongs, kPong).toList());
        EXPECT_EQ(log.lines().mid(from, r.logged.size()), r.logged);
        EXPECT_FALSE(client->isClosed());
    }
    EXPECT_FALSE(QDir(hubconst::FIRMWARE_FOLDER).exists());  // "flash" downloads nothing
    EXPECT_FALSE(hub->camera);
    QDir::setCurrent(oldCwd);
}

TEST_F(Endpoint, CameraFlagFollowsTheCommandsAndOutlivesTheConnection) {
    startBridge();
    auto client = connectClient();
    client->send(QStringLiteral(R"({"cmd": "start_camera"})"));
    ASSERT_TRUE(waitUntil([&] { return hub->camera; }));
    client->ws.close();
    ASSERT_TRUE(waitUntil([&] { return log.has(kDisconnected); }));
    EXPECT_TRUE(hub->camera);
    auto second = connectClient();
    second->send(QStringLiteral(R"({"cmd": "stop_camera"})"));
    EXPECT_TRUE(waitUntil([&] { return !hub->camera; }));
}

TEST_F(Endpoint, PingGoesToTheCurrentClientAndFailsWithoutOne) {
    startBridge();
    auto first = connectClient();
    auto second = connectClient();  // takes over
    first->send(QStringLiteral(R"({"cmd": "ping"})"));
    ASSERT_TRUE(waitUntil([&] { return second->texts.size() == 1; }));
    spin(100);
    EXPECT_EQ(second->texts, QStringList{kPong});
    EXPECT_TRUE(first->texts.isEmpty());

    // Once the current client has gone, a ping has nobody to go to: it ends the asking
    // connection.
    second->ws.close();
    ASSERT_TRUE(waitUntil([&] { return log.has(kDisconnected); }));
    EXPECT_EQ(hub->ws_stream, nullptr);
    first->send(QStringLiteral(R"({"cmd": "ping"})"));
    ASSERT_TRUE(waitUntil([&] { return first->isClosed(); }));
    EXPECT_EQ(
        log.lines().mid(log.lines().size() - 2),
        (QStringList{errorLine(QStringLiteral("no stream client to answer")), kDisconnected}));
    EXPECT_TRUE(first->texts.isEmpty());
}

// Connections that are not the current client come and go without cutting it off: one on
// another path, and a client that was replaced and then closes or breaks off.
TEST_F(Endpoint, StrayConnectionsLeaveTheCurrentClient) {
    startBridge();
    struct Row {
        const char* label;
        QString path;         // a connection on this path comes and goes
        bool replacedClient;  // instead: a client on "/stream" that is then replaced
        bool abort;           // ... and breaks off without a closing handshake
    };
    const Row rows[] = {
        {"path /", QStringLiteral("/"), false, false},
        {"path with a query", QStringLiteral("/stream?x=1"), false, false},
        {"path with a trailing slash", QStringLiteral("/stream/"), false, false},
        {"replaced client closes", {}, true, false},
        {"replaced client breaks off", {}, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const int before = log.count(kDisconnected);
        std::unique_ptr<TestClient> stray, current;
        if (r.replacedClient) {
            stray = connectClient();
            current = connectClient();
            r.abort ? stray->ws.abort() : stray->ws.close();
        } else {
            current = connectClient();
            stray = connectClient(r.path);
            ASSERT_TRUE(waitUntil([&] { return stray->isClosed(); }));
        }
        ASSERT_TRUE(waitUntil([&] { return log.count(kDisconnected) == before + 1; }));
        ASSERT_NE(hub->ws_stream, nullptr);
        EXPECT_EQ(hub->ws_stream->socket()->peerPort(), current->ws.localPort());
        current->send(QStringLiteral(R"({"cmd": "ping"})"));
        ASSERT_TRUE(waitUntil([&] { return current->texts == QStringList{kPong}; }));
        current->ws.close();
        ASSERT_TRUE(waitUntil([&] { return hub->ws_stream == nullptr; }));
    }
}

TEST_F(Endpoint, RunAndSaveFileReachTheBoardInOrder) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    bus.clearEvents(QStringLiteral("COM5"));

    const QByteArray file = QByteArray("print('saved')\n").repeated(100);
    const QString script = QString::fromUtf8("print('h\xC3\xA9llo')");
    client->send(QStringLiteral(R"({"cmd": "run", "code": %1})")
                     .arg(QString::fromUtf8(QJsonDocument(QJsonArray{script})
                                                .toJson(QJsonDocument::Compact)
                                                .mid(1)
                                                .chopped(1))));
    // Base64 broken over lines, as some encoders write it: the line breaks are skipped.
    QByteArray b64 = file.toBase64();
    b64.insert(76, "\n");
    client->send(
        QStringLiteral(R"({"cmd": "save_file", "file_name": "boot.py", "file_data": "%1"})")
            .arg(QString::fromLatin1(b64).replace("\n", "\\n")));
    client->send(QStringLiteral(R"({"cmd": "after"})"));
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("Got command :  after")); }));

    EXPECT_EQ(board.lastScript(), script);
    EXPECT_EQ(board.savedFiles().value(QStringLiteral("boot.py")), file);
    EXPECT_EQ(board.digestFailures(), 0);
    // "run" stops the running script before it sends the new one.
    const QByteArray wire = bus.written(QStringLiteral("COM5"));
    EXPECT_TRUE(wire.startsWith(QByteArray::fromHex("300600000000") + QByteArray::fromHex("3005")));
    // Each command is carried out before the next message is taken.
    const int save = log.indexOf(QStringLiteral("Got command :  save_file"));
    const int saved = log.indexOf(QStringLiteral("save file"));
    const int after = log.indexOf(QStringLiteral(R"({"cmd":"after"})"));
    EXPECT_GT(saved, save);
    EXPECT_GT(after, saved);
    EXPECT_FALSE(client->isClosed());
}

// A 16 MiB file fits in one message and reaches the board link whole; a message over the cap
// is refused by closing the connection.
TEST_F(Endpoint, MessageSizeCapAllowsASixteenMebibyteFile) {
    // The link's start gives up on a device that never answers but keeps the port open, and
    // a save goes to whatever port the link holds.
    bus.plug(boardPort(QStringLiteral("COM5")), &sink);
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("No welcome message")); }));
    auto client = connectClient();
    QByteArray file(16 * 1024 * 1024, '\0');
    for (int i = 0; i < file.size(); ++i) file[i] = char((quint32(i) * 7919u) >> 3);
    client->send(QStringLiteral(R"({"cmd": "save_file", "file_name": "big.bin", "file_data": ")") +
                 QString::fromLatin1(file.toBase64()) + QStringLiteral("\"}"));
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("save file")); }, 60000));
    const QByteArray wire = sink.taken();
    EXPECT_TRUE(wire.endsWith(QByteArray("big.bin") + QByteArray(3, '\0') + file));
    EXPECT_FALSE(client->isClosed());

    // Valid and ignorable: below the cap it would be logged and leave the connection open.
    client->send(QStringLiteral(R"({"pad": ")") +
                 QString(int(hubconst::MAX_INCOMING_MESSAGE), QLatin1Char('x')) +
                 QStringLiteral("\"}"));
    ASSERT_TRUE(waitUntil([&] { return client->isClosed(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return log.has(kDisconnected); }));
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{errorLine(QStringLiteral("a message over the size cap of %1 bytes")
                                         .arg(hubconst::MAX_INCOMING_MESSAGE)),
                           kDisconnected}));
#ifndef _WIN32  // under Wine Qt's client never takes the close frame in, and says 1000
    EXPECT_EQ(client->ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
#endif
    // A client of another make hears the close code too.
    const QList<QJsonObject> out = runPythonClient(
        url(), QJsonArray{QJsonArray{"recv", 10.0},
                          QJsonArray{"send_pad", 1, double(hubconst::MAX_INCOMING_MESSAGE + 1)},
                          QJsonArray{"recv", 30.0}});
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(out.last(), (QJsonObject{{"closed", 1009}}));
}

// A client of another make (Python's websockets) sees the same exact texts.
TEST_F(Endpoint, IndependentClientGetsExactTexts) {
    const QString port = QString::fromUtf8("COM\xC3\xA9\"\\9");
    bus.plug(boardPort(port), &board);
    startBridge();
    // The watcher's first pass has not run yet: take the board away and plug it back once the
    // client is there, so that the client hears first that there is no board, then the port.
    bus.unplug(port);
    QTimer plugger;
    QObject::connect(&plugger, &QTimer::timeout, [&] {
        if (log.has(QStringLiteral("got connection stream")) && !bus.isPlugged(port))
            bus.plug(boardPort(port), &board);
    });
    plugger.start(10);
    const QJsonArray steps{QJsonArray{"recv", 10.0},
                           QJsonArray{"recv", 10.0},
                           QJsonArray{"send", R"({"cmd": "ping"})"},
                           QJsonArray{"recv", 5.0},
                           QJsonArray{"recv", 0.3},
                           QJsonArray{"send", "not json"},
                           QJsonArray{"recv", 5.0}};
    QList<QJsonObject> out;
    out = runPythonClient(url(), steps);
    ASSERT_EQ(out.size(), 5);
    EXPECT_EQ(out[0].value("text").toString(),
              QStringLiteral(R"({"topic": "serial/status", "msg": false})"));
    EXPECT_EQ(out[1].value("text").toString(),
              QStringLiteral(R"({"topic": "serial/status", "msg": "COM\u00e9\"\\9"})"));
    EXPECT_EQ(out[2].value("text").toString(), kPong);
    EXPECT_TRUE(out[3].contains("timeout"));  // nothing more than one pong
    EXPECT_TRUE(out[4].contains("closed"));   // invalid JSON ends the connection

    // Built by append: QJsonArray{QJsonArray{...}} is a copy of the inner array for clang.
    QJsonArray rootSteps;
    rootSteps.append(QJsonArray{"recv", 5.0});
    const QList<QJsonObject> root = runPythonClient(url(QStringLiteral("/")), rootSteps);
    ASSERT_EQ(root.size(), 1);
    EXPECT_TRUE(root[0].contains("closed"));
}

// A client that comes while a board is connected is told its port before anything else, not
// only when the board next comes or goes; one that comes without a board is told there is none.
TEST_F(Endpoint, NewClientsAreToldTheBoardsStateFirst) {
    startBridge();
    auto early = connectClient();
    EXPECT_EQ(early->greeting, QStringLiteral(R"({"topic": "serial/status", "msg": false})"));
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    EXPECT_EQ(client->greeting, QStringLiteral(R"({"topic": "serial/status", "msg": "COM5"})"));
    client->send(QStringLiteral(R"({"cmd": "ping"})"));
    ASSERT_TRUE(waitUntil([&] { return !client->texts.isEmpty(); }));
    EXPECT_EQ(client->texts, QStringList{kPong});
    client->texts.clear();
    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return !client->texts.isEmpty(); }));
    EXPECT_EQ(client->texts,
              QStringList{QStringLiteral(R"({"topic": "serial/status", "msg": false})")});
}

// A long message is logged cut short, with the size it had on the wire; a "save_file" can
// carry megabytes.
TEST_F(Endpoint, LongMessagesAreLoggedCutShort) {
    startBridge();
    auto client = connectClient();
    const QString pad(3000, QLatin1Char('x'));
    const QString compact = QStringLiteral(R"({"cmd":"dance","pad":"%1"})").arg(pad);
    const QString sent = QStringLiteral(R"({"cmd": "dance", "pad": "%1"})").arg(pad);
    client->send(sent);
    ASSERT_TRUE(waitUntil([&] { return log.has(QStringLiteral("Got command :  dance")); }));
    const QStringList lines = log.lines();
    const int at = lines.indexOf(QStringLiteral("Got command :  dance"));
    EXPECT_EQ(lines.at(at - 1),
              compact.left(1000) + QStringLiteral("... (%1 bytes)").arg(sent.size()));
}
