// bench_flasher_tools: reading a board's flash, and one job on eight boards at once.
//
// Read: a 16 MiB flash holding 2 MiB of picolibc code (the rest erased) read into a file at
// 1,500,000 baud, in-process on a paced line and the chip model with typical W25Q128 timings,
// on the virtual clock: the times are the model's. The goal compares the read with the line
// time of the pieces that carry data plus the job's fixed waits.
//
// Eight boards: the burnlet program writes the same 2 MiB image to one, then to eight k210sim
// processes paced at the line rate, in real time on this machine; the goal compares the eight
// with the one.
//
//   bench_flasher_tools [--boards N]

#include "bench/flasher_fast/pacedjob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

VirtualClock clock(0);

struct ReadResult {
    QString outcome = "ok";
    double total = 0;
    double reading = 0;  // from the read's first line to its last
    double work = 0;     // the model's flash reading and computing meanwhile
};

ReadResult readJob(K210Chip& chip, const QString& out, qint32 baud) {
    FakeSerialBus bus(clock);
    pacedjob::plugPaced(bus, chip);
    double startRead = 0, endRead = 0, workAtStart = 0;
    Burnlet job(
        [&](const LogPieces& pieces, const std::optional<QString>&) {
            const QString line = pacedjob::lineText(pieces);
            if (line.contains("[INFO] Reading ")) {
                startRead = clock.now();
                workAtStart = chip.flashWorkTime();
            }
            if (line.contains("[INFO] Read ")) endRead = clock.now();
        },
        bus, bus, clock);
    job.commandLineArgs.port = "COM3";
    job.commandLineArgs.Board = "goE";
    job.commandLineArgs.baudrate = baud;
    job.commandLineArgs.noansi = true;
    job.commandLineArgs.tools.read = out;
    ProcessOptions o;
    o.terminal = true;
    ReadResult r;
    const double start = clock.now();
    try {
        job.process(o);
    } catch (const std::exception& e) {
        r.outcome = QString::fromUtf8(e.what());
    }
    r.total = clock.now() - start;
    r.reading = endRead - startRead;
    r.work = chip.flashWorkTime() - workAtStart;
    return r;
}

// A k210sim process paced at the line rate.
class Sim {
  public:
    explicit Sim(const QStringList& extra = {}) {
        process_.start(QStringLiteral(K210SIM_PATH),
                       QStringList{"--port", "0", "--paced", "115200"} + extra);
        QElapsedTimer t;
        t.start();
        QByteArray seen;
        const QRegularExpression re("listening on (socket://[^\\s]+)");
        while (url_.isEmpty() && t.elapsed() < 20000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            seen += process_.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(seen));
            if (m.hasMatch()) url_ = m.captured(1);
        }
    }
    ~Sim() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    const QString& url() const { return url_; }

  private:
    QProcess process_;
    QString url_;
};

// Wall seconds of one burnlet run writing `file` to every sim given; -1 when it failed.
double writeBoards(const std::vector<std::unique_ptr<Sim>>& sims, const QString& file) {
    QStringList args{"-n", "-B", "goE", "-b", "1500000"};
    for (const auto& s : sims) args << "-p" << s->url();
    args << file;
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(BURNLET_PATH), args);
    p.waitForFinished(600000);
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::printf("  burnlet failed:\n%s\n", p.readAllStandardOutput().right(2000).constData());
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int boards = 8;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--boards") boards = QByteArray(argv[i + 1]).toInt();
    QTemporaryDir dir;
    const QByteArray workload = pacedjob::workload(dir);
    if (workload.isEmpty()) return 1;
    bool allMet = true;

    {
        const qint32 baud = 1500000;
        K210Chip::Config config = *K210Chip::boardConfig("goE");
        K210Chip chip(config);
        chip.setFlash(0, workload);
        const QString out = dir.filePath("read.bin");
        const ReadResult r = readJob(chip, out, baud);
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        const QByteArray read = f.readAll();
        const bool same = read == chip.flash();
        qint64 dataBlocks = 0;
        for (qint64 b = 0; b < read.size(); b += 65536)
            dataBlocks += std::any_of(read.constData() + b, read.constData() + b + 65536,
                                      [](char c) { return quint8(c) != 0xFF; });
        const double line = double(dataBlocks * 65536) * 10.0 / baud;
        const double fixed = r.total - r.reading;
        const double ratio = r.total / (1.10 * line + fixed);
        allMet &= same && ratio <= 1.0;
        std::printf(
            "read of a 16 MiB flash holding 2 MiB of picolibc code at %d baud, typical flash "
            "timing (model time):\n"
            "  %s, file %s the flash; job %.2f s, of which reading %.2f s (stub's flash reads and "
            "computing %.2f s), fixed waits %.2f s\n"
            "  %lld blocks of 64 KiB with data: line time %.2f s; reading / line = %.3f\n"
            "  job / (1.10 x line + fixed waits) = %.3f (goal <= 1)\n",
            baud, qPrintable(r.outcome), same ? "equals" : "DIFFERS FROM", r.total, r.reading,
            r.work, fixed, (long long)dataBlocks, line, r.reading / line, ratio);
        K210Chip empty(config);
        const ReadResult e = readJob(empty, out, baud);
        std::printf("  an empty 16 MiB flash: %s, reading %.2f s, job %.2f s\n",
                    qPrintable(e.outcome), e.reading, e.total);
    }

    {
        const QString file = dir.filePath("picolibc.bin");
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(workload);
        f.close();
        std::vector<std::unique_ptr<Sim>> one;
        one.push_back(std::make_unique<Sim>());
        const double single = writeBoards(one, file);
        std::vector<std::unique_ptr<Sim>> many;
        for (int i = 0; i < boards; ++i) many.push_back(std::make_unique<Sim>());
        const double all = writeBoards(many, file);
        const double ratio = single > 0 && all > 0 ? all / single : -1;
        allMet &= ratio > 0 && ratio <= 1.15;
        std::printf(
            "\n2 MiB picolibc image written at 1,500,000 baud to paced k210sim processes "
            "(wall time, %d CPU threads on this machine):\n"
            "  one board %.2f s, %d boards at once %.2f s: %.3f x one board (goal <= 1.15)\n",
            QThread::idealThreadCount(), single, boards, all, ratio);
    }
    std::printf("all goals %s\n", allMet ? "met" : "NOT met");
    return 0;
}
