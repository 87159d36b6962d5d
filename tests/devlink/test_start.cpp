// Starting and stopping the link against the MaixPy board model.
#include "sim/board/maixpyboard.h"
#include "tests/devlink/linkfixture.h"

#include <gtest/gtest.h>

namespace {

// Spaces are for reading only: "0D 0A 03" gives three bytes.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Compared as a whole log entry, so the trailing newline and the port name count.
const QString kOpenError =
    QStringLiteral("--- ERROR opening port: could not open port COM5: Permission denied ---\n");

// Finds the first write whose data equals `bytes` in full; the same bytes split over two writes
// would not match. If there is none, the test is marked failed but runs on with -1.
double timeOfWrite(const QList<FakeLineEvent>& events, const QByteArray& bytes) {
    for (const auto& e : events)
        if (e.kind == FakeLineEvent::Write && e.data == bytes) return e.time;
    ADD_FAILURE() << "no write of " << bytes.toHex().constData();
    return -1;
}

// Skips writes until the rate first becomes comm_baudrate. The flag is never cleared, so all later
// writes are included; without a switch the list is empty.
QList<QByteArray> writesAfterRateSwitch(const QList<FakeLineEvent>& events) {
    QList<QByteArray> out;
    bool switched = false;
    for (const auto& e : events) {
        if (e.kind == FakeLineEvent::Rate && e.baud == ZorviStreamer::comm_baudrate)
            switched = true;
        if (switched && e.kind == FakeLineEvent::Write) out.append(e.data);
    }
    return out;
}

}  // namespace

// Checks the end state of a normal start first, then the recorded line events with their times on
// the simulated clock.
TEST(LinkStart, BringsTheBoardIntoIdeModeWithTheExactSequence) {
    // The instant line adds no transfer time. The paced one costs 10 bit times per byte, so the
    // same sequence must hold with transmission delays added.
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced line" : "instant line");
        MaixPyBoard board;
        FakeLineOptions line;
        line.paced = paced;
        LinkFixture link(&board, line);
        link.streamer.start(link.name);

        EXPECT_TRUE(link.streamer.connected);
        EXPECT_EQ(
            link.log.lines,
            (QStringList{"[ZorviStreamer] starting ZorviStreamer", "[ZorviStreamer] opening port",
                         "[ZorviStreamer] openned port", "[ZorviStreamer] ZorviStreamer ready"}));
        EXPECT_TRUE(board.ideMode());
        EXPECT_TRUE(board.frameBufferEnabled());
        EXPECT_FALSE(board.cameraRunning());
        EXPECT_EQ(board.restarts(), 1);
        EXPECT_EQ(link.streamer.serial->baudRate(), 1500000);

        const auto events = link.bus.events(link.name);
        // Modem lines: recorded while closed, applied at the open, released after it.
        struct LineState {
            FakeLineEvent::Kind kind;
            double time;
            bool dtr, rts;
        };
        // DTR stays low while RTS goes high, low, high at 0.1 s steps before the port opens, and
        // drops once it is open. The open shares the time 0.2 with its neighbours, so the order of
        // the list matters as well as the times.
        const QList<LineState> expected = {{FakeLineEvent::Lines, 0.0, false, true},
                                           {FakeLineEvent::Lines, 0.1, false, false},
                                           {FakeLineEvent::Lines, 0.2, false, true},
                                           {FakeLineEvent::Open, 0.2, false, true},
                                           {FakeLineEvent::Lines, 0.2, false, false}};
        QList<FakeLineEvent> lineEvents;
        for (const auto& e : events)
            if (e.kind == FakeLineEvent::Lines || e.kind == FakeLineEvent::Open)
                lineEvents.append(e);
        // Must hold before the loop, which indexes both lists by the same `i`.
        ASSERT_EQ(lineEvents.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(lineEvents[i].kind, expected[i].kind) << i;
            EXPECT_NEAR(lineEvents[i].time, expected[i].time, 1e-6) << i;
            EXPECT_EQ(lineEvents[i].dtr, expected[i].dtr) << i;
            EXPECT_EQ(lineEvents[i].rts, expected[i].rts) << i;
        }
        // Index 3 is the Open event: the port opens at the slow rate and is switched later.
        EXPECT_EQ(lineEvents[3].baud, 115200);

        // Ctrl-C, then the mode switch text 0.5 s + the prompt read's 3 s later (fewer than
        // 64 bytes come), the rate switch 1 s after the echo, the commands 0.5 s after that.
        const QByteArray modeCode =
            "from machine import UART\r\nrepl = UART.repl_uart()\r\n"
            "repl.init(1500000, 8, None, 1, read_buf_len=2048, ide=True)\r\n\r\n";
        // Pins the length that `writeCost` below relies on.
        EXPECT_EQ(modeCode.size(), 114);
        EXPECT_EQ(ZorviStreamer::mode_code, modeCode);
        const double ctrlC = timeOfWrite(events, hex("0D 0A 03"));
        const double mode = timeOfWrite(events, modeCode);
        // 3.5 is the 0.5 s pause plus the 3 s read; on the paced line the three bytes of Ctrl-C
        // add 30 / 115200 s, about 0.26 ms.
        EXPECT_NEAR(mode - ctrlC, 3.5 + (paced ? 3 * 10.0 / 115200 : 0), 1e-6);
        double rateAt = -1, firstCommand = -1;
        for (const auto& e : events) {
            if (e.kind == FakeLineEvent::Rate && e.baud == 1500000) rateAt = e.time;
            // `rateAt` is set earlier in the same pass, so this takes the first write recorded
            // after the switch; the -1 in `firstCommand` keeps later writes from replacing it.
            if (rateAt >= 0 && e.kind == FakeLineEvent::Write && firstCommand < 0)
                firstCommand = e.time;
        }
        // 1140 / 115200 s, about 9.9 ms, still sent at the old rate.
        const double writeCost = paced ? 114 * 10.0 / 115200 : 0;
        // 26 bytes is the length of the first line of `modeCode` with its CR LF, about 2.3 ms.
        const double echoCost = paced ? 26 * 10.0 / 115200 : 0;
        EXPECT_NEAR(rateAt - mode, writeCost + echoCost + 1.0, 1e-6);
        EXPECT_NEAR(firstCommand - rateAt, 0.5, 1e-6);
        // The whole list is compared, so an extra, missing or reordered command fails.
        EXPECT_EQ(writesAfterRateSwitch(events),
                  (QList<QByteArray>{hex("30 8D 04 00 00 00"), hex("30 80 0C 00 00 00"),
                                     hex("30 06 00 00 00 00"), hex("30 0D 00 00 00 00 01 00")}));
    }
}

// Five failures use up the attempts: 0.2 s of modem line steps plus 1 s per failure puts the clock
// at 5.2 s.
TEST(LinkStart, FiveFailedOpensGiveUpAfterFiveSeconds) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.bus.failOpens(link.name, 5);
    link.streamer.start(link.name);
    EXPECT_FALSE(link.streamer.connected);
    EXPECT_NEAR(link.clock.now(), 0.2 + 5.0, 1e-6);
    QStringList expected = {"[ZorviStreamer] starting ZorviStreamer",
                            "[ZorviStreamer] opening port"};
    // One entry per failed attempt, between the opening line and the final message.
    for (int i = 0; i < 5; ++i) expected << kOpenError;
    expected << "[ZorviStreamer] cannot open port , retry = 0";
    EXPECT_EQ(link.log.lines, expected);
    // Giving up keeps the port object, though closed; stop() below is what drops it.
    ASSERT_TRUE(link.streamer.serial);
    EXPECT_FALSE(link.streamer.serial->isOpen());

    // Limits what is checked next to what stop() does: with no connection it must write nothing,
    // not even the reset command.
    link.bus.clearEvents(link.name);
    link.streamer.stop();
    EXPECT_FALSE(link.streamer.serial);
    EXPECT_TRUE(link.bus.written(link.name).isEmpty());
}

// The boundary of the test above: one failure fewer leaves the fifth attempt to succeed.
TEST(LinkStart, AFourthFailedOpenStillConnectsOnTheFifth) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.bus.failOpens(link.name, 4);
    link.streamer.start(link.name);
    EXPECT_TRUE(link.streamer.connected);
    EXPECT_EQ(link.log.lines.count(kOpenError), 4);
}

// A board that sends nothing must end the wait at 13.2 s in total, without an exception.
TEST(LinkStart, ASilentBoardGivesUpAfterTheQuietLimit) {
    MaixPyBoard::Options o;
    o.silent = true;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    // 0.3 s of pauses, the first read's 3 s, 99 quiet pauses of 0.1 s.
    EXPECT_NEAR(link.clock.now(), 0.3 + 3.0 + 9.9, 1e-6);
    EXPECT_EQ(link.log.lines.last(), "No welcome message");
    EXPECT_FALSE(link.streamer.connected);
}

// Tells apart three outcomes of start: a quiet return without a connection, an exception, and a
// connection despite an odd version.
TEST(LinkStart, EarlyExitsAndFailuresLeaveTheDocumentedState) {
    struct Row {
        const char* label;
        // Changes default options, so each row differs from a normal board by its own fault alone.
        std::function<void(MaixPyBoard::Options&)> fault;
        QString lastLog;  // last log line
        bool raises;      // start raised
        bool connected;
        // Shows how far start got: 115200 if it ended before the mode switch, 1500000 if after.
        qint32 baud;  // port rate afterwards
    };
    const QList<Row> rows = {
        {"welcome followed by more text", [](auto& o) { o.textAfterWelcome = true; },
         "No welcome message", false, false, 115200},
        {"no prompt", [](auto& o) { o.noPrompt = true; }, "[ZorviStreamer] could not enter repl",
         false, false, 115200},
        {"version 0.5.1", [](auto& o) { o.versionPatch = 1; },
         "[ZorviStreamer] ZorviStreamer ready", false, true, 1500000},
        {"short status",
         [](auto& o) {
             // One byte short: the request 30 8D 04 in the start sequence goes with a 4-byte
             // reply.
             o.shortReplyOpcode = 0x8D;
             o.shortReplyBytes = 3;
         },
         "[ZorviStreamer] openned port", true, false, 1500000},
        {"short version",
         [](auto& o) {
             // Likewise 11 bytes where the request carries 0C, that is 12.
             o.shortReplyOpcode = 0x80;
             o.shortReplyBytes = 11;
         },
         "[ZorviStreamer] openned port", true, false, 1500000},
        {"late version",
         [](auto& o) {
             // The whole reply does come, but 3.5 s late, longer than the 3 s a read waits.
             o.lateReplyOpcode = 0x80;
             o.lateReplySeconds = 3.5;
         },
         "[ZorviStreamer] openned port", true, false, 1500000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        MaixPyBoard::Options o;
        row.fault(o);
        // A new board and link per row, so no fault, log line or port state carries over.
        MaixPyBoard board(o);
        LinkFixture link(&board);
        bool raised = false;
        try {
            link.streamer.start(link.name);
        } catch (const LinkError&) {
            raised = true;
        }
        EXPECT_EQ(raised, row.raises);
        EXPECT_EQ(link.streamer.connected, row.connected);
        // In the rows that raise, the last line is still the one from the open: the exception
        // reports the failure, not the log.
        EXPECT_EQ(link.log.lines.last(), row.lastLog);
        ASSERT_TRUE(link.streamer.serial);
        // Even a failed start leaves the port open at its current rate; closing it is left to
        // stop().
        EXPECT_TRUE(link.streamer.serial->isOpen());
        EXPECT_EQ(link.streamer.serial->baudRate(), row.baud);
    }
}

// The version row above sees only the last log line; this one checks that the warning came too,
// and exactly once.
TEST(LinkStart, AnotherVersionIsLoggedAndTheLinkStillConnects) {
    MaixPyBoard::Options o;
    o.versionPatch = 1;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    EXPECT_TRUE(link.streamer.connected);
    EXPECT_EQ(link.log.lines.count("[ZorviStreamer] firmware version incorrect"), 1);
}

// The chatter keeps the line from ever going quiet, so only the bound on the whole wait can end
// it.
TEST(LinkStart, EndlessChatterEndsAtTheWholeWaitBound) {
    MaixPyBoard::Options o;
    o.endlessChatter = true;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    // Measuring from Ctrl-C leaves the time spent on the open and the welcome out of the sum.
    const double ctrlC = timeOfWrite(link.bus.events(link.name), hex("0D 0A 03"));
    // 0.5 s pause, then the wait runs until its bound has passed (plus one 10 ms pause at most).
    EXPECT_NEAR(link.clock.now() - ctrlC, 0.5 + ZorviStreamer::read_until_bound, 0.011);
    EXPECT_EQ(link.log.lines.last(), "[ZorviStreamer] could not enter repl");
    EXPECT_FALSE(link.streamer.connected);
}

TEST(LinkStart, ABoardRemovedMidExchangeRaisesAPortError) {
    MaixPyBoard::Options o;
    // 0x80 is the second command after the rate switch, so the board disappears when the port is
    // open and the exchange under way.
    o.vanishOnOpcode = 0x80;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    EXPECT_THROW(link.streamer.start(link.name), SerialError);
    EXPECT_FALSE(link.streamer.connected);
    link.streamer.stop();  // the close of a vanished port must not escape
    EXPECT_FALSE(link.streamer.serial);
}

// stop() sends the reset while the port is still open, then closes it; the second call must add no
// event.
TEST(LinkStop, ResetsOnlyAConnectedBoardAndIsIdempotent) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.streamer.start(link.name);
    ASSERT_TRUE(link.streamer.connected);
    link.bus.clearEvents(link.name);

    link.streamer.stop();
    link.streamer.stop();
    EXPECT_FALSE(link.streamer.connected);
    EXPECT_FALSE(link.streamer.serial);
    const auto events = link.bus.events(link.name);
    // Exact, so a second reset or close from the repeated stop() would show; it also guards the
    // indexing below.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].kind, FakeLineEvent::Write);
    EXPECT_EQ(events[0].data, hex("30 0C 00 00 00 00"));
    EXPECT_EQ(events[1].kind, FakeLineEvent::Close);
    EXPECT_EQ(board.restarts(), 2);  // the reset command restarted it
}

// Without a prompt start returns unconnected but with the port open, so stop() has a port to close
// and no board to reset.
TEST(LinkStop, AfterAnEarlyReturnClosesWithoutReset) {
    MaixPyBoard::Options o;
    o.noPrompt = true;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.bus.clearEvents(link.name);
    link.streamer.stop();
    const auto events = link.bus.events(link.name);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, FakeLineEvent::Close);
}

// A second start doesn't go through the reset command of stop(); it closes the old port and
// repeats the opening sequence.
TEST(LinkStart, StartWhileConnectedRunsTheWholeSequenceAgainWithoutReset) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.streamer.start(link.name);
    ASSERT_TRUE(link.streamer.connected);
    link.bus.clearEvents(link.name);
    link.streamer.start(link.name);
    EXPECT_TRUE(link.streamer.connected);
    // One restart per start: the reset command, ruled out below, is not the cause of the second.
    EXPECT_EQ(board.restarts(), 2);
    const auto events = link.bus.events(link.name);
    EXPECT_FALSE(link.bus.written(link.name).contains(hex("30 0C 00 00 00 00")));
    // Indexes of the first close and first open after the clear; -1 means not seen.
    int closeAt = -1, openAt = -1;
    for (int i = 0; i < events.size(); ++i) {
        if (events[i].kind == FakeLineEvent::Close && closeAt < 0) closeAt = i;
        if (events[i].kind == FakeLineEvent::Open && openAt < 0) openAt = i;
    }
    // Without this a missing close, -1, would pass the comparison below. A missing open fails
    // there by itself.
    ASSERT_GE(closeAt, 0);
    EXPECT_LT(closeAt, openAt);  // the old port is closed before the new one opens
}
