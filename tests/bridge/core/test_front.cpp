// What the bridge answers before a connection reaches the endpoint: the Host and Origin checks,
// the user's consent for other origins, and the viewer page over plain HTTP.
#include "bridgefixture.h"
#include "scriptedasker.h"
#include "userfolders.h"

#include "bridge/consent/originconsent.h"
#include "bridge/consent/originquestion.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpSocket>

namespace {

// A raw HTTP exchange: sends `request`, returns what came back by the time the server closed
// the connection or a complete "101" head arrived.
class RawRequest {
  public:
    RawRequest(quint16 port, const QByteArray& request) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write(request);
    }
    QByteArray finish(int ms = 5000) {
        waitUntil(
            [&] {
                reply += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState ||
                       (reply.startsWith("HTTP/1.1 101") && reply.contains("\r\n\r\n"));
            },
            ms);
        return reply;
    }
    QByteArray status() { return finish().left(12); }

    QTcpSocket socket;
    QByteArray reply;
};

QByteArray upgradeRequest(quint16 port, const QByteArray& origin = {},
                          const QByteArray& host = {}) {
    QByteArray r = "GET /stream HTTP/1.1\r\nHost: " +
                   (host.isEmpty() ? "localhost:" + QByteArray::number(port) : host) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isNull()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

QString refusedLine(const QString& origin) {
    return QStringLiteral(
               "[ZorviServer] refused the origin %1: allow it when the tray asks, or "
               "add it to \"allowed_origins\" in %2")
        .arg(origin, OriginConsent::settingsFile());
}

class Front : public BridgeTest {
  protected:
    void SetUp() override {
        // Every test starts from an empty settings file.
        clearBridgeSettings();
    }
    void start(int timeoutMs = 30000) {
        HubOptions options;
        options.timing = fastTiming();
        options.consent_asker = &asker;
        options.consentTimeoutMs = timeoutMs;
        hub = std::make_unique<ZorviHub>(*qApp, bus, bus, clock, options);
        server = std::make_unique<WsServer>(*hub);
        ASSERT_TRUE(server->listen(0));
    }
    // Stops the bridge and starts it anew, as a restart of the program would.
    void restart() {
        server.reset();
        hub.reset();
        start();
    }
    QByteArray upgradeStatus(const QByteArray& origin) {
        return RawRequest(server->port(), upgradeRequest(server->port(), origin)).status();
    }
    ScriptedAsker asker;
};

const QByteArray k101 = "HTTP/1.1 101";
const QByteArray k403 = "HTTP/1.1 403";

}  // namespace

// Without anyone to ask, only handshakes without an Origin and the bridge's own page pass.
TEST_F(Front, OriginClassesWithNobodyToAsk) {
    asker.present = false;
    start();
    const QByteArray p = QByteArray::number(server->port());
    const struct {
        QByteArray origin;  // null: no Origin field
        bool allowed;
    } rows[] = {
        {QByteArray(), true},
        {"http://localhost:" + p, true},
        {"http://127.0.0.1:" + p, true},
        {"http://[::1]:" + p, true},
        {"http://localhost:" + QByteArray::number(server->port() + 1), false},
        {"https://localhost:" + p, false},
        {"http://localhost:" + p + ".evil.example", false},
        {"null", false},
        {"file://", false},
        {"https://evil.example", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.origin.isNull() ? "no Origin" : r.origin.constData());
        const int streams = log.count(QStringLiteral("got connection stream"));
        EXPECT_EQ(upgradeStatus(r.origin), r.allowed ? k101 : k403);
        if (r.allowed) {
            EXPECT_TRUE(waitUntil(
                [&] { return log.count(QStringLiteral("got connection stream")) > streams; }));
        } else {
            EXPECT_EQ(log.lines().last(), refusedLine(QString::fromUtf8(r.origin)));
            EXPECT_EQ(log.count(QStringLiteral("got connection stream")), streams);
        }
    }
    EXPECT_TRUE(asker.asked.isEmpty());

    // Two Origin fields are refused even when one of them is the bridge's own.
    const QByteArray twice = upgradeRequest(server->port(), "http://localhost:" + p)
                                 .replace("\r\n\r\n", "\r\nOrigin: https://evil.example\r\n\r\n");
    EXPECT_EQ(RawRequest(server->port(), twice).status(), k403);
    EXPECT_TRUE(waitUntil([&] { return server->pendingRequests() == 0; }));
}

// The user's answers: "Allow" and "Deny" hold until the bridge ends, "Always allow" outlives it,
// and a question nobody answers refuses the origin (for ten minutes, which a restart forgets).
TEST_F(Front, ConsentAnswers) {
    start(300);
    const struct {
        const char* origin;
        std::optional<ConsentAnswer> answer;  // none: left unanswered
        QByteArray status;
    } rows[] = {
        {"https://allow.example", ConsentAnswer::Allow, k101},
        {"https://deny.example", ConsentAnswer::Deny, k403},
        {"https://always.example", ConsentAnswer::AlwaysAllow, k101},
        {"null", std::nullopt, k403},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.origin);
        const QString origin = QString::fromLatin1(r.origin);
        // Two pages of one origin at the same time share one question.
        RawRequest first(server->port(), upgradeRequest(server->port(), r.origin));
        RawRequest second(server->port(), upgradeRequest(server->port(), r.origin));
        ASSERT_TRUE(waitUntil([&] { return asker.answers.contains(origin); }));
        spin(50);
        EXPECT_EQ(asker.asked.count(origin), 1);
        EXPECT_TRUE(first.socket.readAll().isEmpty());  // nothing is answered before the user
        if (r.answer) asker.answer(origin, *r.answer);
        EXPECT_EQ(first.status(), r.status);
        EXPECT_EQ(second.status(), r.status);
        EXPECT_EQ(asker.withdrawn.contains(origin), !r.answer);
        // The next request is decided without asking again; a question nobody answered
        // counts as "Deny" for a while.
        EXPECT_EQ(upgradeStatus(r.origin), r.status);
        EXPECT_EQ(asker.asked.count(origin), 1);
        clock.sleepFor(OriginConsent::kQuestionGapS);  // the next origin may be asked
    }
    EXPECT_EQ(OriginConsent::savedOrigins(), QStringList{QStringLiteral("https://always.example")});
    // Origins no browser sends are refused without a question.
    for (const QByteArray& odd : {QByteArray(""), QByteArray("https://<b>localhost:1</b>"),
                                  QByteArray("https://a.example/app")}) {
        EXPECT_EQ(upgradeStatus(odd), k403) << odd.constData();
        EXPECT_FALSE(asker.asked.contains(QString::fromUtf8(odd)));
    }

    // After a restart only "Always allow" is still known; the rest would be asked again.
    asker.present = false;
    restart();
    EXPECT_EQ(upgradeStatus("https://always.example"), k101);
    EXPECT_EQ(upgradeStatus("https://allow.example"), k403);
    EXPECT_EQ(upgradeStatus("https://deny.example"), k403);
    EXPECT_TRUE(waitUntil([&] { return server->pendingRequests() == 0; }));
}

// Origins written into the settings by hand, one or several, count at once: with a text
// editor into the settings file on Linux, with the registry editor on Windows (a text value, or
// a multi-string value for several).
TEST_F(Front, OriginsSetByHandInTheSettingsFile) {
    asker.present = false;
    start();
    const QString file = OriginConsent::settingsFile();
#ifdef _WIN32
    EXPECT_EQ(file, QStringLiteral("HKEY_CURRENT_USER\\Software\\Nimbrel\\ZorviCam Bridge"));
#else
    EXPECT_TRUE(file.startsWith(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"))));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
#endif
    const struct {
        QByteArray text;
        QVariant value;
        QStringList allowed, refused;
    } rows[] = {
        {"[General]\nallowed_origins=https://one.example\n",
         QStringLiteral("https://one.example"),
         {"https://one.example"},
         {"https://two.example"}},
        {"[General]\nallowed_origins=https://one.example/, http://two.example:8080\n",
         QStringList{"https://one.example/", "http://two.example:8080"},
         {"https://one.example", "http://two.example:8080"},
         {"http://two.example"}},
    };
    for (const auto& r : rows) {
#ifdef _WIN32
        QSettings(file, QSettings::NativeFormat).setValue(OriginConsent::kSettingsKey, r.value);
#else
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(r.text);
        f.close();
#endif
        for (const QString& o : r.allowed)
            EXPECT_EQ(upgradeStatus(o.toUtf8()), k101) << o.toStdString();
        for (const QString& o : r.refused)
            EXPECT_EQ(upgradeStatus(o.toUtf8()), k403) << o.toStdString();
    }
}

// A page that keeps retrying (the viewer opened from a file, origin "null") gets one log line
// per origin and minute of the hub's clock; the next line counts what was left out.
TEST_F(Front, RefusedOriginsAreLoggedOncePerOriginAndMinute) {
    asker.present = false;
    start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(upgradeStatus("null"), k403);
        EXPECT_EQ(upgradeStatus("https://evil.example"), k403);
        clock.sleepFor(19);
    }
    EXPECT_EQ(log.count(refusedLine(QStringLiteral("null"))), 1);
    EXPECT_EQ(log.count(refusedLine(QStringLiteral("https://evil.example"))), 1);
    clock.sleepFor(5);  // 62 s after the first refusal
    EXPECT_EQ(upgradeStatus("null"), k403);
    EXPECT_EQ(log.lines().last(),
              refusedLine(QStringLiteral("null")) +
                  QStringLiteral(" (refused 2 more times since the last such line)"));
    EXPECT_EQ(log.count(refusedLine(QStringLiteral("https://evil.example"))), 1);
}

// The page asks the bridge for what serial/status does not carry: the board's firmware version.
TEST_F(Front, BoardStateForThePage) {
    startBridge();
    const QByteArray get =
        "GET /board HTTP/1.1\r\nHost: localhost:" + QByteArray::number(server->port()) + "\r\n\r\n";
    const auto answer = [&] {
        const QByteArray reply = RawRequest(server->port(), get).finish();
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.constData();
        EXPECT_TRUE(reply.contains("\r\nContent-Type: application/json\r\n"));
        return reply.mid(reply.indexOf("\r\n\r\n") + 4);
    };
    const QByteArray none = "{\"port\": null, \"firmware\": null}\n";
    EXPECT_EQ(answer(), none);
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    EXPECT_EQ(answer(), QByteArray("{\"port\": \"COM5\", \"firmware\": \"0.5.0\"}\n"));
    bus.unplug(QStringLiteral("COM5"));
    ASSERT_TRUE(waitUntil([&] { return !hub->serial_port; }));
    EXPECT_EQ(answer(), none);
}

// The bridge's own tray question, on a machine without a usable system tray: refused at once.
// The offscreen platform shows no tray, even where Qt reports one for it (Windows).
TEST_F(Front, WithoutATrayOtherOriginsAreRefused) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    startBridge();
    EXPECT_EQ(
        RawRequest(server->port(), upgradeRequest(server->port(), "https://evil.example")).status(),
        k403);
    EXPECT_EQ(log.lines().last(), refusedLine(QStringLiteral("https://evil.example")));
    EXPECT_EQ(hub->origin_consent->openQuestions(), 0);
}

// Plain HTTP: the viewer page on "/", nothing else, and only for the loopback names.
TEST_F(Front, HttpRequests) {
    asker.present = false;
    start();
    QFile viewer(QStringLiteral(ZC_VIEWER_HTML));
    ASSERT_TRUE(viewer.open(QIODevice::ReadOnly));
    const QByteArray page = viewer.readAll();
    const QByteArray p = QByteArray::number(server->port());
    const QByteArray host = "Host: localhost:" + p + "\r\n";
    const struct {
        const char* label;
        QByteArray request;
        QByteArray status;
        QByteArray body;  // checked when not null
    } rows[] = {
        {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", page},
        {"the page with its query", "GET /?w=160&h=120 HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200", page},
        {"the page on 127.0.0.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
         "HTTP/1.1 200", page},
        {"the page on [::1]", "GET / HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", "HTTP/1.1 200",
         page},
        {"HEAD of the page", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", ""},
        {"the page's file name",
         "GET /viewer.html HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 404",
         {}},
        {"a folder", "GET /web/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404", {}},
        {"out of the root",
         "GET /../web/viewer.html HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 404",
         {}},
        {"the endpoint without upgrade",
         "GET /stream HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 404",
         {}},
        {"POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405", {}},
        {"a rebound name",
         "GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n",
         "HTTP/1.1 403",
         {}},
        {"another port", "GET / HTTP/1.1\r\nHost: localhost:80\r\n\r\n", "HTTP/1.1 403", {}},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 403", {}},
        {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 403", {}},
        {"a handshake for a rebound name",
         upgradeRequest(server->port(), {}, "evil.example:" + p),
         "HTTP/1.1 403",
         {}},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400", {}},
        {"a head too large",
         "GET / HTTP/1.1\r\n" + host + "X: " + QByteArray(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431",
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        RawRequest req(server->port(), r.request);
        const QByteArray reply = req.finish();
        EXPECT_EQ(reply.left(12), r.status);
        const int end = reply.indexOf("\r\n\r\n");
        ASSERT_GE(end, 0);
        if (!r.body.isNull()) {
            EXPECT_EQ(reply.mid(end + 4), r.body);
            EXPECT_TRUE(
                reply.left(end).contains("Content-Length: " + QByteArray::number(page.size())));
        }
        if (r.status == "HTTP/1.1 200") {
            EXPECT_TRUE(reply.left(end).contains("Content-Type: text/html; charset=utf-8"));
        }
        // No answer may be framed by another page or read as another type.
        const QList<QByteArray> fields = reply.left(end).split('\n');
        auto field = [&](const QByteArray& name) {
            QByteArrayList values;
            for (const QByteArray& f : fields)
                if (f.toLower().startsWith(name.toLower() + ':'))
                    values << f.mid(name.size() + 1).trimmed();
            return values;
        };
        EXPECT_EQ(field("X-Frame-Options"), QByteArrayList{"DENY"});
        EXPECT_EQ(field("X-Content-Type-Options"), QByteArrayList{"nosniff"});
        const QByteArrayList policy = field("Content-Security-Policy");
        ASSERT_EQ(policy.size(), 1);
        EXPECT_TRUE(policy[0].contains("frame-ancestors 'none'")) << policy[0].constData();
        EXPECT_TRUE(policy[0].startsWith("default-src 'none'")) << policy[0].constData();
        EXPECT_FALSE(policy[0].contains("unsafe")) << policy[0].constData();
    }
    EXPECT_FALSE(log.has(QStringLiteral("got connection stream")));
    EXPECT_TRUE(waitUntil([&] { return server->pendingRequests() == 0; }));
}

// Only the target "/stream" exactly as sent becomes the stream client; the others are
// upgraded and closed at once.
// A request's Host and Origin reach the log, but their control bytes cannot: an escape
// sequence or a line break of theirs would rewrite the terminal or forge a line.
TEST_F(Front, HostAndOriginReachTheLogWithoutTheirControlBytes) {
    asker.present = false;
    start();
    const QByteArray p = QByteArray::number(server->port());
    RawRequest host(server->port(),
                    "GET / HTTP/1.1\r\nHost: evil\x1b[2J\x07.example:" + p + "\r\n\r\n");
    EXPECT_EQ(host.finish().left(12), "HTTP/1.1 403");
    RawRequest origin(server->port(),
                      upgradeRequest(server->port(), "http://a.example\x1b]0;owned\x07\x7f"));
    EXPECT_EQ(origin.finish().left(12), "HTTP/1.1 403");
    EXPECT_TRUE(log.has(QStringLiteral("[ZorviServer] refused a request for the host "
                                       "evil\\x1b[2J\\x07.example:") +
                        QString::fromLatin1(p)))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.has(refusedLine(QStringLiteral("http://a.example\\x1b]0;owned\\x07\\x7f"))))
        << log.lines().join('\n').toStdString();
    for (const QString& line : log.lines())
        for (const QChar c : line)
            EXPECT_TRUE(c >= QChar(0x20) && c != QChar(0x7F)) << line.toStdString();
}

TEST_F(Front, TheEndpointPathIsMatchedExactly) {
    start();
    const QByteArray targets[] = {"/stream",     "/%73tream", "/Stream", "/stream/",
                                  "/stream?x=1", "//stream",  "/"};
    for (const QByteArray& target : targets) {
        SCOPED_TRACE(target.constData());
        const int streams = log.count(QStringLiteral("got connection stream"));
        const int ends = log.count(QStringLiteral("disconnected"));
        RawRequest req(server->port(),
                       upgradeRequest(server->port()).replace("/stream ", target + ' '));
        EXPECT_EQ(req.status(), k101);
        if (target == "/stream") {
            EXPECT_TRUE(waitUntil(
                [&] { return log.count(QStringLiteral("got connection stream")) == streams + 1; }));
            req.socket.abort();
        } else {
            // The bridge's close frame: opcode 8, code 1000, then the connection ends.
            EXPECT_TRUE(
                waitUntil([&] { return req.socket.state() == QAbstractSocket::UnconnectedState; }));
            EXPECT_TRUE(req.reply.mid(req.reply.indexOf("\r\n\r\n") + 4).startsWith("\x88"));
            EXPECT_EQ(log.count(QStringLiteral("got connection stream")), streams);
        }
        EXPECT_TRUE(
            waitUntil([&] { return log.count(QStringLiteral("disconnected")) == ends + 1; }));
    }
}

// A client that connects and says nothing, or goes away while its origin is being asked
// about, leaves nothing behind.
TEST_F(Front, SilentAndDepartingClientsAreReleased) {
    start(60000);
    server->setHeadTimeoutMs(300);
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server->port());
    {
        RawRequest leaving(server->port(), upgradeRequest(server->port(), "https://gone.example"));
        ASSERT_TRUE(waitUntil([&] { return asker.asked.contains("https://gone.example"); }));
        EXPECT_EQ(server->pendingRequests(), 2);
    }
    ASSERT_TRUE(waitUntil([&] { return server->pendingRequests() == 1; }));
    // The answer comes after the client left: nothing is sent, nothing breaks.
    asker.answer(QStringLiteral("https://gone.example"), ConsentAnswer::Allow);
    EXPECT_FALSE(log.has(QStringLiteral("got connection stream")));
    // The silent client is cut off when the head does not come in time.
    EXPECT_TRUE(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(waitUntil([&] { return server->pendingRequests() == 0; }));
}
