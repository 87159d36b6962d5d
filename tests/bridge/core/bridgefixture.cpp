/*
 * Runs the bridge inside the test process and gives tests the clients, log capture and clock they
 * drive it with. startBridge() builds the hub and then the server on top of it, and url() can only
 * be asked for after that because it reads the server's port. Client and bridge share one thread,
 * so nothing moves between them unless the event loop turns; that is why the waits here go through
 * waitUntil(). LogCapture and GateClock may be used from other threads and guard their state with
 * a mutex.
 */
#include "bridgefixture.h"

#include "bridge/hubconstants.h"
#include "serial/logline.h"
#include "tests/common/hostprocess.h"

#include <QApplication>
#include <QJsonDocument>
#include <QProcess>

QList<QJsonObject> runPythonClient(const QUrl& url, const QJsonArray& steps,
                                   const std::function<void()>& whileRunning) {
    HostProcess py;  // a Linux program, also for the Windows build
    py.start(QStringLiteral(ZC_PYTHON),
             {QStringLiteral("-I"), QStringLiteral(ZC_TEST_SOURCE_DIR "/wsclient.py"),
              url.toString(), QString::fromUtf8(QJsonDocument(steps).toJson())});
    // The client talks to a bridge living in this process, so the wait has to keep the event loop
    // turning; a plain blocking wait would leave the client without answers until the 60 s ran
    // out.
    EXPECT_TRUE(waitUntil(
        [&] {
            if (whileRunning) whileRunning();
            return py.state() == QProcess::NotRunning;
        },
        60000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    QList<QJsonObject> out;
    // Output that ends in a newline splits into a last, empty piece, which must not become an
    // empty object in the result.
    for (const QByteArray& line : py.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

PortInfo boardPort(const QString& name) {
    return PortInfo{name, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523};
}

LogCapture::LogCapture() {
    logline::setSink([this](const QString& line) {
        std::lock_guard lock(mutex_);
        lines_.append(line);
    });
}

LogCapture::~LogCapture() {
    // The sink holds a pointer to this object, so it has to be replaced before the members go.
    logline::setSink({});
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int LogCapture::count(const QString& line) const {
    std::lock_guard lock(mutex_);
    return lines_.count(line);
}

int LogCapture::indexOf(const QString& line, int from) const {
    std::lock_guard lock(mutex_);
    return lines_.indexOf(line, from);
}

TestClient::TestClient(QObject* parent) : QObject(parent) {
    connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) { texts << t; });
    connect(&ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& b) {
        ++frames;
        lastFrame = b;
    });
    connect(&ws, &QWebSocket::disconnected, this, [this] { closed = true; });
}

bool TestClient::open(const QUrl& url) {
    ws.open(url);
    // A refused connection sets `closed` and ends the wait early instead of using up the whole
    // timeout.
    return waitUntil([this] { return ws.state() == QAbstractSocket::ConnectedState || closed; }) &&
           !closed;
}

double GateClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void GateClock::sleepFor(double seconds) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Waiting gives up the mutex, so now(), hold(), release() and someoneWaiting() still work
    // while a sleeper stands at the gate. With the gate open, sleepFor(0.5) at 1000.0 returns at
    // once and leaves the clock at 1000.5.
    cv_.wait(lock, [this] { return !held_; });
    --waiting_;
    if (seconds > 0) now_ += seconds;
}

void GateClock::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void GateClock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    cv_.notify_all();
}

bool GateClock::someoneWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

HubTiming fastTiming() {
    HubTiming t;
    t.watchMs = 50;
    t.idleMs = 50;
    t.frameWaitMs = 10;
    t.errorMs = 100;
    t.noFrameMs = 20;
    return t;
}

BridgeTest::~BridgeTest() {
    // The server was built on a reference to the hub, so it goes first. The hub is null in a test
    // that never called startBridge().
    server.reset();
    if (hub) hub->cancel_tasks();
    hub.reset();
    // Let sockets and handlers scheduled for deletion go before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void BridgeTest::startBridge(HubTiming timing, bool run) {
    HubOptions options;
    options.timing = timing;
    options.notify_observer = [this](const QString& text) { notes << text; };
    // Runs after the defaults are filled in, so a test can override the timing and the observer
    // too.
    if (tweakOptions) tweakOptions(options);
    hub = std::make_unique<ZorviHub>(*qApp, bus, bus, clock, options);
    server = std::make_unique<WsServer>(*hub);
    ASSERT_TRUE(server->listen(0)) << server->errorString().toStdString();
    if (run) hub->run();
}

QUrl BridgeTest::url(const QString& path) const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server->port()).arg(path));
}

std::unique_ptr<TestClient> BridgeTest::connectClient(const QString& path) {
    auto client = std::make_unique<TestClient>();
    // Counted before opening, so that lines from earlier clients don't satisfy the wait below:
    // with two already logged, it waits for a third.
    const int before = log.count(QStringLiteral("got connection stream"));
    const bool opened = client->open(url(path));
    if (path == QLatin1String("/stream")) {
        EXPECT_TRUE(opened);
        EXPECT_TRUE(
            waitUntil([&] { return log.count(QStringLiteral("got connection stream")) > before; }));
        EXPECT_TRUE(waitUntil([&] { return !client->texts.isEmpty(); }));
        if (!client->texts.isEmpty()) client->greeting = client->texts.takeFirst();
        EXPECT_TRUE(client->greeting.startsWith(QStringLiteral(R"({"topic": "serial/status", )")))
            << client->greeting.toStdString();
    }
    return client;
}

bool BridgeTest::waitConnected(const QString& port, MaixPyBoard& b) {
    return waitUntil([&] {
        return hub->serial_port == port && b.lastScript() == hubconst::script_test &&
               hub->streamer->pendingJobs() == 0;
    });
}
