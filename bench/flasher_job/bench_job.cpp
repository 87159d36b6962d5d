// bench_flasher_job: whole flash jobs against the chip model, timed against the line.
//
// 1. Job time against the time the job's bytes need on the line plus the fixed waits of the
//    job (entry reset, boot pause, reboot, and the pauses after rate changes).
//    a. The burnlet program against k210sim at 1,500,000 baud: the simulator paces both
//       directions (it answers a request only once its bytes could have crossed the line); a
//       relay in this program passes the bytes on unchanged and counts them. The job names an
//       FT2232 board so that stage 0 raises the line before the stub goes out and the whole
//       transfer crosses at the measured rate.
//    b. The same job in-process on a paced serial line at 115,200 baud. A TCP line cannot
//       stand in here: its writes return at once, so the host's 3 s reply budget would start
//       while a 64 KiB frame still needs 5.7 s on the wire; a serial port's blocking write
//       does not have that problem, and the paced fake line models it.
// 2. Wall time of `burnlet -v` (median of 21 runs).
// 3. Peak resident memory of the burnlet process during an unpaced 16 MiB flash job.
//
//   bench_flasher_job [--image-115200 BYTES] [--image-1500000 BYTES]

#include "bench/childrun.h"
#include "flasher/job/burnlet.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Relays one connection to the simulator unchanged and counts the bytes of both directions.
class CountingRelay : public QObject {
  public:
    explicit CountingRelay(quint16 upstream) : upstream_(upstream) {
        connect(&server_, &QTcpServer::newConnection, this, &CountingRelay::onConnection);
        server_.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server_.serverPort(); }
    std::atomic<qint64> toChip{0};
    std::atomic<qint64> toHost{0};

  private:
    void onConnection() {
        host_ = server_.nextPendingConnection();
        host_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        chip_ = new QTcpSocket(this);
        chip_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        chip_->connectToHost(QHostAddress::LocalHost, upstream_);
        chip_->waitForConnected(5000);
        connect(host_, &QTcpSocket::readyRead, this, [this] {
            const QByteArray b = host_->readAll();
            toChip += b.size();
            chip_->write(b);
        });
        connect(chip_, &QTcpSocket::readyRead, this, [this] {
            const QByteArray b = chip_->readAll();
            toHost += b.size();
            host_->write(b);
        });
        connect(host_, &QTcpSocket::disconnected, chip_, &QTcpSocket::disconnectFromHost);
    }

    QTcpServer server_;
    QTcpSocket* host_ = nullptr;
    QTcpSocket* chip_ = nullptr;
    quint16 upstream_;
};

class Sim {
  public:
    explicit Sim(const QStringList& args) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(K210SIM_PATH), args);
        QByteArray seen;
        const QRegularExpression re("listening on socket://127.0.0.1:(\\d+)");
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            process_.waitForReadyRead(100);
            seen += process_.readAllStandardOutput();
            const auto m = re.match(QString::fromLatin1(seen));
            if (m.hasMatch()) port_ = quint16(m.captured(1).toUInt());
        }
    }
    ~Sim() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    quint16 port() const { return port_; }

  private:
    QProcess process_;
    quint16 port_ = 0;
};

QString writeImage(const QTemporaryDir& dir, const QString& name, qint64 size) {
    QByteArray b(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // incompressible, with bytes to escape
        b[int(i)] = char(x);
    }
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(b);
    return path;
}

using benchutil::ChildRun;

// Runs burnlet with its output discarded.
ChildRun runBurnlet(const QStringList& args) {
    return benchutil::runChild(BURNLET_PATH, args);
}

// A flash job at `baud` (1,500,000 or more) through the counting relay; the job runs on a worker
// thread so that this thread's event loop keeps the relay going.
void jobAgainstLine(const QTemporaryDir& dir, qint32 baud, qint64 imageBytes) {
    Sim sim({"--paced", QString::number(baud), "--board", "goE"});
    CountingRelay relay(sim.port());
    const QString image = writeImage(dir, QStringLiteral("image-%1.bin").arg(baud), imageBytes);
    // Named FT2232 board: stage 0 raises the ISP line to 1,500,000 before the stub goes out.
    const QStringList args{"-n",
                           "-B",
                           "goE",
                           "-b",
                           QString::number(baud),
                           "-p",
                           QStringLiteral("socket://127.0.0.1:%1").arg(relay.port()),
                           image};
    ChildRun run;
    QThread* worker = QThread::create([&] { run = runBurnlet(args); });
    QEventLoop loop;
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    delete worker;

    // The fixed waits: the entry reset, the boot pause and the reboot (0.3 + 0.1 + 0.3 s), plus
    // the 0.05 s pauses after the stage-0 and the flash-mode rate changes.
    const double waits = 0.8;
    const double line = double(relay.toChip + relay.toHost) * 10.0 / baud;
    std::printf(
        "flash job %lld bytes at %d baud: status %d, %.2f s; line %.2f s (%lld + %lld "
        "bytes) + waits %.2f s = %.2f s; ratio %.3f (goal <= 1.03)\n",
        (long long)imageBytes, baud, run.status, run.seconds, line, (long long)relay.toChip,
        (long long)relay.toHost, waits, line + waits, run.seconds / (line + waits));
}

// Passes everything through to the chip and counts the bytes it sends towards the host.
class CountingDevice : public Device, public Wire {
  public:
    explicit CountingDevice(K210Chip& chip) : chip_(chip) {}
    qint64 toHost = 0;

    void attach(Wire* wire) override {
        Device::attach(wire);
        outer_ = wire;
        chip_.attach(wire ? this : nullptr);
    }
    void opened() override { chip_.opened(); }
    void closed() override { chip_.closed(); }
    void linesChanged(bool dtr, bool rts) override { chip_.linesChanged(dtr, rts); }
    void hostRateChanged(qint32 baud) override { chip_.hostRateChanged(baud); }
    void received(const QByteArray& bytes) override { chip_.received(bytes); }

    double now() const override { return outer_->now(); }
    void send(const QByteArray& bytes) override {
        toHost += bytes.size();
        outer_->send(bytes);
    }
    void after(double seconds, std::function<void()> fn) override {
        outer_->after(seconds, std::move(fn));
    }
    void setRate(qint32 baud) override { outer_->setRate(baud); }
    bool carriesLines() const override { return outer_->carriesLines(); }
    void vanish() override { outer_->vanish(); }

  private:
    K210Chip& chip_;
    Wire* outer_ = nullptr;
};

// A flash job in-process on a paced line on the steady clock: at 115,200 baud throughout with a
// CH340 board, or with an FT2232 board whose stage 0 raises the line to 1,500,000 before the
// stub goes out.
void jobOnPacedLine(const QTemporaryDir& dir, qint32 baud, qint64 imageBytes) {
    const QString board = baud >= 1500000 ? "goE" : "dan";
    K210Chip chip(*K210Chip::boardConfig(board));
    CountingDevice counter(chip);
    FakeSerialBus bus(SteadyClock::instance());
    FakeLineOptions paced;
    paced.paced = true;
    bus.plug(PortInfo{"COM3", "USB Serial", usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523}, &counter,
             paced);
    Burnlet job([](const LogPieces&, const std::optional<QString>&) {}, bus, bus);
    ProcessOptions o;
    o.terminal = false;
    o.dev = "COM3";
    o.board = board;
    o.baudrate = baud;
    o.noansi = true;
    o.file = writeImage(dir, "image-paced.bin", imageBytes);
    QElapsedTimer t;
    t.start();
    QString outcome = "ok";
    try {
        job.process(o);
    } catch (const std::exception& e) {
        outcome = QString::fromUtf8(e.what());
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    const qint64 toChip = bus.written("COM3").size();
    // Every byte but the first greeting's crosses at `baud`.
    const double line = double(toChip + counter.toHost) * 10.0 / baud;
    const double waits = baud >= 1500000 ? 0.8 : 0.7;
    std::printf(
        "flash job %lld bytes at %d baud (in-process, paced line): %s, %.2f s; line "
        "%.2f s (%lld + %lld bytes) + waits %.2f s = %.2f s; ratio %.3f (goal <= 1.03)\n",
        (long long)imageBytes, baud, qPrintable(outcome), seconds, line, (long long)toChip,
        (long long)counter.toHost, waits, line + waits, seconds / (line + waits));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 image115k = 256 * 1024;  // a 4 MiB job at 115,200 baud takes about six minutes
    qint64 image1M5 = 4 * 1024 * 1024;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); i += 2) {
        if (a[i] == "--image-115200") image115k = a[i + 1].toLongLong();
        if (a[i] == "--image-1500000") image1M5 = a[i + 1].toLongLong();
    }
    QTemporaryDir dir;

    jobAgainstLine(dir, 1500000, image1M5);
    jobOnPacedLine(dir, 1500000, image1M5);
    jobOnPacedLine(dir, 115200, image115k);

    // On a busy machine the wall time includes waiting for a processor; the CPU time does not.
    std::vector<double> times, cpu;
    for (int i = 0; i < 21; ++i) {
        const ChildRun run = runBurnlet({"-v"});
        times.push_back(run.seconds * 1000);
        cpu.push_back(run.cpuSeconds * 1000);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "burnlet -v: wall median %.2f ms, min %.2f ms; CPU median %.2f ms (goal <= 10 ms)\n",
        times[10], times[0], cpu[10]);

    {
        Sim sim({"--board", "goE"});
        // The largest image that fits the 16 MiB flash with its 37 bytes of header and digest.
        const QString image = writeImage(dir, "image-16m.bin", 16 * 1024 * 1024 - 37);
        const ChildRun run = runBurnlet(
            {"-n", "-p", QStringLiteral("socket://127.0.0.1:%1").arg(sim.port()), image});
        std::printf("16 MiB flash job (unpaced): status %d, %.2f s, peak RSS %.1f MiB\n",
                    run.status, run.seconds, run.maxRssKiB / 1024.0);
    }
    return 0;
}
