// The burnlet program as a user runs it: command line, exit statuses, output, and the flash
// contents the chip simulator ends up with.

#include "tests/common/fixture.h"
#include "tests/flasher/programrun.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <signal.h>

namespace {

// Runs the built program to its end and hands back exit status, standard output and standard
// error, which the tests below check separately.
ProgramRun burnlet(const QStringList& args) {
    return runProgram(QStringLiteral(BURNLET_PATH), args);
}

// Gives the same bytes for the same size and seed, so a test can rebuild its input. The i / 251
// term keeps 256-byte stretches from repeating: with seed 1, byte 0 is 7, and byte 251 is 121
// where the first two terms alone would give 120.
QByteArray pattern(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char((i * 131 + seed * 7 + i / 251) & 0xFF);
    return b;
}

// The byte order is fixed whatever the host uses: 150000, which is 0x000249F0, becomes f0 49 02
// 00.
QByteArray le32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// Flag, length, body and the SHA-256 of the three.
QByteArray framedImage(const QByteArray& body, bool encrypted) {
    // The flag byte comes first and is 1 for an encrypted body. The caller must then pass the
    // ciphertext, because the length and the digest are taken over the body as given.
    QByteArray image(1, encrypted ? '\x01' : '\0');
    image += le32(quint32(body.size())) + body;
    // The hash is computed before it is appended, so it covers flag, length and body but not
    // itself. The framing adds 1 + 4 + 32 = 37 bytes: a body of 150000 becomes an image of 150037.
    return image + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

// The flash as a 16 MiB array (0xFF where nothing was written) with `data` placed at
// `address`, zero-filled to its last 64 KiB frame.
void place(QByteArray& flash, quint32 address, const QByteArray& data) {
    // Rounds up to whole 64 KiB frames and leaves an exact multiple alone. For 150037 bytes,
    // (150037 + 65535) / 65536 is 3, so the frames cover 196608 bytes.
    const int framed = (data.size() + 65535) / 65536 * 65536;
    // The replaced range and its replacement have the same length, so the array keeps its 16 MiB
    // as long as the frames end within it. The caller has to choose the address accordingly.
    flash.replace(int(address), framed, data + QByteArray(framed - data.size(), '\0'));
}

class CliTest : public testing::Test {
  protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    // Starts the simulator with its flash dumped to flash.bin when it stops.
    std::unique_ptr<ServerProcess> startSim(const QStringList& extra = {}) {
        return std::make_unique<ServerProcess>(
            QStringLiteral(K210SIM_PATH),
            QStringList{"--port", "0", "--dump-flash", path("flash.bin")} + extra);
    }
    // The simulator's flash after it stopped, as a full 16 MiB array.
    QByteArray dumpedFlash(ServerProcess& sim) {
        sim.stop();
        QByteArray flash = readFile(path("flash.bin"));
        return flash;
    }
    static QByteArray erased() { return QByteArray(16 * 1024 * 1024, '\xff'); }
    // A package named `name` holding `members` under exactly those names (python3's zipfile,
    // run by fixtures.py).
    QString package(const QString& name, const QList<QPair<QString, QByteArray>>& members) {
        writeFile(path(name), fixture::output({"python3-zipfile-plain", {}, members, {}}));
        return path(name);
    }
};

TEST_F(CliTest, FlashJobsLeaveExactlyTheExpectedFlash) {
    const QByteArray firmware = pattern(150000, 1);
    writeFile(path("fw.bin"), firmware);

    {
        SCOPED_TRACE("plain image");
        auto sim = startSim();
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), path("fw.bin")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.endsWith("[INFO] Rebooting... \n")) << r.out.toStdString();
        QByteArray expected = erased();
        place(expected, 0, framedImage(firmware, false));
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
    {
        SCOPED_TRACE("encrypted image");
        const QString key = "000102030405060708090a0b0c0d0e0f";
        // The reference cipher: the firmware zero-filled to whole blocks, CBC, IV of zeros.
        const int padded = (firmware.size() + 15) / 16 * 16;
        const QByteArray cipher =
            fixture::output({"openssl",
                             {"enc", "-aes-128-cbc", "-nopad", "-K", key, "-iv", QString(32, '0')},
                             {},
                             firmware + QByteArray(padded - firmware.size(), '\0')});
        ASSERT_EQ(cipher.size(), padded);
        auto sim = startSim();
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), "-k", key, path("fw.bin")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        QByteArray expected = erased();
        place(expected, 0, framedImage(cipher, true));
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
    {
        SCOPED_TRACE("package");
        const QByteArray fs = pattern(70000, 2);
        const QByteArray list =
            "{\n  \"version\": \"0.1.0\",\n  \"files\": [\n    {\n"
            "      \"address\": 0x10000,\n      \"bin\": \"firmware.bin\",\n"
            "      \"sha256Prefix\": true\n    },\n    {\n"
            "      \"address\": 0x300000,\n      \"bin\": \"sub/fs.img\",\n"
            "      \"sha256Prefix\": false\n    }\n  ]\n}\n";
        // Zipped by `zip -r` (fixtures.py).
        writeFile(path("fw.kfpkg"),
                  fixture::output(
                      {"zip",
                       {"-q", "-r", "OUT", "flash-list.json", "firmware.bin", "sub"},
                       {{"firmware.bin", firmware}, {"sub/fs.img", fs}, {"flash-list.json", list}},
                       {}}));
        auto sim = startSim();
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), path("fw.kfpkg")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("[INFO] Writing firmware.bin into 0x00010000 \n"));
        QByteArray expected = erased();
        place(expected, 0x10000, framedImage(firmware, false));
        place(expected, 0x300000, fs);
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
}

// Our stub's fast path end to end: compressed, pipelined, verified writes; a re-flash that
// sends only the block that changed; a chip that corrupts a page; a lost acknowledgement; and
// a chip whose stub announces nothing.
TEST_F(CliTest, FastPathWritesVerifiesAndSkipsUnchangedBlocks) {
    // The framed image is 300037 bytes long and therefore takes five 64 KiB blocks, numbered 0 to
    // 4, the last of them partly filled.
    QByteArray firmware = pattern(300000, 3);
    writeFile(path("fw.bin"), firmware);
    {
        SCOPED_TRACE("fresh, then one byte changed");
        auto sim = startSim({"--flash-timing", "none"});
        ProgramRun r = burnlet({"-n", "-p", sim->url(), path("fw.bin")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        // On an erased flash no block can match the image yet, so the message about skipped blocks
        // must not appear.
        EXPECT_FALSE(r.out.contains("already hold")) << r.out.toStdString();
        // Firmware byte 196608 lies five bytes further on in the image, behind flag and length, at
        // 196613, which is in block 3. The digest occupies image bytes 300005 to 300036 and so
        // changes block 4. Blocks 0 to 2 stay as they were, hence 3 of 5.
        firmware[65536 * 3] = char(firmware[65536 * 3] ^ 1);
        writeFile(path("fw.bin"), firmware);
        // This must be the same simulator as in the first run, since the flash contents it kept
        // are what the blocks are compared with.
        r = burnlet({"-n", "-p", sim->url(), path("fw.bin")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        // Block 3 and the last block, which holds the image's digest, are written again.
        EXPECT_TRUE(
            r.out.contains("[INFO] 3 of 5 blocks of 64 KiB already hold the image, not "
                           "written"))
            << r.out.toStdString();
        QByteArray expected = erased();
        place(expected, 0, framedImage(firmware, false));
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
    {
        SCOPED_TRACE("a page the chip corrupts");
        // Address 0x20010 falls in the third block. The expected message names the bounds of that
        // 64 KiB block, 0x00020000 to 0x00030000, and not the page.
        auto sim = startSim({"--flash-timing", "none", "--corrupt-page", "0x20010"});
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), path("fw.bin")});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(
            r.out.contains("Verification failed: the flash from 0x00020000 to 0x00030000 "
                           "does not hold the image"))
            << r.out.toStdString();
        // A failed verification has to end the job before the reboot, so that the chip is not
        // started on a bad image.
        EXPECT_FALSE(r.out.contains("Rebooting")) << r.out.toStdString();
    }
    // Both runs must succeed and leave the same flash as an undisturbed job. The firmware file and
    // the variable both hold the changed byte from the first block of this test, so they still
    // agree.
    for (const QStringList& extra :
         {QStringList{"--fault", "d9:silent:1:1"}, QStringList{"--no-extensions"}}) {
        SCOPED_TRACE(extra.join(' ').toStdString());
        auto sim = startSim(QStringList{"--flash-timing", "none"} + extra);
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), path("fw.bin")});
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        QByteArray expected = erased();
        place(expected, 0, framedImage(firmware, false));
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
}

TEST_F(CliTest, SramJobsEndWithStatusZeroAndNothingAfterTheBootLine) {
    writeFile(path("prog.bin"), pattern(5000, 3));
    // Linked at the start of the SRAM by the RISC-V compiler (fixtures.py).
    writeFile(path("prog.elf"), fixture::bytes("prog.elf"));

    for (const QString name : {"prog.bin", "prog.elf"}) {
        SCOPED_TRACE(name.toStdString());
        auto sim = startSim();
        const ProgramRun r = burnlet({"-n", "-s", "-p", sim->url(), path(name)});
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.endsWith("[INFO] Boot user code from SRAM \n")) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("Burn SRAM OK"));
        EXPECT_EQ(name.endsWith(".elf"), r.out.contains("[INFO] Find an ELF file: "));
    }
}

TEST_F(CliTest, FailureIsOneLineWithTheMessageAsBuilt) {
    const QString missing = path("missing.bin");
    auto sim = startSim();
    const ProgramRun plain = burnlet({"-n", "-p", sim->url(), missing});
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(plain.out.endsWith("\n[ERROR] Unable to find the firmware at  " +
                                   QDir::toNativeSeparators(missing) + "  \n"))
        << plain.out.toStdString();
    EXPECT_FALSE(plain.out.contains('\x1b'));

    const ProgramRun noPort = burnlet({"-n", "-p", "socket://127.0.0.1:1", missing});
    // A port that cannot be opened: the serial layer's message, naming the port, as last line.
    EXPECT_EQ(noPort.status, 1);
    const QString lastLine = noPort.out.trimmed().section('\n', -1);
    EXPECT_TRUE(lastLine.contains("socket://127.0.0.1:1")) << noPort.out.toStdString();
    EXPECT_FALSE(lastLine.startsWith("[INFO]")) << noPort.out.toStdString();
}

// Files the job can tell are wrong without the chip: status 2, a message naming the file and
// the reason, before the port is opened, and the flash as it was.
TEST_F(CliTest, RefusedFilesEndWithStatusTwoAndLeaveTheFlashAsItWas) {
    const QByteArray list =
        "{\"files\": [{\"address\": 0, \"bin\": \"a.bin\", \"sha256Prefix\": "
        "true}]}";
    const QByteArray page = "\r\n  <!DOCTYPE html>\n<html><body>Download</body></html>\n";
    struct Row {
        const char* label;
        QString file;
        QStringList extra;  // options before the port
        QString reason;     // expected after "<file>: " on standard output
        QString inErr;      // or expected in standard error (a malformed command line)
    } rows[] = {
        {"empty file", "empty.bin", {}, "the file is empty", ""},
        {"web page under a package name", "page.kfpkg", {}, "the file is a web page (HTML)", ""},
        {"web page under an image name", "page.bin", {}, "the file is a web page (HTML)", ""},
        {"package that is no ZIP archive",
         "noise.kfpkg",
         {},
         "a .kfpkg package is a ZIP archive, and this file is not one",
         ""},
        {"package with a missing member",
         "missing.kfpkg",
         {},
         "flash-list.json names \"a.bin\", which the package does not hold",
         ""},
        {"package with an empty member",
         "hollow.kfpkg",
         {},
         "\"a.bin\" in the package is empty",
         ""},
        {"image larger than any flash",
         "huge.bin",
         {},
         "the image needs 16842752 bytes of flash, more than the 16777216 bytes",
         ""},
        {"package member past the end of the flash",
         "late.kfpkg",
         {},
         "\"a.bin\" needs 65536 bytes of flash from 0x00ffff00",
         ""},
        {"flash type 2",
         "fw.bin",
         {"-f", "2"},
         "",
         "argument -f/--flash: invalid choice: '2' (choose from 0, 1)"},
        {"key of 15 bytes",
         "fw.bin",
         {"-k", QString(30, 'a')},
         "the AES key must be 16 bytes (32 hexadecimal digits), and this one is 15 bytes",
         ""},
    };
    writeFile(path("empty.bin"), "");
    writeFile(path("page.kfpkg"), page);
    writeFile(path("page.bin"), page.toUpper());
    writeFile(path("noise.kfpkg"), pattern(5000, 9));
    package("missing.kfpkg", {{"flash-list.json", list}});
    package("hollow.kfpkg", {{"flash-list.json", list}, {"a.bin", ""}});
    writeFile(path("huge.bin"), QByteArray(16 * 1024 * 1024, 'h'));
    package("late.kfpkg", {{"flash-list.json",
                            "{\"files\": [{\"address\": 0xFFFF00, \"bin\": "
                            "\"a.bin\", \"sha256Prefix\": false}]}"},
                           {"a.bin", QByteArray(300, 'a')}});
    writeFile(path("fw.bin"), pattern(3000, 4));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        auto sim = startSim();
        const ProgramRun run =
            burnlet(QStringList{"-n"} + r.extra + QStringList{"-p", sim->url(), path(r.file)});
        EXPECT_EQ(run.status, 2) << run.out.toStdString() << run.err.toStdString();
        if (!r.reason.isEmpty()) {
            EXPECT_TRUE(run.out.contains("[ERROR] " + QDir::toNativeSeparators(path(r.file)) +
                                         ": " + r.reason))
                << run.out.toStdString();
        }
        EXPECT_TRUE(run.err.contains(r.inErr)) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains("COM Port")) << run.out.toStdString();  // never opened
        EXPECT_TRUE(dumpedFlash(*sim) == erased());
    }
}

// A key means nothing to a package: said at WARN level, and the package is written as it is.
TEST_F(CliTest, KeyWithAPackageIsAWarning) {
    const QByteArray image = pattern(3000, 5);
    const QString pkg = package("fw.kfpkg", {{"flash-list.json",
                                              "{\"files\": [{\"address\": 0, \"bin\": \"a.bin\", "
                                              "\"sha256Prefix\": false}]}"},
                                             {"a.bin", image}});
    auto sim = startSim();
    const ProgramRun r = burnlet({"-n", "-k", QString(32, '1'), "-p", sim->url(), pkg});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[WARN] -k/--key does not apply to " +
                               QDir::toNativeSeparators(pkg) +
                               ": packages are written as they are, without encryption \n"))
        << r.out.toStdString();
    QByteArray expected = erased();
    place(expected, 0, image);
    EXPECT_TRUE(dumpedFlash(*sim) == expected);
}

// Flash lists as JSON tools write them, byte-exact on the simulated flash.
TEST_F(CliTest, FlashListOnOneLineOrWithAddressLastFlashesByteExact) {
    const QByteArray firmware = pattern(40000, 6), fs = pattern(5000, 7);
    // Both lists describe the same layout, as 65536 is 0x10000 in decimal, so one expected flash
    // serves both. They differ in line breaks, in the order of the keys and in how the address is
    // written.
    const QList<QPair<const char*, QByteArray>> lists = {
        {"one line",
         "{\"version\": \"0.1.0\", \"files\": [{\"address\": 0x10000, \"bin\": "
         "\"firmware.bin\", \"sha256Prefix\": true}, {\"address\": 0x300000, "
         "\"bin\": \"fs.img\", \"sha256Prefix\": false}]}"},
        {"address last",
         "{\n  \"files\": [\n    {\n      \"bin\": \"firmware.bin\",\n"
         "      \"sha256Prefix\": true,\n      \"address\": 65536\n    },\n"
         "    {\n      \"bin\": \"fs.img\",\n      \"sha256Prefix\": false,\n"
         "      \"address\": 0x300000\n    }\n  ]\n}\n"},
    };
    for (const auto& [label, list] : lists) {
        SCOPED_TRACE(label);
        // Python opens the archive with mode 'w', which replaces the package of the previous
        // round.
        const QString pkg = package(
            "fw.kfpkg", {{"flash-list.json", list}, {"firmware.bin", firmware}, {"fs.img", fs}});
        auto sim = startSim();
        const ProgramRun r = burnlet({"-n", "-p", sim->url(), pkg});
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        QByteArray expected = erased();
        place(expected, 0x10000, framedImage(firmware, false));
        place(expected, 0x300000, fs);
        EXPECT_TRUE(dumpedFlash(*sim) == expected);
    }
}

// Escape codes go to a terminal only: a pipe gets none (as with -n), and NO_COLOR turns them
// off on a terminal too.
TEST_F(CliTest, ColoursOnlyOnATerminalAndNotWithNoColor) {
    auto sim = startSim();
    const QString missing = path("missing.bin");
    const ProgramRun piped = burnlet({"-p", sim->url(), missing});
    EXPECT_EQ(piped.status, 1);
    EXPECT_FALSE(piped.out.contains('\x1b')) << piped.out.toStdString();
    EXPECT_TRUE(piped.out.startsWith("[INFO] ANSI colors not used \n")) << piped.out.toStdString();

#ifndef _WIN32  // script(1) and its pseudo-terminal: Linux only
    // script(1) runs the program on a pseudo-terminal and relays what it writes.
    const QString command = QStringLiteral("%1 -p %2 %3").arg(BURNLET_PATH, sim->url(), missing);
    const ProgramRun onTerminal = runProgram("script", {"-qec", command, "/dev/null"});
    EXPECT_TRUE(
        onTerminal.out.contains("\x1b[31m\x1b[1m[ERROR]\x1b[0m Unable to find the "
                                "firmware at  " +
                                missing))
        << onTerminal.out.toStdString();
    const ProgramRun noColor = runProgram("script", {"-qec", "NO_COLOR=1 " + command, "/dev/null"});
    EXPECT_TRUE(noColor.out.contains("[ERROR] Unable to find the firmware at  " + missing))
        << noColor.out.toStdString();
    EXPECT_FALSE(noColor.out.contains('\x1b')) << noColor.out.toStdString();
#endif
}

TEST_F(CliTest, CommandLineRows) {
    writeFile(path("fw.bin"), pattern(3000, 4));
    const QString fw = path("fw.bin");
    struct Row {
        const char* label;
        QStringList args;  // "SIM" stands for the simulator's URL
        int status;
        QString inOut;     // expected in standard output
        QString inErr;     // expected in standard error
        QString notInOut;  // must not be in standard output
    } rows[] = {
        {"version alone", {"-v"}, 0, "0.8.3\n", "", ""},
        {"help", {"-h"}, 0, "-S SLOW, --Slow SLOW  Slow download mode\n", "", ""},
        {"unknown option", {"--nope", fw}, 2, "", "unrecognized arguments: --nope", ""},
        {"missing firmware path", {"-p", "SIM"}, 2, "", "required: firmware", ""},
        {"baud rate not an integer", {"-b", "fast", fw}, 2, "", "invalid int value: 'fast'", ""},
        {"baud rate of zero", {"-b", "0", fw}, 2, "", "positive number of baud: '0'", ""},
        {"negative baud rate", {"--baudrate=-9600", fw}, 2, "", "baud: '-9600'", ""},
        {"board name is case-sensitive", {"-B", "Maixduino", fw}, 2, "", "invalid choice", ""},
        {"--b is ambiguous", {"--b", "115200", fw}, 2, "", "--baudrate, --bootloader", ""},
        {"-S last on the line", {fw, "-S"}, 2, "", "expected one argument", ""},
        {"--Bo is --Board, maixduino behaves as goE",
         {"-n", "--Bo", "maixduino", "-p", "SIM", fw},
         0,
         "\n*\n",
         "",
         ""},
        {"-S 0 turns slow mode on",
         {"-n", "-B", "trainer", "-b", "1500000", "-S", "0", "-p", "SIM", fw},
         0,
         "Rebooting",
         "",
         "Stage0"},
        {"without -S a named board changes rate in stage 0",
         {"-n", "-B", "trainer", "-b", "1500000", "-p", "SIM", fw},
         0,
         "Selected Stage0 Baudrate:  1500000",
         "",
         ""},
        {"--verbose shows every frame",
         {"-n", "--verbose", "-p", "SIM", fw},
         0,
         "\nframe received: op 0xd2, status 0xe0, ",
         "",
         ""},
        {"without --verbose no frame lines", {"-n", "-p", "SIM", fw}, 0, "Rebooting", "", "frame "},
        {"long option with =",
         {"-n", "--port=SIM", "--baudrate=115200", fw},
         0,
         "COM Port Selected Manually",
         "",
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::unique_ptr<ServerProcess> sim;
        QStringList args = r.args;
        for (QString& a : args) {
            if (!a.contains("SIM")) continue;
            if (!sim) sim = startSim();
            a.replace("SIM", sim->url());
        }
        const ProgramRun run = burnlet(args);
        EXPECT_EQ(run.status, r.status) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(r.inOut)) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(r.inErr)) << run.err.toStdString();
        EXPECT_TRUE(r.notInOut.isEmpty() || !run.out.contains(r.notInOut)) << run.out.toStdString();
        // A malformed line shows the usage on standard error and nothing on standard output.
        EXPECT_EQ(r.status == 2, run.err.startsWith("usage: burnlet")) << run.err.toStdString();
        if (r.status == 2) {
            EXPECT_TRUE(run.out.isEmpty());
        }
    }
}

#ifndef _WIN32  // signals sent to another process (SIGTERM, SIGINT): POSIX only
TEST_F(CliTest, SignalDuringAPackageJobRemovesItsTemporaryFolderAndEndsTheProgram) {
    QDir(path("pkg")).mkpath(".");
    writeFile(path("pkg/firmware.bin"), pattern(150000, 8));
    writeFile(path("pkg/flash-list.json"),
              "{\n  \"files\": [\n    {\n      \"address\": 0,\n"
              "      \"bin\": \"firmware.bin\",\n      \"sha256Prefix\": true\n    }\n  ]\n}\n");
    QProcess zip;
    zip.setWorkingDirectory(path("pkg"));
    zip.start("zip", {"-q", path("fw.kfpkg"), "flash-list.json", "firmware.bin"});
    ASSERT_TRUE(zip.waitForFinished(30000));
    ASSERT_EQ(zip.exitCode(), 0);
    // The program inherits the signal's disposition: one ignored by whatever started the tests
    // would stay ignored there.
    std::signal(SIGINT, SIG_DFL);

    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QTemporaryDir tmp;  // the program's temporary folders go here
        const auto leftovers = [&tmp] {
            return QDir(tmp.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };
        // The chip spends 2 s on each of the image's three frames: the job is still writing
        // when the signal comes.
        auto sim = startSim({"--flash-frame-time", "2"});
        QProcess job;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp.path());
        job.setProcessEnvironment(env);
        job.start(QStringLiteral(BURNLET_PATH), {"-n", "-p", sim->url(), path("fw.kfpkg")});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("Programming BIN:") && t.elapsed() < 60000 &&
               job.state() != QProcess::NotRunning) {
            job.waitForReadyRead(100);
            out += job.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("Programming BIN:")) << out.toStdString();
        ASSERT_FALSE(leftovers().isEmpty());  // the unpacked package

        ASSERT_EQ(::kill(pid_t(job.processId()), signal), 0);
        ASSERT_TRUE(job.waitForFinished(20000)) << "the program did not end";
        out += job.readAllStandardOutput();
        // The job was cancelled, on a line of its own after the progress bar, with where the
        // flash stopped changing; then the program ended by the signal, as a shell expects.
        EXPECT_TRUE(
            QRegularExpression("\\|[^\n]*\r?\nCancel\n\\[WARN\\] stopped at 0x000[0-2]0000: "
                               "the flash is partly written; run the same command "
                               "again \n$")
                .match(QString::fromUtf8(out))
                .hasMatch())
            << out.toStdString();
        EXPECT_FALSE(out.contains("Rebooting")) << out.toStdString();
        EXPECT_EQ(job.exitStatus(), QProcess::CrashExit);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    }
}
#endif

#ifndef _WIN32  // a real terminal (tmux) and a Python line proxy: Linux programs
// tmux runs the program on a real terminal; the proxy hands the job to the simulator and
// echoes on the terminal's connection.
class TerminalTest : public CliTest {
  protected:
    QString session = QStringLiteral("burnlet-term-%1").arg(QCoreApplication::applicationPid());
    ~TerminalTest() override { runProgram("tmux", {"kill-session", "-t", session}); }
    QString pane() { return runProgram("tmux", {"capture-pane", "-p", "-t", session}).out; }
    // Waits until the pane shows `text` (real time: the program runs in its own process).
    bool waitForPane(const QString& text, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (pane().contains(text)) return true;
            QThread::msleep(100);
        }
        return false;
    }
};

TEST_F(TerminalTest, TypedTextComesBackAndCtrlBracketLeavesWithStatusZero) {
    writeFile(path("fw.bin"), pattern(3000, 5));
    auto sim = startSim();
    // The proxy needs the port of a running simulator, so the simulator is started first. Being
    // declared later, the proxy is also stopped first.
    ServerProcess proxy("/usr/bin/python3", {LINE_PROXY_PATH, QString::number(sim->port())});
    // The echo puts the exit status on the screen where the test can read it, and the sleep keeps
    // the pane open, since tmux closes a session once its command has ended.
    const QString command = QStringLiteral("%1 -n -t -p %2 %3; echo EXIT=$?; sleep 60")
                                .arg(BURNLET_PATH, proxy.url(), path("fw.bin"));
    ASSERT_EQ(
        runProgram("tmux", {"new-session", "-d", "-s", session, "-x", "150", "-y", "40", command})
            .status,
        0);
    // Keys may be sent only once the terminal announces itself; before that the program is still
    // busy with the flash job.
    ASSERT_TRUE(waitForPane("Quit: Ctrl+]")) << pane().toStdString();
    runProgram("tmux", {"send-keys", "-t", session, "-l", "hello-k210"});
    // The peer echoes in upper case; in raw mode the terminal itself echoes nothing.
    EXPECT_TRUE(waitForPane("HELLO-K210", 10000)) << pane().toStdString();
    // The lower-case text on the screen would mean local echo: only what the peer sent back may be
    // shown.
    EXPECT_FALSE(pane().contains("hello-k210")) << pane().toStdString();
    // Sent without -l, so that tmux reads C-] as the key Ctrl+] and does not type three
    // characters.
    runProgram("tmux", {"send-keys", "-t", session, "C-]"});
    EXPECT_TRUE(waitForPane("EXIT=0", 10000)) << pane().toStdString();
}

TEST_F(CliTest, TerminalOnAPortThatCannotBeOpenedEndsWithStatusOne) {
    writeFile(path("fw.bin"), pattern(3000, 6));
    auto sim = startSim();
    ServerProcess proxy("/usr/bin/python3",
                        {LINE_PROXY_PATH, QString::number(sim->port()), "--once"});
    const ProgramRun r = burnlet({"-n", "-t", "-p", proxy.url(), path("fw.bin")});
    EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Rebooting..."));
    EXPECT_TRUE(r.err.contains("Could not open port " + proxy.url())) << r.err.toStdString();
}
#endif

}  // namespace
