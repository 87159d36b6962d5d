/*
 * Checks how a job turns log pieces, messages and progress into text, how it chooses the terminal
 * size its bars are drawn for, and how a cancelled job ends. Most tests using the fixture drive
 * its job and read back what the output callback recorded, while the first test uses a job without
 * a callback and captures standard output. Size tests begin with a probe cut off from any real
 * terminal and add one source at a time: a descriptor, the environment variables or a tput script.
 * Environment changes go through a guard object, so they are undone when its scope ends.
 */
#include "fixture.h"

#include "flasher/console/console.h"
#include "flasher/job/errors.h"
#include "flasher/console/terminalsize.h"

#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32  // pseudo-terminals: Linux only
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace {

class Console : public FlasherTest {};

// The expected text is the five calls run together: an empty call gives just a line end, pieces
// are joined by one blank, and an empty QString as the end suppresses the newline, so "x" and "y"
// share a line that the last call closes.
TEST(ConsoleLog, StandardOutputJoinsPiecesAndEndsTheLine) {
    Burnlet job;  // no callback: standard output
    testing::internal::CaptureStdout();
    job.log();
    job.log({"a", 42, QStringLiteral("b")});
    job.log({"x"}, QString());
    job.log({"y"}, QString());
    job.log({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\na 42 b\nxy\n");
}

// The callback must tell "no end given" from an explicit end, so the first is an absent optional
// and not a newline. Numbers arrive as numbers, which lets a receiver format them itself.
TEST_F(Console, CallbackGetsPiecesUnjoined) {
    testing::internal::CaptureStdout();
    job.log({"Default baudrate is", 115200});
    job.log({"\r bar"}, QStringLiteral("\r"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing reaches standard output";
    ASSERT_EQ(out.calls.size(), 2);
    const auto& first = out.calls[0];
    ASSERT_EQ(first.pieces.size(), 2);
    EXPECT_EQ(first.pieces[0].text(), QStringLiteral("Default baudrate is"));
    EXPECT_TRUE(first.pieces[1].isNumber());
    EXPECT_EQ(first.pieces[1].number(), 115200);
    EXPECT_FALSE(first.end.has_value()) << "no line end given";
    EXPECT_EQ(out.calls[1].end, std::optional<QString>(QStringLiteral("\r")));
}

// info and warn are logged with a newline, while errorText only returns its string, which
// therefore ends in a blank. In plain mode the colour codes become empty pieces that still get
// their blank, hence the two blanks after "text" in the plain error.
TEST_F(Console, ColourAndNoColourEndings) {
    struct Row {
        bool colour;
        const char* info;
        const char* warn;
        const char* error;
    } rows[] = {
        {true, "\x1b[32m\x1b[1m[INFO]\x1b[0m text \x1b[0m\n",
         "\x1b[33m\x1b[1m[WARN]\x1b[0m text \x1b[0m\n",
         "\x1b[31m\x1b[1m[ERROR]\x1b[0m text \x1b[0m "},
        {false, "[INFO] text \n", "[WARN] text \n", "[ERROR] text  "},
    };
    for (const Row& row : rows) {
        job.setColourMode(row.colour);
        out.text.clear();
        job.info({"text"});
        EXPECT_EQ(out.text, QString::fromLatin1(row.info));
        out.text.clear();
        job.warn({"text"});
        EXPECT_EQ(out.text, QString::fromLatin1(row.warn));
        EXPECT_EQ(job.errorText({"text"}), QString::fromLatin1(row.error));
    }
    // Plain mode lasts until the job state is reset, so one job without colour does not affect the
    // next.
    job.setColourMode(false);
    EXPECT_TRUE(job.BASH_TIPS.GREEN.isEmpty());
    job.resetJobState();
    EXPECT_EQ(job.BASH_TIPS.GREEN, QStringLiteral("\x1b[32m")) << "the next job is in colour";
}

// The blank follows the last piece too, and an empty piece contributes one of its own: "x" and ""
// give "x" and two blanks.
TEST(ConsoleText, Tuple2strEndsEveryPieceWithABlank) {
    EXPECT_EQ(tuple2str({"a", "b"}), QStringLiteral("a b "));
    EXPECT_EQ(tuple2str({"[ERROR]", "x", ""}), QStringLiteral("[ERROR] x  "));
    EXPECT_EQ(tuple2str({}), QString());
}

TEST(ConsoleText, ColourTable) {
    const ColourTable t = ColourTable::colour();
    const QStringList all{t.NORMAL, t.BOLD,   t.DIM,   t.UNDERLINE,  t.DEFAULT,
                          t.RED,    t.YELLOW, t.GREEN, t.BG_DEFAULT, t.BG_WHITE};
    const QStringList codes{"0", "1", "2", "4", "0", "31", "33", "32", "49", "107"};
    // Both lists are matched by index, so a colour added to one needs its code at the same place
    // in the other. NORMAL and DEFAULT share code 0.
    for (int i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], "\x1b[" + codes[i] + "m") << i;
    const ColourTable p = ColourTable::plain();
    EXPECT_TRUE((p.NORMAL + p.BOLD + p.DIM + p.UNDERLINE + p.DEFAULT + p.RED + p.YELLOW + p.GREEN +
                 p.BG_DEFAULT + p.BG_WHITE)
                    .isEmpty());
}

// The filled part is length * iteration / total rounded down: 10 * 2 / 3 gives 6 marks, not 7. A
// length of zero or less draws an empty bar but keeps the percentage; -35 is what a terminal
// reporting 0 columns leaves after the 35 set aside for text.
TEST_F(Console, ProgressBarRows) {
    struct Row {
        qint64 iteration, total, length;
        const char* prefix;
        const char* suffix;
        const char* text;  // logged with the line end "\r"
        bool finalLine;
    } rows[] = {
        {1, 1, 10, "Programming BIN:", "", "\rProgramming BIN: |==========| 100.0% ", true},
        {1, 3, 15, "Downloading ISP:", "", "\rDownloading ISP: |=====----------| 33.3% ", false},
        {2, 3, 10, "P", "12kiB/s", "\rP |======----| 66.7% 12kiB/s", false},
        {1, 3, 0, "P", "", "\rP || 33.3% ", false},
        {3, 3, -35, "P", "9kiB/s", "\rP || 100.0% 9kiB/s", true},
        {1, 8, -35, "P", "", "\rP || 12.5% ", false},
    };
    for (const Row& row : rows) {
        out.text.clear();
        out.calls.clear();
        job.printProgressBar(row.iteration, row.total, row.prefix, row.suffix, {}, 1, row.length);
        ASSERT_GE(out.calls.size(), 1);
        ASSERT_EQ(out.calls[0].pieces.size(), 1);
        EXPECT_EQ(out.calls[0].pieces[0].text(), QString::fromLatin1(row.text));
        EXPECT_EQ(out.calls[0].end, std::optional<QString>(QStringLiteral("\r")));
        // Reaching the total adds a second call without pieces, which moves off the line that "\r"
        // keeps redrawing.
        EXPECT_EQ(out.calls.size(), row.finalLine ? 2 : 1) << row.text;
        if (row.finalLine) {
            EXPECT_TRUE(out.calls[1].pieces.isEmpty());
        }
    }
    // Decimals, length and fill character are all variable here: 4 * 1 / 3 gives one "#", and two
    // decimals give 33.33%.
    EXPECT_EQ(progressBarText(1, 3, "P", "", 2, 4, "#"), QStringLiteral("\rP |#---| 33.33% "));
}

// The prefix decides first: an ISP download is reported as "ISP" even when a file name is given,
// whereas a BIN write uses the file name and falls back to "BIN" without one.
TEST_F(Console, ProgressCallbackKind) {
    struct Row {
        const char* prefix;
        const char* filename;
        const char* kind;
    } rows[] = {
        {"Downloading ISP:", "", "ISP"},
        {"Downloading ISP:", "maixpy.bin", "ISP"},
        {"Programming BIN:", "", "BIN"},
        {"Programming BIN:", "maixpy.bin", "maixpy.bin"},
    };
    QStringList reports;
    job.callback = [&](const QString& kind, qint64 it, qint64 total, const QString& suffix) {
        // The bar is drawn before the callback runs.
        EXPECT_TRUE(out.text.endsWith(suffix + "\r") || out.text.endsWith("\n"));
        reports << QStringLiteral("%1 %2/%3 %4").arg(kind).arg(it).arg(total).arg(suffix);
    };
    for (const Row& row : rows) job.printProgressBar(2, 5, row.prefix, "3kiB/s", row.filename);
    EXPECT_EQ(reports, (QStringList{"ISP 2/5 3kiB/s", "ISP 2/5 3kiB/s", "BIN 2/5 3kiB/s",
                                    "maixpy.bin 2/5 3kiB/s"}));
}

// Sets or removes an environment variable for the life of the object.
class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because the pointer from getenv may become
        // invalid once the variable is set.
        if (const char* old = std::getenv(name)) old_ = old;
        set(name, value);
    }
    // A variable that did not exist before is removed again, not left empty. Guards on the same
    // name can be nested, since the inner one restores the outer one's value.
    ~EnvGuard() { set(name_, old_ ? old_->c_str() : nullptr); }

  private:
    static void set(const char* name, const char* value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

#ifndef _WIN32  // pseudo-terminals: Linux only
// A pseudo-terminal of the given size; the descriptors close with the object.
struct Pty {
    Pty(unsigned short cols, unsigned short rows) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ok = openpty(&master, &slave, nullptr, nullptr, &ws) == 0;
    }
    ~Pty() {
        // Descriptors are closed only if openpty succeeded; otherwise both are still -1.
        if (ok) {
            ::close(master);
            ::close(slave);
        }
    }
    int master = -1, slave = -1;
    bool ok = false;
};
#endif

// Without descriptors or a terminal to open, only LINES, COLUMNS and the 80x25 default are left,
// so results do not depend on where the tests run. The system name is fixed for the same reason.
TerminalSize detachedProbe() {
    TerminalSize probe;
    probe.systemName = QStringLiteral("Linux");
    probe.descriptors = {};
    probe.controllingTerminal = QStringLiteral("/nonexistent/tty");
    return probe;
}

#ifndef _WIN32  // pseudo-terminals: Linux only
TEST(TerminalSizeProbe, DescriptorQueryOnAPseudoTerminal) {
    Pty pty(77, 33);
    ASSERT_TRUE(pty.ok);
    EXPECT_EQ(TerminalSize::ioctl_GWINSZ(pty.slave), (TermSize{77, 33}));
    TerminalSize probe = detachedProbe();
    const int notATerminal = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(notATerminal, 0);
    EXPECT_EQ(TerminalSize::ioctl_GWINSZ(notATerminal), std::nullopt);
    EXPECT_EQ(TerminalSize::ioctl_GWINSZ(-1), std::nullopt);
    probe.descriptors = {notATerminal, pty.slave};
    EXPECT_EQ(probe.getTerminalSize(), (TermSize{77, 33})) << "the first descriptor that answers";

    Pty narrow(0, 5);  // zero columns are used as they are
    ASSERT_TRUE(narrow.ok);
    // The 77-column terminal stands second to show that a width of 0 counts as an answer and does
    // not send the probe on to the next descriptor.
    probe.descriptors = {narrow.slave, pty.slave};
    EXPECT_EQ(probe.getTerminalSize(), (TermSize{0, 5}));
    ::close(notATerminal);
}
#endif

// Both variables are needed: with COLUMNS removed, LINES=40 is ignored and the size is 80x25. Text
// that is not a number throws instead of falling back, and an unknown system gets the default even
// with both set.
TEST(TerminalSizeProbe, VariablesAndFallbacks) {
    TerminalSize probe = detachedProbe();
    {
        EnvGuard lines("LINES", "40"), cols("COLUMNS", "120");
        EXPECT_EQ(probe.getTerminalSize(), (TermSize{120, 40}));
        TerminalSize other = probe;
        other.systemName = QStringLiteral("Plan9");
        EXPECT_EQ(other.getTerminalSize(), (TermSize{80, 25})) << "unknown systems get 80x25";
    }
    {
        EnvGuard lines("LINES", "40"), cols("COLUMNS", nullptr);
        EXPECT_EQ(probe.getTerminalSize(), (TermSize{80, 25}));
    }
    {
        EnvGuard lines("LINES", "forty"), cols("COLUMNS", "120");
        EXPECT_THROW(probe.getTerminalSize(), InvalidValueError);
    }
}

#ifndef _WIN32  // the stand-in tput is a shell script, which a Windows program cannot start
// The tput query runs whatever "tput" the PATH finds; a stand-in script gives known answers.
TEST(TerminalSizeProbe, TputQueryOnWindowsWithoutConsole) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const auto writeTput = [&](const char* body) {
        QFile script(bin.filePath(QStringLiteral("tput")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(QByteArray("#!/bin/sh\n") + body);
        // The script must be closed before it is run: that flushes its text, and Linux refuses to
        // execute a file still open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // The script's directory comes first, so it is found before any installed tput, while the rest
    // of PATH stays usable.
    const QByteArray path = bin.path().toLocal8Bit() + ":" + qgetenv("PATH");
    EnvGuard pathGuard("PATH", path.constData());
    TerminalSize probe = detachedProbe();
    probe.systemName = QStringLiteral("Windows");

    // The blank before 132 checks that surrounding white space is accepted in the answer.
    writeTput("case \"$1\" in cols) echo ' 132';; lines) echo 43;; *) exit 1;; esac\n");
    EXPECT_EQ(TerminalSize::_getTerminalSize_tput(), (TermSize{132, 43}));
    EXPECT_EQ(probe.getTerminalSize(), (TermSize{132, 43}));

    // A width without a height is discarded as a whole, so the probe reports 80x25 and not 132x25.
    writeTput("case \"$1\" in cols) echo 132;; *) exit 1;; esac\n");
    EXPECT_EQ(TerminalSize::_getTerminalSize_tput(), std::nullopt) << "lines failed";
    EXPECT_EQ(probe.getTerminalSize(), (TermSize{80, 25}));

    writeTput("echo wide\n");
    EXPECT_EQ(TerminalSize::_getTerminalSize_tput(), std::nullopt) << "not a number";
}
#endif

// The second argument forces a probe; without it the fixed size is used unless terminal_auto_size
// is set. The first argument is the fallback for a probe that fails.
TEST_F(Console, JobSizesBarsFromProbeOrFixedSize) {
    job.sizeProbe = detachedProbe();
    job.terminal_auto_size = false;
    job.terminal_size = {50, 1};
    EnvGuard lines("LINES", "40"), cols("COLUMNS", "120");
    EXPECT_EQ(job.get_terminal_size({100, 24}, false), (TermSize{50, 1})) << "embedded job";
    EXPECT_EQ(job.get_terminal_size({100, 24}, true), (TermSize{120, 40})) << "command-line job";
    job.terminal_auto_size = true;
    EXPECT_EQ(job.get_terminal_size({100, 24}, false), (TermSize{120, 40}));
    job.terminal_size = {120, 40};
    job.terminal_auto_size = false;
    EXPECT_EQ(job.get_terminal_size({100, 24}, false).columns - 35, 85);
    {
        EnvGuard bad("COLUMNS", "12x");
        // The exception that a bad COLUMNS raises in the probe is absorbed here and replaced by
        // the caller's fallback, so an odd environment cannot end a job.
        EXPECT_EQ(job.get_terminal_size({100, 24}, true), (TermSize{100, 24})) << "fallback";
    }
    // The embedded default of 50 columns gives bars of 15 characters.
    job.terminal_size = {50, 1};
    // 50 - 35 leaves 15 characters, and half of that rounds down to 7 filled and 8 empty.
    const int length = job.get_terminal_size().columns - 35;
    out.calls.clear();
    job.printProgressBar(1, 2, "P", "", {}, 1, length);
    EXPECT_EQ(out.calls[0].pieces[0].text(), QStringLiteral("\rP |=======--------| 50.0% "));
}

TEST_F(Console, CancelAndFatalErrorRoutine) {
    EXPECT_NO_THROW(job.checkKillExit());
    K210Chip& chip = make<K210Chip>();
    openLoader(&chip);
    job.kill();
    // The second pass shows that reporting the cancel does not clear it, and that throwing again
    // works once the port is closed.
    for (int i = 0; i < 2; ++i) {
        try {
            job.checkKillExit();
            FAIL();
        } catch (const CancelError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Cancel"));
        }
    }
    EXPECT_FALSE(portOpen());
    // A port that is already closed: only the given error comes out.
    try {
        job.raise_exception(InvalidValueError(QStringLiteral("AES key must by 16 bytes")));
        FAIL();
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("AES key must by 16 bytes"));
    }
    // Only the reset clears the cancel; it also puts the receive budget back to 0.5 s.
    job.resetJobState();
    EXPECT_NO_THROW(job.checkKillExit());
    EXPECT_EQ(job.ISP_RECEIVE_TIMEOUT, 0.5);
}

}  // namespace
