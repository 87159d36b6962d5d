#include "bridgefixture.h"

#include "bridge/app.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hubconstants.h"
#include "bridge/resources.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QResource>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTimer>

#include <thread>

#include <unistd.h>

namespace {

class Shell : public BridgeTest {
  protected:
    void SetUp() override { initBridgeResources(); }
};

// The "Exit" item of whatever tray menu exists now, as the user would find it.
QAction* exitAction() {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w))
            for (QAction* a : menu->actions())
                if (a->text() == QLatin1String("Exit")) return a;
    return nullptr;
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

TEST_F(Shell, IconsAreCompiledInUncompressedAt512Square) {
    const std::pair<const char*, qint64> icons[] = {{":/icons/zorvi.png", 39520},
                                                    {":/icons/settings.png", 37722}};
    for (const auto& [path, size] : icons) {
        SCOPED_TRACE(path);
        QResource res(QString::fromLatin1(path));
        ASSERT_TRUE(res.isValid());
        EXPECT_EQ(res.compressionAlgorithm(), QResource::NoCompression);
        EXPECT_EQ(res.size(), size);
        const QImage image(QString::fromLatin1(path));
        EXPECT_EQ(image.size(), QSize(512, 512));
        EXPECT_TRUE(image.hasAlphaChannel());
    }
}

TEST_F(Shell, TrayShowsTooltipMenuAndStartupNotification) {
    startBridge(fastTiming(), false);
    EXPECT_EQ(notes, QStringList{hubconst::RUNNING_TEXT});
    EXPECT_EQ(hub->_tray->toolTip(), hubconst::RUNNING_TEXT);
    EXPECT_FALSE(hub->_tray->icon().isNull());
    ASSERT_NE(hub->_tray->contextMenu(), nullptr);
    // What the menu shows while no firmware update runs.
    QStringList items;
    QList<QAction*> shown;
    for (QAction* action : hub->_tray->contextMenu()->actions()) {
        if (!action->isVisible()) continue;
        shown << action;
        items << (action->isSeparator() ? QStringLiteral("--") : action->text());
    }
    EXPECT_EQ(items,
              (QStringList{QStringLiteral("Update board firmware\u2026"),
                           QStringLiteral("Open viewer"), QStringLiteral("Start at login"),
                           QStringLiteral("About"), QStringLiteral("--"), QStringLiteral("Exit")}));
    ASSERT_EQ(shown.size(), 6);
    EXPECT_TRUE(shown[2]->isCheckable());
    EXPECT_EQ(hub->_tray->contextMenu()->parent(), hub->_widget.get());
    EXPECT_FALSE(hub->_widget->isVisible());
}

TEST_F(Shell, TooltipNamesTheServedPortAndTheNotificationStaysAsItIs) {
    tweakOptions = [](HubOptions& o) { o.served_port = QStringLiteral("rfc2217://rack:4001"); };
    startBridge(fastTiming(), false);
    EXPECT_EQ(notes, QStringList{hubconst::RUNNING_TEXT});
    EXPECT_EQ(
        hub->_tray->toolTip(),
        QStringLiteral("Nimbrel Zorvicam Bridge is running.\nBoard port: rfc2217://rack:4001"));
}

TEST_F(Shell, OnlyAPlainClickWritesIconClicked) {
    startBridge(fastTiming(), false);
    for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::Context, QSystemTrayIcon::Unknown}) {
        emit hub->_tray->activated(reason);
    }
    EXPECT_FALSE(log.has(QStringLiteral("Icon Clicked")));
    emit hub->_tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Icon Clicked")});
}

TEST_F(Shell, ExitItemCallsTheHubsExitCallbackWhenSet) {
    startBridge(fastTiming(), false);
    hub->_tray->_exit_action->trigger();  // nothing set yet: nothing happens
    int calls = 0;
    hub->event_exit_app = [&](ZorviHub& h) {
        EXPECT_EQ(&h, hub.get());
        ++calls;
    };
    hub->_tray->_exit_action->trigger();
    EXPECT_EQ(calls, 1);
}

// The whole bridge: Exit closes the client's connection ("disconnected"), then the tasks end,
// and the status is 0.
TEST_F(Shell, ExitClosesConnectionsThenEndsTheTasksWithStatusZero) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    const quint16 port = freePort();
    TestClient client;
    QTimer driver;
    int step = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (step == 0 && board.lastScript() == hubconst::script_test) {
            step = 1;
            client.ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(port)));
        } else if (step == 1 && log.has(QStringLiteral("got connection stream"))) {
            step = 2;
            exitAction()->trigger();
        }
    });
    driver.start(10);
    BridgeEnv env{&bus, &bus, &clock, port};
    const int status = runBridge(*qApp, env);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(step, 2);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QStringLiteral("disconnected"),
                           QStringLiteral("[ZorviServer] >SerialConnector< end"),
                           QStringLiteral("[ZorviServer] >SerialStreamer< end")}));
    EXPECT_TRUE(waitUntil([&] { return client.isClosed(); }));
    // Exit leaves the board alone: no reset command after the connect.
    EXPECT_FALSE(bus.written(QStringLiteral("COM5")).contains(QByteArray::fromHex("300c00000000")));
}

TEST_F(Shell, PortTakenEndsWithAFailureStatus) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    BridgeEnv env{&bus, &bus, &clock, squatter.serverPort()};
    const int status = runBridge(*qApp, env);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(log.has(QStringLiteral("[ZorviServer] >SerialConnector< end")));
    EXPECT_TRUE(log.has(QStringLiteral("[ZorviServer] >SerialStreamer< end")));
    EXPECT_TRUE(squatter.isListening());
}

// While the board link sits inside a start that a silent board keeps waiting, the endpoint
// still answers at once.
TEST_F(Shell, PingIsAnsweredWhileABoardStartIsBlocked) {
    GateClock gate;
    FakeSerialBus gateBus(gate);
    gateBus.plug(boardPort(QStringLiteral("COM5")), nullptr);  // nothing ever answers
    gate.hold();
    {
        HubOptions options;
        options.timing = fastTiming();
        ZorviHub gatedHub(*qApp, gateBus, gateBus, gate, options);
        WsServer gatedServer(gatedHub);
        ASSERT_TRUE(gatedServer.listen(0));
        gatedHub.run();
        ASSERT_TRUE(waitUntil([&] { return gate.someoneWaiting(); }));
        ASSERT_TRUE(log.has(QStringLiteral("[ZorviStreamer] starting ZorviStreamer")));

        TestClient client;
        ASSERT_TRUE(
            client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(gatedServer.port()))));
        QElapsedTimer t;
        t.start();
        client.send(QStringLiteral(R"({"cmd": "ping"})"));
        ASSERT_TRUE(waitUntil([&] { return !client.texts.isEmpty(); }, 2000));
        EXPECT_LT(t.elapsed(), 1000);  // loose: the real figure is in the benchmark
        EXPECT_TRUE(gate.someoneWaiting());
        EXPECT_FALSE(log.has(QStringLiteral("No welcome message")));

        gate.release();
        EXPECT_TRUE(waitUntil([&] { return log.has(QStringLiteral("No welcome message")); }));
        gatedHub.cancel_tasks();
    }
}

// The child's side of the test below: a bridge whose board start is held, then "Exit".
[[noreturn]] void exitDuringBlockedStart() {
    initBridgeResources();
    GateClock gate;
    FakeSerialBus gateBus(gate);
    gateBus.plug(boardPort(QStringLiteral("COM5")), nullptr);
    gate.hold();
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!gate.someoneWaiting()) return;
        driver.stop();
        // Fails the child with status 7 if exit still hangs after two seconds.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::_Exit(7);
        }).detach();
        exitAction()->trigger();
    });
    driver.start(10);
    BridgeEnv env{&gateBus, &gateBus, &gate, freePort()};
    const int status = runBridge(*qApp, env);
    std::exit(status == 0 ? 3 : 4);  // reached only if runBridge returned
}

// Exit must not wait for an exchange that blocks the board link: the process ends with status 0
// at once. Run in a child process, since the bridge then ends the process itself.
TEST_F(Shell, ExitDuringABlockedStartEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitDuringBlockedStart(), ::testing::ExitedWithCode(0), "");
}

// The child's side of the test below: two hubs without a system tray; the status is the number
// of times standard error was told that the icon cannot be shown.
[[noreturn]] void countTrayWarnings() {
    initBridgeResources();
    QTemporaryFile err;
    if (!err.open()) std::_Exit(100);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(err.handle(), 2);
    {
        VirtualClock clock;
        FakeSerialBus bus(clock);
        for (int i = 0; i < 2; ++i) ZorviHub hub(*qApp, bus, bus, clock);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    err.seek(0);
    const int count = err.readAll().count("No system tray is available");
    std::_Exit(tray_usable() ? 101 : count);
}

TEST_F(Shell, WithoutATraySayingSoOnceOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(countTrayWarnings(), ::testing::ExitedWithCode(1), "");
}
