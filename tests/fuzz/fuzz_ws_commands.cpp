// The bridge's WebSocket endpoint with its hub and a simulated board: a client sends a sequence
// of messages, well-formed commands with fuzzed fields and fuzzed text, then a ping. Holds that
//   - the connection either answers the final ping or is closed after an error line, never both
//     and never neither;
//   - a sequence of well-formed commands never ends the connection, gets one pong per ping, and
//     every file saved and script run arrives at the board exactly as sent.
#include "bridge/board/framerelay.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "serial/logline.h"
#include "sim/board/maixpyboard.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/lsan_interface.h>

#include <mutex>

namespace {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// The bridge, built once for the whole run: hub, endpoint on a free loopback port, and a board
// model on the fake bus, connected by the hub's watcher.
struct Bridge {
    Bridge() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // A fuzzed update_firmware stores its file in the data folder: a scratch one here.
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
        static int argc = 1;
        static char name[] = "fuzz_ws_commands";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        logline::setSink([this](const QString& line) {
            std::lock_guard lock(mutex);
            lines.append(line);
        });
        bus.plug(PortInfo{QStringLiteral("COM5"), QStringLiteral("USB Serial"),
                          usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
                 &board);
        HubOptions options;
        options.timing.watchMs = 50;
        options.timing.idleMs = 50;
        options.timing.frameWaitMs = 10;
        options.timing.errorMs = 100;
        options.timing.noFrameMs = 20;
        hub = new ZorviHub(*app, bus, bus, clock, options);
        server = new WsServer(*hub);
        if (!server->listen(0)) std::abort();
        hub->run();
        const bool connected = waitUntil(
            [this] { return hub->serial_port && hub->streamer->pendingJobs() == 0; }, 20000);
        FUZZ_CHECK(connected, "the board was not connected");
    }
    QTemporaryDir data;
    int count(const QString& prefix) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const QString& l : lines) n += l.startsWith(prefix);
        return n;
    }
    void clearLog() {
        std::lock_guard lock(mutex);
        lines.clear();
    }

    // Never destroyed: the process ends with the fuzzer, and the hub's link thread with it.
    QApplication* app;
    MaixPyBoard board;
    VirtualClock clock{0};
    FakeSerialBus bus{clock};
    ZorviHub* hub;
    WsServer* server;
    std::mutex mutex;
    QStringList lines;
};

QString text(FuzzedDataProvider& in, size_t max) {
    return QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(max)));
}

QString json(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

struct Expectation {
    int pings = 0;
    bool wellFormed = true;  // every message is a command with the fields it needs
    QHash<QString, QByteArray> files;
    std::optional<QString> script;
};

QString message(FuzzedDataProvider& in, Expectation& e) {
    switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
            ++e.pings;
            return json({{"cmd", "ping"}});
        case 1:
            return json({{"cmd", "start_camera"}});
        case 2:
            return json({{"cmd", "stop_camera"}});
        case 3: {
            const QString code = text(in, 200);
            e.script = code;
            return json({{"cmd", "run"}, {"code", code}});
        }
        case 4: {
            const QString name = text(in, 40);
            const QByteArray data = QByteArray::fromStdString(in.ConsumeRandomLengthString(3000));
            if (!name.contains(QChar(0)) && !name.isEmpty()) e.files[name] = data;
            return json({{"cmd", "save_file"},
                         {"file_name", name},
                         {"file_data", QString::fromLatin1(data.toBase64())}});
        }
        case 5:
            return json({{"cmd", "flash"}, {"url", text(in, 60)}});
        case 6: {
            // Text that may or may not decode: the board may store anything under this name.
            const QString name = text(in, 20);
            e.files.remove(name);
            e.wellFormed = false;
            return json({{"cmd", "save_file"}, {"file_name", name}, {"file_data", text(in, 200)}});
        }
        case 7: {
            // A ping among these would add a pong the count does not expect.
            const QString cmd = text(in, 20).replace(QLatin1String("ping"), QLatin1String("pin"));
            e.wellFormed = false;
            return json({{"cmd", cmd}, {"code", in.ConsumeIntegral<int>()}});
        }
        default:
            // Raw text may itself be a save or a run that replaces what came before.
            e.files.clear();
            e.script.reset();
            e.wellFormed = false;
            return text(in, 400)
                .replace(QLatin1String("ping"), QLatin1String("pin"))
                .replace(QLatin1String("\\u"), QLatin1String("u"));
    }
}

Bridge* bridge = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // What the platform plugin and its font database keep for the life of the process is
    // not ours to check here; the bridge's own tests run its start-up under LeakSanitizer.
    __lsan_disable();
    bridge = new Bridge;
    __lsan_enable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Expectation e;
    QStringList messages;
    const int n = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < n; ++i) messages << message(in, e);
    messages << json({{"cmd", "ping"}});
    ++e.pings;

    bridge->clearLog();
    QWebSocket ws;
    QStringList texts;
    bool closed = false;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& t) { texts << t; });
    QObject::connect(&ws, &QWebSocket::disconnected, [&] { closed = true; });
    ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(bridge->server->port())));
    // Both ends must be ready: a message sent before the client is connected is dropped.
    FUZZ_CHECK(waitUntil(
                   [&] {
                       return ws.state() == QAbstractSocket::ConnectedState &&
                              bridge->count(QStringLiteral("got connection stream")) > 0;
                   },
                   10000),
               "the endpoint did not take the connection");
    for (const QString& m : messages) ws.sendTextMessage(m);
    const QString pong = statusmsg::pong();
    const bool ended = waitUntil([&] { return closed || texts.count(pong) == e.pings; }, 20000);
    FUZZ_CHECK(ended, "neither the final pong nor a close: %d texts, %d of %d pongs; log: %s",
               int(texts.size()), int(texts.count(pong)), e.pings,
               qPrintable(bridge->lines.join(QLatin1String(" | "))));
    const bool errorLine = bridge->count(QStringLiteral("[ZorviServer] ERROR Stream :  ")) > 0;
    if (closed) {
        FUZZ_CHECK(errorLine, "closed without an error line");
        FUZZ_CHECK(!e.wellFormed, "well-formed commands ended the connection");
    } else {
        FUZZ_CHECK(!errorLine, "an error line, but the connection answered on");
        for (auto it = e.files.cbegin(); it != e.files.cend(); ++it)
            FUZZ_CHECK(bridge->board.savedFiles().value(it.key()) == it.value(),
                       "file %s did not arrive as sent", qPrintable(it.key()));
        if (e.script)
            FUZZ_CHECK(bridge->board.lastScript() == *e.script,
                       "the script did not arrive as sent");
    }

    ws.close();
    waitUntil([&] { return bridge->count(QStringLiteral("disconnected")) > 0; }, 10000);
    bridge->hub->camera = false;
    return 0;
}
