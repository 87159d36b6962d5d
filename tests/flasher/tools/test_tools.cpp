// burnlet's reads, erases, verify and info, and several boards at once, as a user runs them:
// the real program against chip simulators on socket://, whose flash dumps are the oracle.

#include "flasher/console/boardsview.h"
#include "flasher/job/multiboard.h"
#include "tests/common/fixture.h"
#include "tests/flasher/programrun.h"
#include "tests/flasher/tools/toolsfixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include <signal.h>

namespace {

TEST_F(Tools, ReadBackEqualsTheChipsFlash) {
    struct Case {
        const char* name;
        QByteArray flash;  // empty: a flash never written
        QStringList range;
        int from;
        int length;
    } cases[] = {
        {"empty flash, whole", {}, {}, 0, kFlashSize},
        {"full flash, whole", pattern(kFlashSize, 7), {}, 0, kFlashSize},
        {"mixed flash, region across blocks",
         mixedFlash(),
         {"--address", "0x7EF000", "--size", "100K"},
         0x7EF000,
         100 * 1024},
        {"mixed flash, to the end", mixedFlash(), {"--address", "0xFFF000"}, 0xFFF000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = startSim(c.flash);
        const QString out = path("read.bin");
        QFile::remove(out);
        const Outcome r = job(*sim, QStringList{"--read", out} + c.range, "24000000");
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        const QByteArray flash = dumpOf(*sim);
        ASSERT_EQ(flash.size(), kFlashSize);
        const QByteArray read = readFile(out);
        EXPECT_EQ(read.size(), c.length);
        EXPECT_TRUE(read == flash.mid(c.from, c.length));
        EXPECT_TRUE(r.out.contains(QStringLiteral("[INFO] Read %1 bytes into").arg(c.length)))
            << r.out.toStdString();
    }
}

// A read into a .kfpkg is a backup: written, it restores the bytes where they were read
// (the whole flash, or a region), and a board can be verified against it.
TEST_F(Tools, ABackupPackageRestoresAndVerifiesTheFlash) {
    const QByteArray original = mixedFlash();
    {
        auto sim = startSim(original);
        Outcome r = job(*sim, {"--read", path("whole.kfpkg")}, "24000000");
        ASSERT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("puts these bytes back at 0x00000000 (flash-0x00000000.bin)"))
            << r.out.toStdString();
        // Written back, the last frame of 64 KiB would be zero-filled: the package takes the
        // whole frame from the flash.
        r = job(*sim, {"--read", path("part.kfpkg"), "--address", "0x7EF000", "--size", "100K"},
                "24000000");
        ASSERT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("reading 131072 bytes instead of 102400"))
            << r.out.toStdString();
        // From the last sector, whole frames would run past the end of the flash.
        r = job(*sim, {"--read", path("end.kfpkg"), "--address", "0xFFF000"}, "24000000");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.contains("65536 bytes from 0x00fff000 run past the end"))
            << r.out.toStdString();
        EXPECT_FALSE(QFile::exists(path("end.kfpkg")));
    }
    {
        SCOPED_TRACE("the whole flash, onto an erased one");
        auto sim = startSim();
        Outcome r = job(*sim, {path("whole.kfpkg")}, "24000000");
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        r = job(*sim, {"--verify", path("whole.kfpkg")}, "24000000");
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(dumpOf(*sim) == original);
    }
    {
        SCOPED_TRACE("a region, onto other contents");
        const QByteArray other = pattern(kFlashSize, 9);
        auto sim = startSim(other);
        Outcome r = job(*sim, {"--verify", path("part.kfpkg")}, "24000000");
        EXPECT_EQ(r.status, 1) << r.out.toStdString();
        r = job(*sim, {path("part.kfpkg")}, "24000000");
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        QByteArray expected = other;
        expected.replace(0x7EF000, 0x20000, original.mid(0x7EF000, 0x20000));
        r = job(*sim, {"--verify", path("part.kfpkg")}, "24000000");
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(dumpOf(*sim) == expected);
    }
}

TEST_F(Tools, AReadCutByAnUnplugLeavesNoFile) {
    // The second read request (the second megabyte) finds the board gone.
    auto sim = startSim(pattern(4 << 20, 4), {"--fault", "db:unplug:1"});
    const Outcome r = job(*sim, {"--read", path("backup.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.contains("the port went away")) << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(path("backup.bin")));
    // Nor anything half-written beside it (the folder also holds the simulator's own files,
    // its flash dump among them once it has seen the unplug).
    EXPECT_EQ(QDir(dir.path()).entryList({"backup*"}, QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(Tools, EraseLeavesErasedBytesExactlyWhereAsked) {
    const QByteArray before = pattern(kFlashSize, 5);
    {
        auto sim = startSim(before);
        const Outcome r = job(*sim, {"--erase"});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("[INFO] Flash erased")) << r.out.toStdString();
        EXPECT_TRUE(dumpOf(*sim) == QByteArray(kFlashSize, char(0xFF)));
    }
    struct Region {
        const char* address;
        const char* size;
        int from;
        int length;
    } regions[] = {{"0x10000", "0x3000", 0x10000, 0x3000},    // sectors inside a block
                   {"0x1F000", "0x22000", 0x1F000, 0x22000},  // sector, two blocks, sector
                   {"0xFF0000", "64K", 0xFF0000, 0x10000}};   // the last block
    for (const Region& g : regions) {
        SCOPED_TRACE(g.address);
        auto sim = startSim(before);
        const Outcome r = job(*sim, {"--erase-region", g.address, g.size});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        QByteArray expected = before;
        expected.replace(g.from, g.length, QByteArray(g.length, char(0xFF)));
        EXPECT_TRUE(dumpOf(*sim) == expected);
    }
}

TEST_F(Tools, VerifyComparesWithoutWritingAndNamesTheFirstDifferingBlock) {
    const QByteArray firmware = pattern(200000, 6);
    writeFile(path("fw.bin"), firmware);
    auto sim = startSim();
    ASSERT_EQ(job(*sim, {path("fw.bin")}).status, 0);

    Outcome r = job(*sim, {"--verify", path("fw.bin")});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[INFO] Verify OK: the flash holds")) << r.out.toStdString();

    // Bytes changed in the second and the fourth block: the second is named.
    QByteArray changed = firmware;
    changed[70000] = char(changed[70000] ^ 1);
    changed[199000] = char(changed[199000] ^ 1);
    writeFile(path("other.bin"), changed);
    r = job(*sim, {"--verify", path("other.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.contains("[ERROR] Verify failed: the 64 KiB block at 0x00010000 "
                       "(0x00010000 to 0x00020000) differs from " +
                       QDir::toNativeSeparators(path("other.bin"))))
        << r.out.toStdString();

    // The same image placed elsewhere is not there.
    r = job(*sim, {"--verify", path("fw.bin"), "--address", "0x100000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.contains("block at 0x00100000")) << r.out.toStdString();

    // Nothing was written by any of it: the flash holds the first write alone.
    const QByteArray flash = dumpOf(*sim);
    QByteArray image(1, '\0');
    const quint32 n = quint32(firmware.size());
    image += QByteArray::fromRawData(reinterpret_cast<const char*>(&n), 4) + firmware;
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    EXPECT_TRUE(flash.left(image.size()) == image);
    EXPECT_TRUE(flash.mid(0x40000) == QByteArray(kFlashSize - 0x40000, char(0xFF)));
}

TEST_F(Tools, VerifyOfAPackageChecksEveryImageAtItsAddress) {
    QDir(path("pkg")).mkpath(".");
    writeFile(path("pkg/firmware.bin"), pattern(90000, 10));
    writeFile(path("pkg/fs.img"), pattern(70000, 11));
    // An address runs to the last comma of its line: one field per line.
    const QByteArray list =
        "{\"version\": \"0.1.0\", \"files\": [\n"
        "  {\"address\": 0x10000,\n \"bin\": \"firmware.bin\",\n \"sha256Prefix\": true},\n"
        "  {\"address\": 0x300000,\n \"bin\": \"fs.img\",\n \"sha256Prefix\": false}\n]}\n";
    writeFile(path("pkg/flash-list.json"), list);
    // Zipped by `zip` from the members as they are now (fixtures.py).
    auto makePackage = [&](const QString& name) {
        fixture::Request zip{
            "zip", {"-q", "OUT", "flash-list.json", "firmware.bin", "fs.img"}, {}, {}};
        for (const QString& member : zip.args.mid(2))
            zip.files.append({member, readFile(path("pkg/" + member))});
        writeFile(path(name), fixture::output(zip));
    };
    makePackage("fw.kfpkg");
    auto sim = startSim();
    ASSERT_EQ(job(*sim, {path("fw.kfpkg")}).status, 0);

    Outcome r = job(*sim, {"--verify", path("fw.kfpkg")});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[INFO] Checking fs.img against 0x00300000 \n"))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Writing"));

    // A package's list gives the addresses: one given besides is refused, not ignored.
    r = job(*sim, {"--verify", path("fw.kfpkg"), "--address", "0x100000"});
    EXPECT_EQ(r.status, 2) << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains("--address does not apply to " + QDir::toNativeSeparators(path("fw.kfpkg"))))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Trying to Enter the ISP Mode")) << r.out.toStdString();

    // The second image's second block differs.
    QByteArray fs = pattern(70000, 11);
    fs[66000] = char(fs[66000] ^ 0x80);
    writeFile(path("pkg/fs.img"), fs);
    makePackage("other.kfpkg");
    r = job(*sim, {"--verify", path("other.kfpkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.contains("[ERROR] Verify failed: the 64 KiB block at 0x00310000"))
        << r.out.toStdString();
}

TEST_F(Tools, InfoShowsTheFlashStubAndLine) {
    auto sim = startSim();
    const Outcome r = job(*sim, {"--info"});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    for (const char* line :
         {"[WARN] No flash answered on SPI0: this job uses the boot flash on SPI3 \n",
          "[INFO] Flash JEDEC id: EF 40 18 \n", "[INFO] Flash maker: Winbond \n",
          "[INFO] Flash size: 16 MiB (16777216 bytes) \n",
          "[INFO] Flash controller: SPI3 (its own pins; the flash the chip boots from) \n",
          "[INFO] Quad enable: off \n",
          "[INFO] Stub: built in, extensions version 2, bits 0x0f (compressed writes, flash "
          "digests, reads and region erases, line checks after rate changes) \n",
          "[INFO] Line rate: 1500000 baud \n", "[INFO] Rebooting... \n"})
        EXPECT_TRUE(r.out.contains(line)) << line << "\n" << r.out.toStdString();
    // Asked for the boot flash itself, there is nothing to warn about.
    EXPECT_FALSE(job(*sim, {"--info", "-f", "0"}).out.contains("[WARN] No flash"));
}

TEST_F(Tools, EveryNewOptionNeedsTheBuiltInStub) {
    writeFile(path("stub.bin"), QByteArray(64, '\x13'));
    writeFile(path("fw.bin"), pattern(1000, 8));
    const QList<QStringList> options = {{"--read", path("r.bin")},
                                        {"--erase"},
                                        {"--erase-region", "0", "4K"},
                                        {"--verify", path("fw.bin")},
                                        {"--info"}};
    for (const QStringList& option : options) {
        // Refused before any port is opened: the port named does not exist.
        const Outcome r = burnlet(
            QStringList{"-n", "-p", "socket://127.0.0.1:1", "-l", path("stub.bin")} + option);
        EXPECT_EQ(r.status, 2) << option[0].toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("[ERROR] %1 needs the built-in stub; it cannot "
                                                  "run with -l/--bootloader")
                                       .arg(option[0])))
            << r.out.toStdString();
    }
    // A stub that does not announce reads and erases ends the same way, after its greeting.
    auto sim = startSim({}, {"--no-extensions"});
    const Outcome r = job(*sim, {"--read", path("r.bin")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.out.contains("[ERROR] --read needs the built-in stub; the stub running does "
                       "not announce reads and erases"))
        << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(path("r.bin")));
}

TEST_F(Tools, SeveralBoardsRunAtOnceAndOneFailingStopsNoOther) {
    const QByteArray firmware = pattern(150000, 9);
    writeFile(path("fw.bin"), firmware);
    auto a = startSim({}, {}, "a.bin");
    auto b = startSim({}, {"--fault", "d9:unplug:1"}, "b.bin");  // gone at its second block
    auto c = startSim({}, {}, "c.bin");
    const Outcome r = burnlet({"-n", "-B", "goE", "-b", "1500000", "-p", a->url(), "-p", b->url(),
                               "-p", c->url(), "-f", "0", path("fw.bin")});
    EXPECT_EQ(r.status, 1) << r.out.toStdString();
    const QStringList lines = r.out.split('\n');
    const int header = int(lines.indexOf(QRegularExpression("^Port +Flash id  Result +Time$")));
    ASSERT_GE(header, 0) << r.out.toStdString();
    ASSERT_GE(lines.size(), header + 5);
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(a->url()) +
                                   " +EF 40 18  done +\\d+\\.\\d s$")
                    .match(lines[header + 1])
                    .hasMatch())
        << lines[header + 1].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(b->url()) +
                                   " +EF 40 18  failed +\\d+\\.\\d s  .*the port went away")
                    .match(lines[header + 2])
                    .hasMatch())
        << lines[header + 2].toStdString();
    EXPECT_TRUE(lines[header + 3].startsWith(c->url()) && lines[header + 3].contains("done"));
    EXPECT_EQ(lines[header + 4], "2 of 3 boards done");
    // Without a terminal every event is a line of its own, led by its board's port.
    EXPECT_TRUE(r.out.contains(c->url() + ": [INFO] Rebooting..."));
    // The boards that succeeded hold the image.
    for (Sim* sim : {a.get(), c.get()}) {
        const QByteArray flash = dumpOf(*sim, sim == a.get() ? "a.bin" : "c.bin");
        EXPECT_TRUE(flash.mid(5, firmware.size()) == firmware);
    }
    // All succeeding: status 0.
    auto d = startSim({}, {}, "d.bin");
    auto e = startSim({}, {}, "e.bin");
    const Outcome ok = burnlet({"-n", "-B", "goE", "-p", d->url(), "-p", e->url(), "--info"});
    EXPECT_EQ(ok.status, 0) << ok.out.toStdString();
    EXPECT_TRUE(ok.out.contains("2 of 2 boards done"));
}

#ifndef _WIN32  // a signal sent to another process (SIGINT): POSIX only
TEST_F(Tools, CtrlCCancelsEveryBoardsJobThenEndsTheProgram) {
    writeFile(path("fw.bin"), pattern(200000, 12));
    // Paced at 115,200 baud, each block takes seconds: both jobs are writing when it comes.
    auto a = startSim({}, {"--paced", "115200"}, "a.bin");
    auto b = startSim({}, {"--paced", "115200"}, "b.bin");
    const Interrupted run = interruptTwoBoards(*a, *b, path("fw.bin"), ": [WARN] No flash", 60000);
    ASSERT_TRUE(run.ended);
    const QByteArray& out = run.out;
    EXPECT_TRUE(out.contains(a->url().toUtf8() + ": failed: Cancel\n")) << out.toStdString();
    EXPECT_TRUE(out.contains(b->url().toUtf8() + ": failed: Cancel\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("0 of 2 boards done")) << out.toStdString();
    EXPECT_FALSE(out.contains("Rebooting"));
    EXPECT_EQ(run.status, QProcess::CrashExit);
}
#endif

// The library's own entry, as an embedding program uses it: a job per port, an outcome per port.
TEST_F(Tools, RunBoardsGivesAnOutcomePerPortAndEventsPerBoard) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // The socket:// line uses Qt's network classes, which want an application object.
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
    auto ours = startSim({}, {}, "a.bin");
    auto plain = startSim({}, {"--no-extensions"}, "b.bin");
    JobArgs args;
    args.Board = "goE";
    args.noansi = true;
    args.tools.info = true;
    QList<int> lines = {0, 0};
    QList<int> finished;
    BoardEvents events;
    events.line = [&](int board, const QString&) { ++lines[board]; };
    events.finished = [&](int board, const BoardOutcome&) { finished << board; };
    const QList<BoardOutcome> outcomes = run_boards(args, {ours->url(), plain->url()}, events);
    ASSERT_EQ(outcomes.size(), 2);
    EXPECT_EQ(outcomes[0].port, ours->url());
    EXPECT_EQ(outcomes[0].status, 0) << outcomes[0].message.toStdString();
    EXPECT_EQ(outcomes[0].flashId, "EF 40 18");
    EXPECT_EQ(outcomes[1].port, plain->url());
    EXPECT_EQ(outcomes[1].status, 2);
    EXPECT_TRUE(outcomes[1].message.contains("--info needs the built-in stub"));
    EXPECT_GT(lines[0], 5);
    EXPECT_GT(lines[1], 5);
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (QList<int>{0, 1}));
}

QByteArray writtenTo(FILE* out) {
    std::rewind(out);
    QByteArray written;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        written.append(buffer, int(n));
    std::fclose(out);
    return written;
}

// Times line up on the right, results carry no tag, a board left partly written says where,
// and the line after the table names it.
TEST(BoardsViewTest, TheTableAlignsItsColumnsAndNamesPartlyWrittenBoards) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    BoardsView(QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"}, false, 80, out)
        .summary({BoardOutcome{"/dev/ttyUSB0", "EF 40 18", 0, {}, 123.44, {}},
                  BoardOutcome{"/dev/ttyUSB1", {}, 1,
                               "\x1B[31m\x1B[1m[ERROR]\x1B[0m Error Count Exceeded, Stop Trying "
                               "\x1B[0m ",
                               2.0, "stopped at 0x00030000: the flash is partly written; run the "
                               "same command again"}});
    EXPECT_EQ(writtenTo(out).toStdString(),
              "\nPort          Flash id  Result     Time\n"
              "/dev/ttyUSB0  EF 40 18  done    123.4 s\n"
              "/dev/ttyUSB1  -         failed    2.0 s  Error Count Exceeded, Stop Trying; "
              "stopped at 0x00030000: the flash is partly written; run the same command again\n"
              "1 of 2 boards done\n"
              "The flash is partly written on /dev/ttyUSB1: run the same command again for it\n");
}

// Lines that wrapped would break the redraw, which moves up one row per board.
TEST(BoardsViewTest, OnANarrowTerminalNoBoardLineWraps) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        BoardsView view({"socket://127.0.0.1:40001", "socket://127.0.0.1:40002"}, true, 20, out);
        BoardEvents e = view.events();
        e.line(0, "[INFO] Trying to Enter the ISP Mode...");
        e.progress(1, "BIN", 3, 4, "150kiB/s");
    }
    const QByteArray written = writtenTo(out);
    for (const QByteArray& line : written.split('\n')) {
        const QByteArray shown = line.mid(line.lastIndexOf("\x1B[2K") + 4);
        EXPECT_LT(shown.size(), 20) << shown.toStdString();
    }
    EXPECT_TRUE(written.contains("\x1B[2A\r\x1B[2Ksocket://127.0.0.1:\n")) << written.toStdString();
}

TEST(BoardsViewTest, OnATerminalEachBoardKeepsOneLineRewrittenInPlace) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        BoardsView view({"/dev/ttyUSB0", "/dev/ttyUSB10"}, true, 60, out);
        BoardEvents e = view.events();
        e.line(0, "\x1B[32m\x1B[1m[INFO]\x1B[0m Trying to Enter the ISP Mode... \x1B[0m");
        e.progress(1, "BIN", 3, 4, "150kiB/s");
        e.finished(0, BoardOutcome{"/dev/ttyUSB0", "EF 40 18", 0, {}, 12.34, {}});
    }
    std::rewind(out);
    QByteArray written;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        written.append(buffer, int(n));
    std::fclose(out);
    const QByteArray first =
        "\r\x1B[2K/dev/ttyUSB0   [INFO] Trying to Enter the ISP Mode...\n"
        "\r\x1B[2K/dev/ttyUSB10  waiting\n";
    const QByteArray second =
        "\x1B[2A\r\x1B[2K/dev/ttyUSB0   [INFO] Trying to Enter the ISP "
        "Mode...\n\r\x1B[2K/dev/ttyUSB10  BIN 75.0% 150kiB/s\n";
    const QByteArray third =
        "\x1B[2A\r\x1B[2K/dev/ttyUSB0   done in 12.3 s\n"
        "\r\x1B[2K/dev/ttyUSB10  BIN 75.0% 150kiB/s\n";
    EXPECT_EQ(written.toStdString(), (first + second + third).toStdString());
}

}  // namespace
