#pragma once

// What the tests of the real burnlet against k210sim share: a temporary folder, a simulator
// served on socket:// whose flash dump is the oracle, and burnlet run on it.

#include "tests/flasher/programrun.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#ifndef _WIN32
#include <csignal>
#endif

inline constexpr int kFlashSize = 16 * 1024 * 1024;

using Outcome = ProgramRun;
using Sim = ServerProcess;

inline Outcome burnlet(const QStringList& args) {
    return runProgram(QStringLiteral(BURNLET_PATH), args, 300000);
}

// Bytes no two calls with different seeds share, with 0xC0 and 0xDB among them (SLIP escapes).
inline QByteArray pattern(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

// A flash image with data blocks among erased ones, and erased stretches inside a block.
inline QByteArray mixedFlash() {
    QByteArray flash(kFlashSize, char(0xFF));
    flash.replace(0, 300000, pattern(300000, 1));
    flash.replace(0x7F0000, 0x18000, pattern(0x18000, 2));
    flash.replace(kFlashSize - 100, 100, pattern(100, 3));
    return flash;
}

class Tools : public testing::Test {
  protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    std::unique_ptr<Sim> startSim(const QByteArray& flash = {}, const QStringList& extra = {},
                                  const QString& dump = QStringLiteral("dump.bin")) {
        QStringList args = extra;
        if (!flash.isEmpty()) {
            writeFile(path("preload.bin"), flash);
            args << "--load-flash" << path("preload.bin");
        }
        return std::make_unique<Sim>(
            QStringLiteral(K210SIM_PATH),
            QStringList{"--port", "0", "--flash-timing", "none", "--dump-flash", path(dump)} +
                args);
    }
    QByteArray dumpOf(Sim& sim, const QString& dump = QStringLiteral("dump.bin")) {
        sim.stop();
        return readFile(path(dump));
    }
    // The simulator paces its line at the rate the stub was told: the whole-flash reads run
    // at a rate a USB adapter could not reach, to keep the test short.
    Outcome job(const Sim& sim, const QStringList& args, const char* rate = "1500000") {
        return burnlet(QStringList{"-p", sim.url(), "-B", "goE", "-b", rate, "-n"} + args);
    }
#ifndef _WIN32
    // burnlet writing `file` to boards `a` and `b` gets Ctrl-C (SIGINT) once both boards' lines
    // carry `mark`, or after `waitMs`. The program inherits the signal's disposition.
    struct Interrupted {
        QByteArray out;       // its whole output
        bool ended = false;   // it ended within 30 s of the signal
        QProcess::ExitStatus status = QProcess::NormalExit;
    };
    Interrupted interruptTwoBoards(const Sim& a, const Sim& b, const QString& file,
                                   const QByteArray& mark, int waitMs) {
        std::signal(SIGINT, SIG_DFL);
        QProcess run;
        run.start(QStringLiteral(BURNLET_PATH),
                  {"-n", "-B", "goE", "-p", a.url(), "-p", b.url(), file});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while ((!out.contains(a.url().toUtf8() + mark) || !out.contains(b.url().toUtf8() + mark)) &&
               t.elapsed() < waitMs && run.state() != QProcess::NotRunning) {
            run.waitForReadyRead(100);
            out += run.readAllStandardOutput();
        }
        Interrupted r;
        r.ended = ::kill(pid_t(run.processId()), SIGINT) == 0 && run.waitForFinished(30000);
        r.out = out + run.readAllStandardOutput();
        r.status = run.exitStatus();
        return r;
    }
#endif
};

