// A job that changed the flash and did not finish says where the flash stopped changing,
// however it ended, on one board or several.

#include "tests/flasher/tools/toolsfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>

namespace {

// Runs burnlet against simulated boards that are told to refuse, fall silent or vanish at a chosen
// command, then compares the exit status and the printed text with what a user needs to recover. A
// case pairs a fault with a job, and the wording expected depends on how far the flash had changed
// by then. The same promise is checked for one board, for several boards at once with a closing
// summary, and for Ctrl-C. Refusals and silence are held apart by their messages.
TEST_F(Tools, AnUnfinishedWriteOrEraseSaysWhereTheFlashStopped) {
    writeFile(path("fw.bin"), pattern(300000, 31));
    struct Case {
        const char* name;
        QStringList sim;
        // The job fixes the address in the note. The 300000-byte image goes out in 64 KiB frames,
        // so with two accepted the third starts at 0x20000. The region erase has finished one
        // megabyte, so the rest starts at 0x100000. A chip erase reports no point in between, so
        // its note starts at 0.
        QStringList job;
        const char* failure;
        const char* note;  // empty: the flash was not changed, nothing to say
    } cases[] = {
        {"retries used up on the third frame",
         {"--no-extensions", "--fault", "d4:refuse=e2:2"},
         {path("fw.bin")},
         "[ERROR] Error Count Exceeded, Stop Trying",
         "[WARN] stopped at 0x00020000: the flash is partly written; run the same command again"},
        {"unplugged at the second megabyte of a region erase",
         {"--fault", "dc:unplug:1"},
         {"--erase-region", "0", "3M"},
         "Stopped: the port went away",
         "[WARN] the flash is partly erased from 0x00100000 ; run the command again"},
        {"unplugged during the chip erase",
         {"--fault", "d3:unplug"},
         {"--erase"},
         "Stopped: the port went away",
         "[WARN] the flash is partly erased from 0x00000000 ; run the command again"},
        {"unplugged before the first write",
         {"--fault", "d7:unplug"},
         {path("fw.bin")},
         "Stopped: the port went away",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case keeps the fault and the flash contents of one case out of
        // the next.
        auto sim = startSim({}, c.sim);
        const Outcome r = job(*sim, c.job);
        EXPECT_EQ(r.status, 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(c.failure)) << r.out.toStdString();
        // An empty note needs the opposite check: looking for it would only look for a space and a
        // line end, so the output must instead not speak of a partly changed flash at all.
        if (*c.note)
            EXPECT_TRUE(r.out.contains(QString(c.note) + " \n")) << r.out.toStdString();
        else
            EXPECT_FALSE(r.out.contains("partly")) << r.out.toStdString();
    }
}

// The table row of each board and the line after the table name the boards left partly
// written: one unplugged while the others finish, and all of them stopped by Ctrl-C.
TEST_F(Tools, SeveralBoardsNameThoseLeftPartlyWritten) {
    // 200000 bytes span four 64 KiB blocks, since three hold only 196608. The stop addresses below
    // are starts of these blocks.
    writeFile(path("fw.bin"), pattern(200000, 32));
    {
        auto a = startSim({}, {}, "a.bin");
        // Only this board has a fault, so the other one must still finish and be counted as done.
        auto b = startSim({}, {"--fault", "d9:unplug:2"}, "b.bin");
        const Outcome r = burnlet({"-n", "-B", "goE", "-b", "1500000", "-p", a->url(), "-p",
                                   b->url(), "-f", "0", path("fw.bin")});
        EXPECT_EQ(r.status, 1) << r.out.toStdString();
        // One block was written before the port went away, so the flash stopped changing at
        // 0x10000.
        const QString note =
            "stopped at 0x00010000: the flash is partly written; run the same command again";
        // The URL and the note are escaped because their dots would otherwise match any character.
        // The free part in the middle cannot cross a line end, so the reason and the note must
        // stand on one line.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::escape(b->url()) +
                                       ": failed: Stopped: the port went away.*; " +
                                       QRegularExpression::escape(note) + "\n")
                        .match(r.out)
                        .hasMatch())
            << r.out.toStdString();
        // The leading line end ties this match to the start of a table row, which tells it from
        // the failure line above. Only the elapsed time and the details of the reason are left
        // open.
        EXPECT_TRUE(QRegularExpression("\n" + QRegularExpression::escape(b->url()) +
                                       " +EF 40 18  failed +\\d+\\.\\d s  Stopped: the port went "
                                       "away.*; " +
                                       QRegularExpression::escape(note) + "\n")
                        .match(r.out)
                        .hasMatch())
            << r.out.toStdString();
        // The summary must be the last thing printed and name only the board that failed; the
        // finished one must not be listed for another run.
        EXPECT_TRUE(r.out.endsWith("1 of 2 boards done\nThe flash is partly written on " +
                                   b->url() + ": run the same command again for it\n"))
            << r.out.toStdString();
    }
    {
        // Both boards are paced so that the write lasts long enough for the interrupt to land in
        // the middle of it.
        auto a = startSim({}, {"--paced", "115200"}, "a.bin");
        auto b = startSim({}, {"--paced", "115200"}, "b.bin");
        // Both are writing once each has drawn a bar past its first block.
        const Interrupted run = interruptTwoBoards(*a, *b, path("fw.bin"), ": BIN 50.0%", 120000);
        ASSERT_TRUE(run.ended);
        const QByteArray& out = run.out;
        // Where each board stops depends on timing, so any of the four block starts, 0x00000 to
        // 0x30000, is accepted. Each board is searched for on its own, as their lines may come in
        // either order.
        for (const Sim* sim : {a.get(), b.get()})
            EXPECT_TRUE(QRegularExpression(QRegularExpression::escape(sim->url()) +
                                           ": failed: Cancel; stopped at 0x000[0-3]0000: the "
                                           "flash is partly written; run the same command again\n")
                            .match(QString::fromUtf8(out))
                            .hasMatch())
                << out.toStdString();
        // With two boards the list is joined by a comma in the order of the -p options, and the
        // sentence ends in "them" instead of "it".
        EXPECT_TRUE(out.endsWith("0 of 2 boards done\nThe flash is partly written on " +
                                 a->url().toUtf8() + ", " + b->url().toUtf8() +
                                 ": run the same command again for them\n"))
            << out.toStdString();
    }
}

// A refusal is reported as one, with its meaning; "No answer" is kept for silence.
TEST_F(Tools, RefusalsAreNamedWithTheirMeaningAndSilenceIsNoAnswer) {
    struct Case {
        const char* fault;
        QStringList job;
        // For e1 and e4 the refusal is itself the error line. For e2 and for silence the cause
        // comes first and the exhausted retries follow as the error, so both lines are matched as
        // one text to fix their order.
        const char* said;
    } cases[] = {
        {"db:refuse=e1",
         {"--read", path("r.bin"), "--size", "4K"},
         "[ERROR] the stub refused to read 0x00000000 : the address or the length is outside the "
         "flash, or the request is malformed (E1)  \n"},
        {"db:refuse=e2",
         {"--read", path("r.bin"), "--size", "4K"},
         "the stub refused to read 0x00000000 : the request arrived damaged (its checksum did not "
         "match) (E2), 11 times in a row\n[ERROR] Error Count Exceeded, Stop Trying"},
        {"db:silent",
         {"--read", path("r.bin"), "--size", "4K"},
         "No answer to the read at 0x00000000\n[ERROR] Error Count Exceeded, Stop Trying"},
        {"dc:refuse=e4",
         {"--erase-region", "0x10000", "4K"},
         "[ERROR] the stub refused to erase 4096 bytes at 0x00010000 : the flash does not answer, "
         "or did not finish in time (E4)  \n"},
        {"d3:refuse=e4",
         {"--erase"},
         "[ERROR] the stub refused to erase the chip : the flash does not answer, or did not "
         "finish in time (E4)  \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        auto sim = startSim({}, {"--fault", c.fault});
        const Outcome r = job(*sim, c.job);
        EXPECT_EQ(r.status, 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(c.said)) << r.out.toStdString();
        // The meaning must replace the bare reason number, not stand beside it.
        EXPECT_FALSE(r.out.contains("reason 0x")) << r.out.toStdString();
    }
}

}  // namespace
