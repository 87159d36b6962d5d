#pragma once

#include "bridge/board/framerelay.h"
#include "bridge/server/wsconnection.h"
#include "bridge/server/wsserver.h"
#include "bridge/zorvihub.h"
#include "serial/fakeport.h"
#include "sim/board/maixpyboard.h"
#include "tests/common/eventwait.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// A device that only takes what the host writes, and never answers.
class SinkDevice : public Device {
  public:
    void received(const QByteArray& bytes) override {
        std::lock_guard lock(mutex);
        data += bytes;
    }
    QByteArray taken() const {
        std::lock_guard lock(mutex);
        return data;
    }

  private:
    mutable std::mutex mutex;
    QByteArray data;
};


// Runs the Python client (wsclient.py) against `url` with `steps`; returns what it printed, one
// JSON object per line. `whileRunning` is called in every turn of the event loop meanwhile.
QList<QJsonObject> runPythonClient(const QUrl& url, const QJsonArray& steps,
                                   const std::function<void()>& whileRunning = {});

// The board's USB identity on port `name`.
PortInfo boardPort(const QString& name);

// Collects the diagnostic lines of the bridge and the board link (from any thread).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    int count(const QString& line) const;
    bool has(const QString& line) const { return count(line) > 0; }
    // Index of the first line equal to `line` at or after `from`, -1 when none.
    int indexOf(const QString& line, int from = 0) const;

  private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// A WebSocket client of the test's own, on the test's thread.
class TestClient : public QObject {
    Q_OBJECT
  public:
    explicit TestClient(QObject* parent = nullptr);
    // Opens `url`; true once connected.
    bool open(const QUrl& url);
    void send(const QString& text) { ws.sendTextMessage(text); }
    bool isClosed() const { return closed; }

    QWebSocket ws;
    QString greeting;  // the serial/status a stream client is sent first (see connectClient)
    QStringList texts;
    int frames = 0;
    QByteArray lastFrame;
    bool closed = false;
};

// A clock that stands still in every sleep while it is held, and otherwise jumps like a
// virtual clock: it keeps the board link inside a long exchange for as long as a test needs.
class GateClock : public Clock {
  public:
    double now() const override;
    void sleepFor(double seconds) override;
    bool isVirtual() const override { return true; }
    void hold();
    void release();
    // True while some thread waits at the gate.
    bool someoneWaiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    double now_ = 1000.0;
    bool held_ = false;
    int waiting_ = 0;
};

// Fast waits for the hub's tasks, so a test does not spend seconds per pass.
HubTiming fastTiming();

// The hub with its WebSocket server on a free loopback port, the board link on the fake bus
// and the virtual clock. Boards are members declared before the hub, so they outlive its link.
class BridgeTest : public ::testing::Test {
  protected:
    ~BridgeTest() override;
    // Builds the hub and the server (and starts the two tasks when `run`).
    void startBridge(HubTiming timing = fastTiming(), bool run = true);
    QUrl url(const QString& path = QStringLiteral("/stream")) const;
    // A client connected to `path`, waited until the bridge has taken it. On "/stream" it also
    // waits for the board's status that every new client is sent first, and moves it from
    // `texts` to `greeting`.
    std::unique_ptr<TestClient> connectClient(const QString& path = QStringLiteral("/stream"));
    // Waits until the watcher has connected a board and the link has finished with it.
    bool waitConnected(const QString& port, MaixPyBoard& board);

    // Called on the hub's options before startBridge() builds the hub.
    std::function<void(HubOptions&)> tweakOptions;

    // Devices first, then the bus that refers to them, then the hub whose link uses the bus.
    VirtualClock clock{0};
    MaixPyBoard board;
    MaixPyBoard board2;
    std::unique_ptr<MaixPyBoard> faulty;  // a board built with fault options by the test
    SinkDevice sink;
    FakeSerialBus bus{clock};
    LogCapture log;
    QStringList notes;
    std::unique_ptr<ZorviHub> hub;
    std::unique_ptr<WsServer> server;
};
