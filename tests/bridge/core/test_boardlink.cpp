#include "bridgefixture.h"

#include "bridge/board/boardlink.h"

#include <QThread>

#include <atomic>

// Jobs run in the order posted, on a thread that is not the GUI thread; results and errors come
// back on the GUI thread; a reply whose context has gone is dropped.
TEST(BoardLink, RunsJobsInOrderOffTheGuiThreadAndRepliesOnIt) {
    VirtualClock clock;
    FakeSerialBus bus(clock);
    BoardLink link(bus, clock);
    QStringList order;
    std::atomic<bool> offGui{true};
    QThread* gui = QThread::currentThread();
    QStringList replies;
    for (int i = 0; i < 5; ++i) {
        link.post<int>(
            &link,
            [&, i](ZorviStreamer&) {
                offGui = offGui && QThread::currentThread() != gui;
                return i * i;
            },
            [&](int r) {
                EXPECT_EQ(QThread::currentThread(), gui);
                replies << QString::number(r);
            },
            {});
    }
    QString failure;
    link.post(
        &link, [](ZorviStreamer& s) { s.exec_script(QStringLiteral("x")); },  // no port: throws
        [] { ADD_FAILURE() << "a job without a port succeeded"; },
        [&](const QString& why) { failure = why; });
    ASSERT_TRUE(waitUntil([&] { return link.pendingJobs() == 0; }));
    EXPECT_TRUE(offGui);
    EXPECT_EQ(replies, (QStringList{"0", "1", "4", "9", "16"}));
    EXPECT_FALSE(failure.isEmpty());

    auto* context = new QObject;
    bool called = false;
    std::atomic<bool> ran{false};
    link.post<int>(
        context,
        [&](ZorviStreamer&) {
            ran = true;
            return 1;
        },
        [&](int) { called = true; }, {});
    delete context;
    ASSERT_TRUE(waitUntil([&] { return link.pendingJobs() == 0; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(called);
}
