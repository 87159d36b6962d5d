// The bridge's HTTP front: the request-head parser and the Host and Origin checks on raw bytes
// (mode 0), and the endpoint itself (mode 1), sent a request over loopback that is assembled
// from chosen or fuzzed methods, targets, Host and Origin fields and extra header text. Holds
// that
//   - a head is found exactly when the bytes hold an empty line, and then the same head whatever
//     follows it; its method, target, version, field names and values all occur in the bytes;
//   - only localhost, 127.0.0.1 or [::1] with ":port" is taken for this machine, only
//     http://localhost|127.0.0.1|[::1]:port for the bridge's own page, and an origin taken for
//     well-formed has no path, blanks or markup;
//   - every answer starts with a well-formed status line whose Content-Length is the body's;
//   - the page is served only for GET or HEAD of "/" with one loopback Host, and a loopback
//     GET or HEAD of "/" always gets it;
//   - a foreign Host is always refused; a handshake reaches the WebSocket server only with no
//     Origin, the bridge's own, or the one the stand-in user allows, and the user is asked only
//     about well-formed origins.
#include "bridge/consent/originconsent.h"
#include "bridge/server/httprequest.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/lsan_interface.h>

#include <stdexcept>

namespace {

const QString kAllowed = QStringLiteral("http://allowed.example");

// The user, answering at once: one origin allowed, every other one refused.
class StandInUser : public ConsentAsker {
  public:
    bool canAsk() const override { return true; }
    void ask(const QString& origin, std::function<void(ConsentAnswer)> answer) override {
        FUZZ_CHECK(isWellFormedOrigin(origin), "asked about the origin %s", qPrintable(origin));
        answer(origin == kAllowed ? ConsentAnswer::Allow : ConsentAnswer::Deny);
    }
    void withdraw(const QString&) override {}
};

// The bridge's hub without a board and its endpoint on a free loopback port, built once.
struct Front {
    Front() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The consent reads the user's settings file; this run has none of its own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        static int argc = 1;
        static char name[] = "fuzz_http_front";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        logline::setSink([](const QString&) {});
        HubOptions options;
        options.consent_asker = &user;
        hub = new ZorviHub(*app, bus, bus, clock, options);
        server = new WsServer(*hub);
        // Every request sent here ends its head; the time-out only has to outlast a stall of
        // this process on a busy machine (the whole suite runs beside it), or an answer would
        // be cut off by it.
        server->setHeadTimeoutMs(3000);
        if (!server->listen(0)) std::abort();
        QFile file(QStringLiteral(":/web/viewer.html"));
        FUZZ_CHECK(file.open(QIODevice::ReadOnly), "no viewer page");
        page = file.readAll();
    }

    QTemporaryDir config;
    QApplication* app;
    StandInUser user;
    VirtualClock clock{0};
    FakeSerialBus bus{clock};
    ZorviHub* hub;
    WsServer* server;
    QByteArray page;
};

Front* front = nullptr;

bool contains(const QByteArray& bytes, const QByteArray& part) {
    return bytes.contains(part);
}

std::optional<HttpRequestHead> parse(const QByteArray& bytes, bool* threw) {
    *threw = false;
    try {
        return parseRequestHead(bytes);
    } catch (const std::invalid_argument&) {
        *threw = true;
        return std::nullopt;
    }
}

bool sameHead(const HttpRequestHead& a, const HttpRequestHead& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version &&
           a.fields == b.fields;
}

// The Host and Origin checks, with each of `values` as the host and as the origin.
void checkValues(const QList<QByteArray>& values, quint16 port) {
    const QByteArray suffix = ':' + QByteArray::number(port);
    for (const QByteArray& value : values) {
        if (isLoopbackHost(value, port)) {
            const QByteArray lower = value.toLower();
            FUZZ_CHECK(lower == "localhost" + suffix || lower == "127.0.0.1" + suffix ||
                           lower == "[::1]" + suffix,
                       "%s taken for this machine on port %u", value.constData(), port);
        }
        const QString origin = QString::fromUtf8(value);
        if (isOwnOrigin(origin, port)) {
            FUZZ_CHECK(origin == "http://localhost" + suffix ||
                           origin == "http://127.0.0.1" + suffix ||
                           origin == "http://[::1]" + suffix,
                       "%s taken for the bridge's own page", value.constData());
            FUZZ_CHECK(isWellFormedOrigin(origin), "the own origin %s is not well-formed",
                       value.constData());
        }
        if (isWellFormedOrigin(origin) && origin != "null" && origin != "file://") {
            static const QRegularExpression markup(QStringLiteral("[\\s<>\"'`/?#@\\\\]"));
            const int rest = origin.indexOf(QLatin1String("://"));
            FUZZ_CHECK(rest > 0 && origin.size() <= 255 && !origin.mid(rest + 3).contains(markup),
                       "%s taken for a well-formed origin", value.constData());
        }
    }
}

void checkParser(FuzzedDataProvider& in) {
    const quint16 port = in.ConsumeIntegral<quint16>();
    const QByteArray extra = QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    const QByteArray bytes = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    bool threw = false;
    const auto head = parse(bytes, &threw);
    const bool complete = bytes.contains("\r\n\r\n");
    FUZZ_CHECK(complete == (head.has_value() || threw), "head found: %d, empty line: %d",
               head.has_value(), complete);
    bool threwLater = false;
    const auto later = parse(bytes + extra, &threwLater);
    if (complete) {
        FUZZ_CHECK(threw == threwLater, "bytes after the head decide whether it parses");
        if (head) FUZZ_CHECK(sameHead(*head, *later), "bytes after the head change it");
    }
    if (!head) {
        checkValues(QList<QByteArray>{extra}, port);
        return;
    }
    FUZZ_CHECK(!head->method.isEmpty() && contains(bytes, head->method), "method not sent");
    FUZZ_CHECK(!head->target.isEmpty() && contains(bytes, head->target), "target not sent");
    FUZZ_CHECK(head->version.startsWith("HTTP/1.") && contains(bytes, head->version),
               "version not sent");
    FUZZ_CHECK(bytes.startsWith(head->method + ' ' + head->target + ' ' + head->version),
               "request line is not the start");
    for (const auto& [name, value] : head->fields) {
        FUZZ_CHECK(!name.isEmpty() && contains(bytes, name + ':'), "field name not sent");
        FUZZ_CHECK(contains(bytes, value) && value == value.trimmed(), "field value");
    }

    QList<QByteArray> values{extra};
    for (const auto& field : head->fields) values.append(field.second);
    checkValues(values, port);
}

QByteArray pick(FuzzedDataProvider& in, std::initializer_list<QByteArray> choices,
                size_t fuzzedMax) {
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, choices.size());
    if (i == choices.size())
        return QByteArray::fromStdString(in.ConsumeRandomLengthString(fuzzedMax));
    return *(choices.begin() + i);
}

struct Reply {
    bool answered = false;
    int status = 0;
    QByteArray headText;
    QByteArray body;
};

// Sends `request` to the endpoint and reads its answer: up to the end of a 101's head, or to
// the connection's end.
Reply exchange(const QByteArray& request) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, front->server->port());
    QElapsedTimer t;
    t.start();
    while (client.state() != QAbstractSocket::ConnectedState && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    FUZZ_CHECK(client.state() == QAbstractSocket::ConnectedState, "no connection");
    client.write(request);
    QByteArray got;
    while (t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        got += client.readAll();
        if (got.startsWith("HTTP/1.1 101 ") && got.contains("\r\n\r\n")) break;
        if (client.state() == QAbstractSocket::UnconnectedState) break;
        QThread::usleep(200);
    }
    got += client.readAll();
    client.abort();
    // Lets the server side see the end and clean up before the next input.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    Reply r;
    if (got.isEmpty()) return r;
    r.answered = true;
    const int end = got.indexOf("\r\n\r\n");
    FUZZ_CHECK(end > 0, "an answer without a complete head: %s", got.left(200).constData());
    r.headText = got.left(end);
    r.body = got.mid(end + 4);
    static const QRegularExpression statusLine(
        QStringLiteral("^HTTP/1\\.1 ([1-5][0-9][0-9]) [ -~]+$"));
    const QString first = QString::fromLatin1(r.headText.left(r.headText.indexOf("\r\n")));
    const auto m = statusLine.match(first);
    FUZZ_CHECK(m.hasMatch(), "bad status line: %s", qPrintable(first));
    r.status = m.captured(1).toInt();
    if (r.status != 101) {
        static const QRegularExpression length(QStringLiteral("\r\nContent-Length: ([0-9]+)\r\n"));
        const auto l = length.match(QString::fromLatin1(r.headText + "\r\n"));
        FUZZ_CHECK(l.hasMatch(), "no Content-Length in a %d", r.status);
        r.body = r.body.left(l.captured(1).toInt());  // a HEAD answer has none of it
    }
    return r;
}

void checkEndpoint(FuzzedDataProvider& in) {
    const QByteArray port = QByteArray::number(front->server->port());
    const QByteArray otherPort = QByteArray::number(front->server->port() ^ 1);
    QByteArray request = pick(in, {"GET", "HEAD", "POST", "OPTIONS", "get"}, 12) + ' ';
    request += pick(in, {"/", "/?port=1", "/index.html", "//", "/%2F", "*"}, 40) + ' ';
    request += pick(in, {"HTTP/1.1", "HTTP/1.0", "HTTP/2"}, 12) + "\r\n";
    const int hosts = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < hosts; ++i)
        request +=
            "Host: " +
            pick(in,
                 {"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port, "LocalHost:" + port,
                  "localhost", "localhost:" + otherPort, "evil.example:" + port,
                  "127.0.0.1.evil.example:" + port, "localhost:0" + port},
                 40) +
            "\r\n";
    if (in.ConsumeBool())
        request +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const int origins = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < origins; ++i)
        request += "Origin: " +
                   pick(in,
                        {"http://localhost:" + port, "http://127.0.0.1:" + port,
                         "http://[::1]:" + port, kAllowed.toUtf8(), "http://evil.example",
                         "http://localhost:" + otherPort, "null", "http://LOCALHOST:" + port},
                        80) +
                   "\r\n";
    request += QByteArray::fromStdString(in.ConsumeRandomLengthString(300));
    if (in.ConsumeIntegralInRange(0, 15) == 0) request += QByteArray(kMaxRequestHead, 'x');
    request += "\r\n\r\n";

    const Reply reply = exchange(request);
    bool threw = false;
    const auto head = parse(request.left(kMaxRequestHead), &threw);
    if (!head) {
        FUZZ_CHECK(reply.answered && reply.status == (threw ? 400 : 431),
                   "a %s head answered with %d", threw ? "bad" : "too long", reply.status);
        return;
    }
    const auto host = head->field("Host");
    const bool loopback = head->count("Host") == 1 && isLoopbackHost(*host, front->server->port());
    const bool page = (head->method == "GET" || head->method == "HEAD") && head->path() == "/";
    const bool handshake = loopback && head->isWebSocketUpgrade();
    const auto origin = head->field("Origin");
    const bool originPasses =
        !origin || (head->count("Origin") == 1 &&
                    (isOwnOrigin(QString::fromUtf8(*origin), front->server->port()) ||
                     QString::fromUtf8(*origin) == kAllowed));
    const QByteArray shown = request.left(300).toPercentEncoding(" /:");
    if (!reply.answered) {
        // Only a handshake handed on to the WebSocket server may be closed without a word:
        // that server refuses, for one, HTTP/1.0 handshakes so.
        FUZZ_CHECK(handshake && originPasses, "no answer to %s", shown.constData());
        return;
    }
    if (!loopback) FUZZ_CHECK(reply.status == 403, "foreign host answered with %d", reply.status);
    if (handshake && !originPasses)
        FUZZ_CHECK(reply.status == 403, "a refused origin answered with %d: %s", reply.status,
                   shown.constData());
    if (reply.status == 101)
        FUZZ_CHECK(handshake && originPasses, "a handshake passed: %s", shown.constData());
    if (reply.status == 200) {
        FUZZ_CHECK(loopback && page && !head->isWebSocketUpgrade(), "page served to %s",
                   shown.constData());
        FUZZ_CHECK(reply.body == (head->method == "GET" ? front->page : QByteArray()),
                   "the page served is not the viewer");
    }
    if (loopback && page && !head->isWebSocketUpgrade())
        FUZZ_CHECK(reply.status == 200, "the page refused with %d", reply.status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // What the platform plugin and the tray keep for the life of the process is not ours to
    // check here; the bridge's own tests run its start-up under LeakSanitizer.
    __lsan_disable();
    front = new Front;
    __lsan_enable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        checkEndpoint(in);
    else
        checkParser(in);
    return 0;
}
