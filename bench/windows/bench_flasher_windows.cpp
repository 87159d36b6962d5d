// bench_flasher_windows: the same 2 MiB picolibc job at 1,500,000 baud, against the same k210sim
// paced at the line rate, by the Linux burnlet and by the Windows burnlet under Wine: over
// socket://, and through a serial port (a pseudo-terminal joined to the simulator by socat; for
// Windows the COM port that Wine maps to it). Wall time on this machine; each job three times,
// the best kept. Goal: Windows / Linux <= 1.05.
//
//   bench_flasher_windows [WINDOWS_BIN_DIR]
// The Windows programs are looked for in WINDOWS_BIN_DIR, $ZC_WIN_BIN_DIR or build-win/bin;
// WINEPREFIX defaults to build-win/wine (scripts/bench windows sets both up).

#include "bench/flasher_fast/picolibc.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const QString kWine = QStringLiteral("/usr/lib/wine/wine64");

// A k210sim process paced at the line rate; its flash lives as long as it does.
class Sim {
  public:
    Sim() {
        process_.start(QStringLiteral(K210SIM_PATH), {"--port", "0", "--paced", "115200"});
        QElapsedTimer t;
        t.start();
        QByteArray seen;
        const QRegularExpression re("listening on socket://127\\.0\\.0\\.1:(\\d+)");
        while (port_ == 0 && t.elapsed() < 20000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            seen += process_.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(seen));
            if (m.hasMatch()) port_ = m.captured(1).toInt();
        }
    }
    ~Sim() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    int port() const { return port_; }

  private:
    QProcess process_;
    int port_ = 0;
};

// A pseudo-terminal at `link` joined to the simulator's socket for as long as it lives.
class Pty {
  public:
    Pty(const QString& link, int tcpPort) : link_(link) {
        QFile::remove(link);
        socat_.start(QStringLiteral("socat"), {"pty,raw,echo=0,link=" + link,
                                               QStringLiteral("tcp:127.0.0.1:%1").arg(tcpPort)});
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(link) && t.elapsed() < 20000) QThread::msleep(10);
    }
    ~Pty() {
        socat_.terminate();
        socat_.waitForFinished(5000);
        QFile::remove(link_);
    }

  private:
    QString link_;
    QProcess socat_;
};

// Wall seconds of one job; -1 when it failed (its output's end is printed).
double job(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    p.waitForFinished(600000);
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::printf("  %s failed:\n%s\n", qPrintable(QFileInfo(args.value(0, program)).fileName()),
                    p.readAll().right(1500).constData());
        return -1;
    }
    return seconds;
}

// The best of three runs of the job that `run` starts with a fresh connection each time.
template <typename Run>
double best(Run run) {
    double b = -1;
    for (int i = 0; i < 3; ++i) {
        const double s = run();
        if (s < 0) return -1;
        b = b < 0 ? s : std::min(b, s);
    }
    return b;
}

void report(const char* what, double linux, double windows, bool* met) {
    const double ratio = linux > 0 && windows > 0 ? windows / linux : -1;
    *met &= ratio > 0 && ratio <= 1.05;
    std::printf("  %-34s Linux %6.2f s   Windows under Wine %6.2f s   ratio %.3f (goal <= 1.05)\n",
                what, linux, windows, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString source = QStringLiteral(ZC_SOURCE_DIR);
    QString winBin = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("ZC_WIN_BIN_DIR");
    if (winBin.isEmpty()) winBin = source + "/build-win/bin";
    const QString winBurnlet = winBin + "/burnlet.exe";
    if (!QFileInfo::exists(winBurnlet)) {
        std::printf("no Windows burnlet at %s: run scripts/build windows first\n",
                    qPrintable(winBurnlet));
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("WINEPREFIX"))
        qputenv("WINEPREFIX", (source + "/build-win/wine").toLocal8Bit());
    qputenv("WINEDEBUG", "-all");
    const QString prefix = qEnvironmentVariable("WINEPREFIX");

    QTemporaryDir dir;
    const QByteArray workload = picolibc::picolibcWorkload(dir);
    if (workload.size() < picolibc::kWorkload) {
        std::printf("workload: only %lld bytes of picolibc code and data found\n",
                    (long long)workload.size());
        return 1;
    }
    const QString file = dir.filePath("picolibc.bin");
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(workload);
    f.close();
    const QString winFile = "Z:" + QDir::toNativeSeparators(file);
    const QStringList common{"-n", "-B", "goE", "-b", "1500000"};

    // A new simulator for each run: an unchanged flash would let the job skip every block.
    const auto overSocket = [&](const QString& program, QStringList args, const QString& name) {
        return best([&] {
            Sim sim;
            if (sim.port() == 0) return -1.0;
            return job(program, args << "-p" << QStringLiteral("socket://127.0.0.1:%1").arg(sim.port())
                                     << name);
        });
    };
    const auto overPort = [&](const QString& program, QStringList args, const QString& link,
                              const QString& port, const QString& name) {
        return best([&] {
            Sim sim;
            if (sim.port() == 0) return -1.0;
            Pty pty(link, sim.port());
            return job(program, QStringList(args) << "-p" << port << name);
        });
    };

    std::printf("2 MiB picolibc image written at 1,500,000 baud to a k210sim paced at the line rate "
                "(wall time, best of 3):\n");
    bool met = true;
    const double linuxSocket = overSocket(BURNLET_PATH, common, file);
    const double winSocket = overSocket(kWine, QStringList{winBurnlet} + common, winFile);
    report("over socket://", linuxSocket, winSocket, &met);

    const QString linuxLink = dir.filePath("tty");
    const QString comLink = prefix + "/dosdevices/com9";
    const double linuxPty = overPort(BURNLET_PATH, common, linuxLink, linuxLink, file);
    const double winCom =
        overPort(kWine, QStringList{winBurnlet} + common, comLink, "COM9", winFile);
    report("through a serial port (pty / COM9)", linuxPty, winCom, &met);
    std::printf("all goals %s\n", met ? "met" : "NOT met");
    return 0;
}
