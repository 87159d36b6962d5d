// The command line, console text and standard input as each system hands them over, and the
// flasher's files and serial terminal under names and inputs that only some systems get wrong.
#include "flasher/console/serialterminal.h"
#include "flasher/image/package.h"
#include "platform/stdinlines.h"
#include "platform/textout.h"
#include "serial/clock.h"
#include "serial/fakeport.h"
#include "stdinswap.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Folder names inside the ANSI code page of western Windows (ü), outside it (Ł, ó, ź) and
// outside every 8-bit code page.
const QStringList kNames = {QStringLiteral("Sch\u00fcler"), QStringLiteral("\u0141\u00f3d\u017a"),
                            QStringLiteral("\u65e5\u672c")};

QString helper(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

TEST(ProgramArguments, ReachTheProgramAsTyped) {
    const QStringList given = kNames + QStringList{QStringLiteral("a b"), QStringLiteral("-p")};
    QProcess p;
    p.start(helper("argsecho"), given);
    ASSERT_TRUE(p.waitForFinished(60000));
    QStringList got;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            got << QString::fromUtf8(QByteArray::fromHex(line.trimmed()));
    EXPECT_EQ(got, given);
}

// Redirected output gets the encoding's bytes and nothing else: no console conversion, no
// byte-order mark.
TEST(RedirectedText, IsTheEncodingsOwnBytes) {
    const QString text = kNames.join(QLatin1Char(' '));
    for (const bool utf8 : {true, false}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        if (utf8)
            textout::write_utf8(f, text);
        else
            textout::write_local(f, text);
        EXPECT_FALSE(textout::write_console(f, text));
        std::rewind(f);
        char buffer[256];
        const size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        EXPECT_EQ(QByteArray(buffer, int(n)), utf8 ? text.toUtf8() : text.toLocal8Bit()) << utf8;
    }
}

// Lines typed or piped in arrive on the event loop, whatever the line ends; the end of the
// input is told after the last line, an unterminated one included.
TEST(StdinLines, DeliversEachLineThenTheEnd) {
    int fds[2];
    ASSERT_TRUE(stdinswap::makePipe(fds));
    StdinSwap swap(fds[0]);
    StdinLines input;
    QStringList lines;
    bool ended = false;
    QObject::connect(&input, &StdinLines::lineRead, [&](const QString& l) { lines << l; });
    QObject::connect(&input, &StdinLines::ended, [&] { ended = true; });
    const QByteArray typed = "unplug\r\n  plug \nflash-sha256 4096\n\nstall-flash";
    ASSERT_EQ(stdinswap::writeFd(fds[1], typed.constData(), unsigned(typed.size())),
              long(typed.size()));
    stdinswap::closeFd(fds[1]);
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(ended);
    EXPECT_EQ(lines, (QStringList{"unplug", "plug", "flash-sha256 4096", "", "stall-flash"}));
}

// A line that arrives after its reader went is dropped, not delivered to a dead object.
TEST(StdinLines, OutlivedByItsThreadHarmlessly) {
    int fds[2];
    ASSERT_TRUE(stdinswap::makePipe(fds));
    StdinSwap swap(fds[0]);
    auto input = std::make_unique<StdinLines>();
    int seen = 0;
    QObject::connect(input.get(), &StdinLines::lineRead, [&](const QString&) { ++seen; });
    input.reset();
    ASSERT_EQ(stdinswap::writeFd(fds[1], "late\n", 5), 5);
    stdinswap::closeFd(fds[1]);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(seen, 0);
}

// The serial terminal with its input redirected from a file sends the file's bytes, then ends
// as at the end of any input.
TEST(SerialTerminal, InputFromAFileReachesTheBoard) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("keys.txt"));
    QByteArray keys = "print('hello')\r\n";
    for (int i = 0; i < 40; ++i) keys += "x = " + QByteArray::number(i) + "\r\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(keys);
    }
    FakeSerialBus bus(SteadyClock::instance());
    bus.plug(PortInfo{QStringLiteral("COM9"), {}, QStringLiteral("n/a")}, nullptr);
    const int fd = stdinswap::openForReading(QFile::encodeName(path).constData());
    ASSERT_GE(fd, 0);
    int status = -1;
    {
        StdinSwap swap(fd);
        status = open_terminal(bus, QStringLiteral("COM9"), false);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bus.written(QStringLiteral("COM9")), keys);
}

// Packages (and backups written as packages) in folders named in any script, opened through
// libzip like every other file.
TEST(PackageFiles, WorkUnderNonAsciiFolders) {
    QTemporaryDir dir;
    const QByteArray image(8192, '\x5a');
    const QString plain = dir.filePath(QStringLiteral("plain.kfpkg"));
    kfpkg::write_backup(plain, 0x10000, image);
    for (const QString& name : kNames) {
        SCOPED_TRACE(name.toStdString());
        const QString folder = dir.filePath(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // Read: a package copied there as a user would.
        const QString copied = folder + QStringLiteral("/pkg.kfpkg");
        ASSERT_TRUE(QFile::copy(plain, copied));
        EXPECT_NO_THROW(kfpkg::check_package(copied, 16u << 20, 4096));
        const QString out = folder + QStringLiteral("/out");
        ASSERT_NO_THROW(kfpkg::extractArchive(copied, out, 1 << 20));
        QFile member(out + QLatin1Char('/') + kfpkg::backupMemberName(0x10000));
        ASSERT_TRUE(member.open(QIODevice::ReadOnly));
        EXPECT_EQ(member.readAll(), image);
        // Written: a backup of the flash saved there.
        const QString backup = folder + QStringLiteral("/backup.kfpkg");
        ASSERT_NO_THROW(kfpkg::write_backup(backup, 0x10000, image));
        const QString back =
            dir.filePath(QStringLiteral("back-%1.kfpkg").arg(kNames.indexOf(name)));
        ASSERT_TRUE(QFile::copy(backup, back));
        EXPECT_NO_THROW(kfpkg::check_package(back, 16u << 20, 4096));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
