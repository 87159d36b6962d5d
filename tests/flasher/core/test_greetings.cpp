/*
 * Runs the two greetings and the acknowledgement rules against a simulated chip or scripted
 * replies. `flash_greeting` addresses the running stub and retries after most kinds of bad answer,
 * with a warning for each and a limit of eleven attempts; `greeting` addresses ISP mode, sends
 * once and passes failures on. Fault rules make the chip misbehave for a given op, and the tests
 * then look at the greetings sent, the log, the elapsed time and whether the port is still open. A
 * cancelled job is tracked by separate flags in the loader and the job, which are cleared at
 * different times.
 */
#include "fixture.h"

#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"

namespace {

using Fault = K210Chip::Fault;

class Greetings : public FlasherTest {
  protected:
    // Counts complete greeting frames among the raw bytes written to the port, which gives the
    // number of attempts.
    int greetingsSent() const { return bus.written(kPort).count(flashGreetingRequest()); }
    K210Chip& chip = make<K210Chip>();
};

TEST_F(Greetings, StubAnsweringAtOnce) {
    MAIXLoader& loader = openStub(chip);
    const double start = clock.now();
    loader.flash_greeting();
    EXPECT_EQ(greetingsSent(), 1);
    EXPECT_EQ(out.lines(),
              QStringList{"\x1b[32m\x1b[1m[INFO]\x1b[0m Boot to Flashmode Successfully \x1b[0m"});
    // Input and output are each discarded once for the one attempt.
    EXPECT_EQ(events(FakeLineEvent::DiscardInput).size(), 1);
    EXPECT_EQ(events(FakeLineEvent::DiscardOutput).size(), 1);
    EXPECT_LT(clock.now() - start, 0.1);
}

TEST_F(Greetings, SilentStubGivesUpAfterElevenGreetings) {
    MAIXLoader& loader = openStub(chip);
    // With no count given the rule applies to each greeting in turn, so the stub stays silent
    // through all the attempts.
    chip.addFault({0xD2, Fault::Silent});
    const double start = clock.now();
    try {
        loader.flash_greeting();
        FAIL() << "greeting succeeded";
    } catch (const FlasherError& e) {
        EXPECT_EQ(e.message(), job.errorText({"Failed to Connect to K210's Stub"}));
    }
    const double took = clock.now() - start;
    // One first attempt and ten retries. The last failure raises the error instead of announcing a
    // retry, hence ten warnings.
    EXPECT_EQ(greetingsSent(), 11);
    EXPECT_EQ(out.count("Timeout Error, retrying..."), 10);
    EXPECT_FALSE(portOpen());
    // 11 waits of 3 to 3.1 s and 10 pauses of 0.1 s.
    EXPECT_GE(took, 11 * 3.0 + 1.0);
    EXPECT_LE(took, 11 * 3.1 + 1.0 + 1e-6);
}

// One bad reply, then the stub answers: the warning names the kind of failure.
TEST_F(Greetings, RetryWarningsByKindOfFailure) {
    // A wrong reason, or an op that is listed but isn't the greeting's, is an unexpected return. A
    // reply shorter than the two-byte head is an index error, and an op missing from the table
    // makes the parser throw, which is reported as the general error. The late answer takes 3.5 s,
    // beyond the longest wait of 3.1 s. The count of 1 in each rule lets the second greeting
    // through.
    struct Row {
        const char* name;
        K210Chip::FaultRule fault;
        const char* warning;
    } rows[] = {
        {"D2 E1",
         {0xD2, Fault::Replace, 0, 1, 0, hex("d2e1")},
         "Unexcepted Return recevied, retrying..."},
        {"D7 E0",
         {0xD2, Fault::Replace, 0, 1, 0, hex("d7e0")},
         "Unexcepted Return recevied, retrying..."},
        {"D2 00",
         {0xD2, Fault::Replace, 0, 1, 0, hex("d200")},
         "Unexcepted Return recevied, retrying..."},
        {"empty packet", {0xD2, Fault::Empty, 0, 1}, "Index Error, retrying..."},
        {"one byte", {0xD2, Fault::Short, 0, 1}, "Index Error, retrying..."},
        {"unlisted op",
         {0xD2, Fault::Replace, 0, 1, 0, hex("05e0")},
         "Unexcepted Error, retrying..."},
        {"late answer", {0xD2, Fault::Late, 0, 1, 3.5}, "Timeout Error, retrying..."},
    };
    for (const Row& row : rows) {
        K210Chip& stub = make<K210Chip>();
        // Nothing is cleared between rows, so the counts below rely on each newly opened stub
        // starting with fresh records of bytes and log.
        MAIXLoader& loader = openStub(stub);
        stub.addFault(row.fault);
        loader.flash_greeting();
        EXPECT_EQ(greetingsSent(), 2) << row.name;
        const QStringList lines = out.lines();
        // An assertion, since the lines are indexed next.
        ASSERT_EQ(lines.size(), 2) << row.name << ": " << out.text.toStdString();
        EXPECT_EQ(lines[0],
                  "\x1b[33m\x1b[1m[WARN]\x1b[0m " + QString::fromLatin1(row.warning) + " \x1b[0m")
            << row.name;
        EXPECT_TRUE(lines[1].contains("Boot to Flashmode Successfully")) << row.name;
    }
}

// The stub's own text (its clock fallback, sent before its first answer) is shown once between
// rules and read past: the greeting is answered on its first attempt.
TEST_F(Greetings, StubTextBeforeTheReplyIsShownAndReadPast) {
    MAIXLoader& loader = openStub(chip);
    const QByteArray text = "Flash stub: the PLL did not lock; running on the 26 MHz input";
    // The text travels as a packet of its own, op d1 with reason 00, ahead of the real reply.
    // Counting it as the answer would cost an attempt.
    chip.addFault({0xD2, Fault::Prefix, 0, 1, 0, hex("d100") + text});
    // Has to be set before the greeting, which is what fills in `stub_extensions_version`.
    loader.stub_is_builtin = true;
    loader.flash_greeting();
    EXPECT_EQ(greetingsSent(), 1);
    EXPECT_EQ(out.count(QString::fromLatin1(text)), 1) << out.text.toStdString();
    EXPECT_EQ(out.count("retrying"), 0) << out.text.toStdString();
    EXPECT_EQ(out.lines().last(),
              "\x1b[32m\x1b[1m[INFO]\x1b[0m Boot to Flashmode Successfully \x1b[0m");
    EXPECT_EQ(int(loader.stub_extensions_version), 2) << "the reply after the text was read";
}

TEST_F(Greetings, ReasonOutsideTheTableEndsAtOnce) {
    MAIXLoader& loader = openStub(chip);
    // The op is right but reason 55 is in no table. Unlike an unlisted op, this is not retried:
    // the error leaves `flash_greeting` after one attempt.
    chip.addFault({0xD2, Fault::Replace, 0, 1, 0, hex("d255")});
    EXPECT_THROW(loader.flash_greeting(), InvalidValueError);
    EXPECT_EQ(greetingsSent(), 1);
}

// A garbled reply costs one attempt: the port stays open and the next greeting is answered.
TEST_F(Greetings, BadEscapeCostsOneAttemptAndThePortStaysOpen) {
    MAIXLoader& loader = openStub(chip);
    // A broken escape gets the same general warning as an unlisted op.
    chip.addFault({0xD2, Fault::CorruptEscape, 0, 1});
    EXPECT_NO_THROW(loader.flash_greeting());
    EXPECT_EQ(out.count("Unexcepted Error, retrying..."), 1);
    EXPECT_EQ(greetingsSent(), 2);
    EXPECT_TRUE(portOpen());
}

TEST_F(Greetings, KillDuringTheGreetingCancelsOnce) {
    MAIXLoader& loader = openStub(chip);
    chip.addFault({0xD2, Fault::Silent});
    out.calls.clear();
    // The job's own thread reaches kill through the log, as a progress callback would.
    job.print_callback = [this](const LogPieces& pieces, const std::optional<QString>&) {
        for (const LogPiece& p : pieces)
            if (p.text() == QLatin1String("Timeout Error, retrying...")) job.kill();
    };
    try {
        loader.flash_greeting();
        FAIL();
    } catch (const CancelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancel"));
    }
    EXPECT_EQ(greetingsSent(), 1);
    EXPECT_FALSE(portOpen());
    // `kill` reaches both objects. The loader drops its flag as it cancels, so its next check
    // passes; the job keeps its own until `resetJobState`.
    EXPECT_NO_THROW(loader.checkKillExit()) << "the loader's flag was cleared";
    EXPECT_THROW(job.checkKillExit(), CancelError) << "the job's flag stays until the next job";
}

// In ISP mode a reply that can be parsed is enough, whatever its op or reason. An unlisted op is
// only logged as a warning, where the stub's greeting would retry.
TEST_F(Greetings, IspGreetingCountsAnyReply) {
    struct Row {
        const char* name;
        std::optional<K210Chip::FaultRule> fault;
        const char* log;
    } rows[] = {
        {"C2 E0", std::nullopt, ""},
        {"05 E0", K210Chip::FaultRule{0xC2, Fault::Replace, 0, -1, 0, hex("05e0")},
         "Warning: recv unknown op 5\n"},
        {"D1 text", K210Chip::FaultRule{0xC2, Fault::Replace, 0, -1, 0, hex("d100") + "hi"}, ""},
    };
    for (const Row& row : rows) {
        K210Chip& rom = make<K210Chip>();
        MAIXLoader& loader = openLoader(&rom);
        rom.setMode(K210Chip::Mode::Isp);
        if (row.fault) rom.addFault(*row.fault);
        // Drops the default baud rate line that constructing the loader logged.
        out.text.clear();
        EXPECT_NO_THROW(loader.greeting()) << row.name;
        EXPECT_EQ(out.text, QString::fromLatin1(row.log)) << row.name;
        // Only the last 15 bytes, the length of the greeting frame, are compared, so earlier
        // traffic doesn't matter.
        EXPECT_EQ(bus.written(kPort).right(15), ispGreetingRequest());
    }
}

TEST_F(Greetings, IspGreetingFailuresPropagate) {
    MAIXLoader& loader = openLoader(&chip);
    chip.setMode(K210Chip::Mode::Isp);
    // Each rule is used up by one request, in this order: the first greeting meets silence, the
    // second a short reply.
    chip.addFault({0xC2, Fault::Silent, 0, 1});
    chip.addFault({0xC2, Fault::Short, 0, 1});
    const double start = clock.now();
    EXPECT_THROW(loader.greeting(), TimeoutError);
    // The 0.5 s budget plus one read of 0.1 s, which leaves no room for a second attempt.
    EXPECT_LE(clock.now() - start, 0.6 + 1e-6);
    EXPECT_THROW(loader.greeting(), ShortResponseError);
    EXPECT_TRUE(portOpen());
}

// Acknowledgement rules of both modes over the same replies (op D1 is listed in both tables;
// neither rule looks at the op).
TEST_F(Greetings, AcknowledgementRules) {
    // `Ack` and `Nak` are the true and false results, `Invalid` an exception because the reason is
    // not in that mode's table. Reason 00 is accepted in ISP mode but refused in flash mode, and
    // E4 is known to flash mode only. ISP mode also puts the error code in its message.
    enum Outcome { Ack, Nak, Invalid };
    struct Row {
        const char* name;
        QByteArray reply;
        Outcome isp;
        const char* ispLog;
        Outcome flash;
        const char* flashLog;
    } rows[] = {
        {"reason 00", hex("d100"), Ack, "", Nak, "Failed, retry\n"},
        {"reason E0", hex("d1e0"), Ack, "", Ack, ""},
        {"reason E2", hex("d1e2"), Nak, "Failed, retry, errcode= 0xe2\n", Nak, "Failed, retry\n"},
        {"reason E4", hex("d1e4"), Invalid, "", Nak, "Failed, retry\n"},
        {"reason 77", hex("d177"), Invalid, "", Invalid, ""},
        {"debug text", hex("d1e0") + "ok", Ack,
         "------------------------------\nok\n------------------------------\n", Ack,
         "------------------------------\nok\n------------------------------\n"},
    };
    for (const Row& row : rows) {
        for (bool flashMode : {false, true}) {
            ScriptDevice& dev = make<ScriptDevice>();
            MAIXLoader& loader = openLoader(&dev);
            out.text.clear();
            QByteArray frame = hex("c0") + row.reply + hex("c0");
            dev.feed(frame);
            const Outcome expected = flashMode ? row.flash : row.isp;
            const char* log = flashMode ? row.flashLog : row.ispLog;
            const auto call = [&] {
                return flashMode ? loader.flash_recv_debug() : loader.recv_debug();
            };
            // The log is compared only for calls that return a result.
            if (expected == Invalid) {
                EXPECT_THROW(call(), InvalidValueError) << row.name << " flash=" << flashMode;
            } else {
                EXPECT_EQ(call(), expected == Ack) << row.name << " flash=" << flashMode;
                EXPECT_EQ(out.text, QString::fromLatin1(log)) << row.name << " flash=" << flashMode;
            }
        }
    }
}

TEST_F(Greetings, ConstructionLogsTheDefaultRate) {
    openLoader(&chip);
    // The rate is a separate piece, and pieces are joined with blanks, which puts one before the
    // comma.
    EXPECT_EQ(out.lines(), QStringList{"\x1b[32m\x1b[1m[INFO]\x1b[0m Default baudrate is 115200 "
                                       ", later it may be changed to the value you set. \x1b[0m"});
    EXPECT_EQ(events(FakeLineEvent::Open).value(0).baud, 115200);
    // No device was set up at this path, so the constructor itself fails.
    EXPECT_THROW(MAIXLoader(job, QStringLiteral("/dev/ttyUSB9")), SerialError);
}

}  // namespace
