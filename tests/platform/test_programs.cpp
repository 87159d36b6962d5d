// The real programs as a parent process drives them on any system: simulators told to stop
// through their standard input, the demo's typed lines, burnlet's files under names in any
// script, the bridge's answers to --help and --version.
#include "../flasher/programrun.h"
#include "demorun.h"
#include "zc_version.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A simulator ends, and k210sim writes its flash dump, when a "quit" line comes or when the
// pipe on its standard input closes; the null device on it changes nothing.
TEST(Simulators, StopThroughStandardInput) {
    enum class Stop { QuitLine, CloseInput, NullInput };
    struct Case {
        const char* name;
        const char* program;
        Stop stop;
    } cases[] = {
        {"k210sim, quit line", "k210sim", Stop::QuitLine},
        {"k210sim, input closed", "k210sim", Stop::CloseInput},
        {"k210sim, null input", "k210sim", Stop::NullInput},
        {"boardsim, quit line", "zorvicam-boardsim", Stop::QuitLine},
        {"boardsim, input closed", "zorvicam-boardsim", Stop::CloseInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString dump = dir.filePath(QStringLiteral("dump.bin"));
        const bool k210 = QLatin1String(c.program) == QLatin1String("k210sim");
        QStringList args{"--port", "0"};
        if (k210) args << "--dump-flash" << dump;
        QProcess sim;
        if (c.stop == Stop::NullInput) sim.setStandardInputFile(QProcess::nullDevice());
        sim.start(program(c.program), args);
        QByteArray seen;
        ASSERT_FALSE(waitForLine(sim, seen, QRegularExpression("^listening on ")).isEmpty());
        if (c.stop == Stop::QuitLine) sim.write("quit\n");
        if (c.stop == Stop::CloseInput) sim.closeWriteChannel();
        if (c.stop == Stop::NullInput) {
            EXPECT_FALSE(sim.waitForFinished(1500)) << "ended at the end of the null device";
            sim.kill();
            sim.waitForFinished();
            continue;
        }
        ASSERT_TRUE(sim.waitForFinished(30000));
        EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim.exitCode(), 0);
        if (k210) {
            EXPECT_EQ(QFileInfo(dump).size(), 16 * 1024 * 1024);
        }
    }
}

class Demo : public testing::Test {
  protected:
    void SetUp() override {
        port = startDemo(demo, seen, config.path(), QStringLiteral("offscreen"));
    }
    void TearDown() override {
        demo.kill();
        demo.waitForFinished();
    }
    QTemporaryDir config;
    QProcess demo;
    QByteArray seen;
    quint16 port = 0;
};

// The lines typed into the demo reach its board, whatever its standard input is on the system.
TEST_F(Demo, TypedLinesReachTheBoard) {
    ASSERT_NE(port, 0);
    demo.write("flash-sha256 4096\nunplug\n");
    EXPECT_FALSE(
        waitForLine(demo, seen, QRegularExpression("^\\[demo\\] flash sha256 4096 [0-9a-f]{64}$"))
            .isEmpty())
        << seen.constData();
    EXPECT_FALSE(
        waitForLine(demo, seen, QRegularExpression("^\\[demo\\] board unplugged from ")).isEmpty())
        << seen.constData();
}

// Without a tray that can be seen (the offscreen platform) nobody can answer the question: a
// foreign page is refused at once, and the log says so.
TEST_F(Demo, WithoutAUsableTrayAForeignOriginIsRefusedAtOnce) {
    ASSERT_NE(port, 0);
    expectRefusedAtOnce(port, demo, seen);
}

// burnlet writes, verifies and backs up files in folders named in any script, given on its
// command line as typed.
TEST(Burnlet, FilesUnderNonAsciiNames) {
    const QStringList names = {QStringLiteral("Sch\u00fcler"),
                               QStringLiteral("\u0141\u00f3d\u017a"),
                               QStringLiteral("\u65e5\u672c")};
    QTemporaryDir dir;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString folder = dir.filePath(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // Refused before the port is opened: only found if the name arrived whole.
        writeFile(folder + QStringLiteral("/empty.bin"), {});
        const ProgramRun empty = runProgram(
            program("burnlet"), {"-n", "-p", "socket://127.0.0.1:1", folder + "/empty.bin"});
        EXPECT_EQ(empty.status, 2) << empty.out.toStdString() << empty.err.toStdString();
        EXPECT_TRUE((empty.out + empty.err).contains(QStringLiteral("the file is empty")));

        const QByteArray image =
            QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).repeated(4096 / 32);
        const QString bin = folder + QStringLiteral("/fw \u00e9.bin");
        writeFile(bin, image);
        const QString dump = folder + QStringLiteral("/dump.bin");
        ServerProcess sim(program("k210sim"),
                          {"--port", "0", "--flash-timing", "none", "--dump-flash", dump});
        const QStringList common{"-n", "-B", "goE", "-p", sim.url()};
        const ProgramRun write = runProgram(program("burnlet"), common + QStringList{bin});
        EXPECT_EQ(write.status, 0) << write.out.toStdString() << write.err.toStdString();
        const ProgramRun verify =
            runProgram(program("burnlet"), common + QStringList{"--verify", bin});
        EXPECT_EQ(verify.status, 0) << verify.out.toStdString() << verify.err.toStdString();
        const QString backup = folder + QStringLiteral("/backup.kfpkg");
        const ProgramRun read = runProgram(
            program("burnlet"), common + QStringList{"--read", backup, "--size", "4096"});
        EXPECT_EQ(read.status, 0) << read.out.toStdString() << read.err.toStdString();
        // The backup is a package that restores what was read: written back, it verifies.
        const ProgramRun restore =
            runProgram(program("burnlet"), common + QStringList{"--verify", backup});
        EXPECT_EQ(restore.status, 0) << restore.out.toStdString() << restore.err.toStdString();
        // An ELF file is recognised as one (and refused for flash) under such a name too.
        const QString elf = folder + QStringLiteral("/prog.elf");
        writeFile(elf, QByteArray("\x7f"
                                  "ELF\x02\x01\x01",
                                  7) +
                           QByteArray(57, '\0'));
        const ProgramRun elfRun = runProgram(program("burnlet"), common + QStringList{elf});
        EXPECT_EQ(elfRun.status, 1);
        EXPECT_TRUE(elfRun.out.contains(QStringLiteral("This is an ELF file")) &&
                    elfRun.out.contains(name))
            << elfRun.out.toStdString();
        sim.stop();
        // The image went to flash behind its 5-byte header (encryption flag, length).
        EXPECT_EQ(readFile(dump).mid(5, image.size()), image);
    }
}

TEST(Bridge, AnswersHelpAndVersion) {
    const ProgramRun version = runProgram(program("zorvicam-bridge"), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("zorvicam-bridge " ZC_VERSION)))
        << version.out.toStdString();
    const ProgramRun help = runProgram(program("zorvicam-bridge"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: zorvicam-bridge")))
        << help.out.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
