// bench_flasher_remote: a flash job through a port server against the same job on a raw TCP
// line, same simulator settings, same run.
//
// The rfc2217:// job goes burnlet -> ser2net (Telnet, 0xFF doubled) -> pseudo-terminal -> socat
// -> k210sim; the socket:// job goes burnlet -> k210sim. Each job gets a fresh simulator (a
// pseudo-terminal carries no reset, so a simulator serves one job). Rows:
//   paced: the simulator paces its line at 1,500,000 baud, as a real board would; the ratio of
//          the two job times is the port server's cost (goal <= 1.05);
//   unpaced: no line rate at all: what is left is the host's own cost of the extra hops.
// Host processor time per MiB of image: burnlet's own, and ser2net's plus socat's.
//
//   bench_flasher_remote [--image BYTES]   (default 2 MiB)

#include "bench/childrun.h"
#include "tests/remote/remoterig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

using benchutil::ChildRun;

// Runs burnlet with its output discarded.
ChildRun runBurnlet(const QStringList& args) {
    return benchutil::runChild(BURNLET_PATH, args);
}

// Incompressible bytes (so the fast path's compression cannot hide them) with every fourth byte
// 0xFF, which the Telnet line doubles.
QString writeImage(const QTemporaryDir& dir, qint64 size) {
    QByteArray b(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[int(i)] = i % 4 == 3 ? '\xff' : char(x);
    }
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(b);
    return path;
}

struct Result {
    ChildRun run;
    double serverCpu = 0;
};

// The simulator alone on socket://, for the direct job.
class DirectSim {
  public:
    explicit DirectSim(const QStringList& args) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(K210SIM_PATH), QStringList{"--port", "0"} + args);
        const QRegularExpression re(QStringLiteral("listening on (socket://[^\\s]+)"));
        QByteArray seen;
        for (int i = 0; i < 200 && url_.isEmpty(); ++i) {
            process_.waitForReadyRead(100);
            seen += process_.readAllStandardOutput();
            const auto m = re.match(QString::fromLatin1(seen));
            if (m.hasMatch()) url_ = m.captured(1);
        }
    }
    ~DirectSim() { remote::stopProcess(process_); }
    const QString& url() const { return url_; }

  private:
    QProcess process_;
    QString url_;
};

// One job on a fresh simulator: straight to its socket://, or through the port server.
Result job(const QStringList& simArgs, const QString& image, bool throughServer) {
    Result r;
    const QStringList burnletArgs{"-n", "-B", "goE", "-b", "1500000", "-p"};
    if (!throughServer) {
        DirectSim sim(simArgs);
        r.run = runBurnlet(burnletArgs + QStringList{sim.url(), image});
        return r;
    }
    QTemporaryDir rigDir;
    remote::Rig rig(QStringLiteral(K210SIM_PATH), QStringList{"--port", "0"} + simArgs,
                    rigDir.path());
    if (!rig.error().isEmpty()) {
        std::fprintf(stderr, "rig: %s\n", qPrintable(rig.error()));
        return r;
    }
    const double before = rig.serverCpuSeconds();
    r.run = runBurnlet(burnletArgs + QStringList{rig.url(), image});
    r.serverCpu = rig.serverCpuSeconds() - before;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 imageBytes = 2 * 1024 * 1024;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); i += 2)
        if (a[i] == "--image") imageBytes = a[i + 1].toLongLong();
    if (remote::ser2netPath().isEmpty()) {
        std::printf("ser2net is not installed (scripts/setup installs it)\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString image = writeImage(dir, imageBytes);
    const double mib = double(imageBytes) / (1024 * 1024);
    bool ok = true;
    const struct {
        const char* label;
        QStringList simArgs;
    } rows[] = {
        {"paced at 1500000 baud", {"--paced", "1500000", "--board", "goE"}},
        {"unpaced", {"--board", "goE", "--flash-timing", "none"}},
    };
    for (const auto& row : rows) {
        const Result raw = job(row.simArgs, image, false);
        const Result tel = job(row.simArgs, image, true);
        ok = ok && raw.run.status == 0 && tel.run.status == 0;
        std::printf(
            "flash job %lld bytes, %s: socket:// status %d, %.2f s; rfc2217:// through ser2net "
            "status %d, %.2f s; ratio %.3f%s\n",
            (long long)imageBytes, row.label, raw.run.status, raw.run.seconds, tel.run.status,
            tel.run.seconds, tel.run.seconds / raw.run.seconds,
            row.simArgs.contains("--paced") ? " (goal <= 1.05)" : "");
        std::printf(
            "  host CPU per MiB: burnlet %.1f ms (socket://), %.1f ms (rfc2217://); ser2net + "
            "socat %.1f ms\n",
            raw.run.cpuSeconds * 1000 / mib, tel.run.cpuSeconds * 1000 / mib,
            tel.serverCpu * 1000 / mib);
    }
    return ok ? 0 : 1;
}
