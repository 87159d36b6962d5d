/*
 * Checks the SLIP framing of the serial protocol, where c0 (END) delimits a packet and db (ESC)
 * starts an escape pair, against a device that plays back scripted bytes at set times. Outgoing
 * payloads are compared with the exact bytes on the line. Incoming bytes go through two readers
 * with different rules: `recv_one_return` skips noise and leaves the port open after a failure so
 * the caller can retry, while `read` insists on END as the first byte and closes the port on
 * failure. Time is measured on the fixture's clock, which makes the limits exact.
 */
#include "fixture.h"

#include "flasher/job/errors.h"

namespace {

class Framing : public FlasherTest {};

// c0 is sent as dbdc and db as dbdd. ESC has to be replaced first: for c0db that gives c0dbdd and
// then dbdcdbdd, whereas the other order would escape the ESC of the new dbdc pair a second time.
TEST_F(Framing, WriteEscapesEscBeforeEnd) {
    struct Row {
        const char* payload;
        const char* wire;
    } rows[] = {
        {"", "c0c0"},
        {"01c002db03", "c001dbdc02dbdd03c0"},
        {"dbdc", "c0dbdddcc0"},    // a payload that looks like an escape pair stays itself
        {"c0db", "c0dbdcdbddc0"},  // both bytes, END first
    };
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    for (const Row& row : rows) {
        bus.clearEvents(kPort);
        const qint64 n = loader.write(hex(row.payload));
        EXPECT_EQ(bus.written(kPort).toHex(), QByteArray(row.wire)) << row.payload;
        // The count returned is that of the line, not of the payload: the 5 bytes 01c002db03 take
        // 9 with two escapes and two ENDs.
        EXPECT_EQ(n, hex(row.wire).size());
        EXPECT_EQ(events(FakeLineEvent::Write).size(), 1) << "one write per frame";
    }
}

TEST_F(Framing, ReaderDecodesPackets) {
    struct Step {
        double delay;
        const char* bytes;
    };
    struct Row {
        const char* name;
        // Steps are fed with their delay in seconds. The 0.15 s pause is longer than one read of
        // 0.1 s, so the reader must remember a pending ESC from one read to the next.
        QList<Step> steps;
        const char* payload;
    } rows[] = {
        {"empty payload", {{0, "c0c0"}}, ""},
        {"escaped END", {{0, "c0e0dbdce1c0"}}, "e0c0e1"},
        {"escaped ESC", {{0, "c0dbddc0"}}, "db"},
        {"ESC pair then END pair", {{0, "c0dbdddbdcc0"}}, "dbc0"},
        {"END pair then ESC pair", {{0, "c0dbdcdbddc0"}}, "c0db"},
        {"noise before the first END", {{0, "0102ffdbc0e0e1c0"}}, "e0e1"},
        {"ESC then END drops the escape", {{0, "c041dbc0"}}, "41"},
        {"escape across a pause", {{0, "c0e0db"}, {0.15, "dcc0"}}, "e0c0"},
        {"started mid-frame", {{0, "e0e1c0c0d2e0c0"}}, ""},
        {"bytes after the packet stay", {{0, "c0d2e0c0c0ffc0"}}, "d2e0"},
    };
    for (const Row& row : rows) {
        // A new device and loader for each row keep leftovers, such as the c0ffc0 after the last
        // packet, out of the next one.
        ScriptDevice& dev = make<ScriptDevice>();
        MAIXLoader& loader = openLoader(&dev);
        for (const Step& s : row.steps) dev.feed(hex(s.bytes), s.delay);
        EXPECT_EQ(loader.recv_one_return().toHex(), QByteArray(row.payload)) << row.name;
        EXPECT_TRUE(portOpen()) << row.name;
    }
}

// A bad escape loses that reply only: the port stays open, and once the rest of the frame has
// been read past the next reply is read whole.
TEST_F(Framing, BadEscapeEndsThatReplyAndTheNextOneIsRead) {
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    // The error comes at 41, the byte after db, so e1e2c0 is still waiting when the call fails.
    dev.feed(hex("c0e0db41e1e2c0"));
    try {
        loader.recv_one_return();
        FAIL() << "no error";
    } catch (const GarbledReplyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid SLIP escape (b'\\xdb'b'A')"));
    }
    EXPECT_TRUE(portOpen());
    // Without this step the next call would skip e1e2, take the stale c0 as a start and the new
    // frame's c0 as its end, and return an empty packet.
    loader.discard_stale_reply();
    dev.feed(hex("c0d4e0c0"));
    EXPECT_EQ(loader.recv_one_return(), hex("d4e0"));
}

// A frame longer than any reply is dropped as garbled rather than collected without end.
TEST_F(Framing, OverlongReplyIsGarbled) {
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    // One byte over the limit is enough, and the closing END does not save the frame.
    dev.feed(hex("c0") + QByteArray(MAIXLoader::MAX_REPLY_SIZE + 1, 'x') + hex("c0"));
    EXPECT_THROW(loader.recv_one_return(), GarbledReplyError);
    EXPECT_TRUE(portOpen());
}

// Silence and a packet that never ends both run out of time between the budget and the budget
// plus one read (0.1 s), and leave the port open for a retry.
TEST_F(Framing, TimeBudgetCoversTheWholeCall) {
    struct Row {
        const char* name;
        double budget;
        bool trickle;
    } rows[] = {
        {"silence, early budget", 0.5, false},
        {"silence, later budget", 3.0, false},
        {"trickle without END", 0.5, true},
        {"trickle without END, later budget", 3.0, true},
    };
    for (const Row& row : rows) {
        ScriptDevice& dev = make<ScriptDevice>();
        MAIXLoader& loader = openLoader(&dev);
        job.ISP_RECEIVE_TIMEOUT = row.budget;
        if (row.trickle) {
            dev.feed(hex("c0"));
            // Bytes arrive every 0.03 s until about 6 s, well past the longer budget. A timer
            // restarted by each byte would not expire in time, so this proves that the budget
            // covers the call as a whole.
            for (int i = 1; i < 200; ++i) dev.feed(hex("41"), 0.03 * i);
        }
        const double start = clock.now();
        EXPECT_THROW(loader.recv_one_return(), TimeoutError) << row.name;
        const double took = clock.now() - start;
        EXPECT_GE(took, row.budget) << row.name;
        EXPECT_LE(took, row.budget + 0.1 + 1e-6) << row.name;
        EXPECT_TRUE(portOpen()) << row.name;
    }
}

TEST_F(Framing, BudgetIsReadAtEveryCall) {
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    job.ISP_RECEIVE_TIMEOUT = 3;
    dev.feed(hex("c0e0e0c0"), 2.0);  // later than the early budget, within the later one
    EXPECT_EQ(loader.recv_one_return().toHex(), QByteArray("e0e0"));
}

TEST_F(Framing, StreamReaderDeliversPacketsOfOneBatch) {
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    // Three packets in one delivery: 01, c002 with its END escaped, and an empty one. Bytes beyond
    // the first packet must be kept for the later calls.
    dev.feed(hex("c001c0c0dbdc02c0c0c0"));
    EXPECT_EQ(loader.read().toHex(), QByteArray("01"));
    EXPECT_EQ(loader.read().toHex(), QByteArray("c002"));
    EXPECT_EQ(loader.read().toHex(), QByteArray(""));
    EXPECT_TRUE(portOpen());
}

// The byte 01 before any END is an error here, though `recv_one_return` would skip it. A missing
// start and a missing end have separate timeout messages.
TEST_F(Framing, StreamReaderFailuresCloseThePort) {
    struct Row {
        const char* bytes;
        const char* message;
    } rows[] = {
        {"01", "Invalid head of packet (b'\\x01')"},
        {"", "Timed out waiting for packet header"},
        {"c00102", "Timed out waiting for packet content"},
        {"c001db07c0", "Invalid SLIP escape (b'\\xdb'b'\\x07')"},
    };
    for (const Row& row : rows) {
        ScriptDevice& dev = make<ScriptDevice>();
        MAIXLoader& loader = openLoader(&dev);
        // The empty row feeds nothing, which leaves the line silent.
        if (*row.bytes) dev.feed(hex(row.bytes));
        try {
            loader.read();
            // ADD_FAILURE records the failure and carries on, so the port check and the remaining
            // rows still run.
            ADD_FAILURE() << "no error for " << row.bytes;
        } catch (const FlasherError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(row.message));
        }
        EXPECT_FALSE(portOpen()) << row.bytes;
    }
}

TEST_F(Framing, ReadLoopDumpsBytesAsHex) {
    ScriptDevice& dev = make<ScriptDevice>();
    MAIXLoader& loader = openLoader(&dev);
    dev.feed(hex("c0"));
    // The second byte comes between two reads, so two of them time out first and print their label
    // with no data after it.
    dev.feed(hex("0a"), 0.25);
    testing::internal::CaptureStdout();
    loader.read_loop(4);  // reads end at 0, 0.1, 0.2 and 0.25 s
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump, "[RECV] raw data: c0[RECV] raw data: [RECV] raw data: [RECV] raw data: 0a");
}

}  // namespace
