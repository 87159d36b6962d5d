#pragma once

// A board on "another machine", all on loopback: a simulator served on socket://, a
// pseudo-terminal made by socat whose other end is that simulator, and a real ser2net started
// with its own configuration file that offers the pseudo-terminal as rfc2217://127.0.0.1:PORT.
//
// A pseudo-terminal has no DTR or RTS: ser2net's line changes go nowhere, so no reset sequence
// reaches the simulator. The simulator starts afresh only when socat connects to it, which is
// once per rig: one rig serves one job.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace remote {

// The ser2net program, or an empty text when it is not installed.
inline QString ser2netPath() {
    QString path = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            QStringLiteral("ser2net"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// A TCP port nobody listens on right now.
inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline void stopProcess(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
}

class Rig {
  public:
    // Starts `simProgram` with `simArgs` (it must print "listening on socket://HOST:PORT"),
    // socat and ser2net; files go to `dir`. error() says what did not start.
    Rig(const QString& simProgram, const QStringList& simArgs, const QString& dir) : dir_(dir) {
        sim_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim_.start(simProgram, simArgs);
        QElapsedTimer t;
        t.start();
        const QRegularExpression re(QStringLiteral("listening on (socket://[^\\s]+)"));
        QByteArray seen;
        while (simUrl_.isEmpty() && t.elapsed() < 20000 && sim_.state() != QProcess::NotRunning) {
            sim_.waitForReadyRead(100);
            seen += sim_.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(seen));
            if (m.hasMatch()) simUrl_ = m.captured(1);
        }
        if (simUrl_.isEmpty()) {
            fail(QStringLiteral("the simulator did not start"));
            return;
        }

        pty_ = QDir(dir).filePath(QStringLiteral("tty"));
        socat_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        socat_.start(QStringLiteral("socat"),
                     {QStringLiteral("pty,raw,echo=0,link=") + pty_,
                      QStringLiteral("tcp:127.0.0.1:%1").arg(simUrl_.section(':', -1))});
        while (!QFileInfo::exists(pty_) && t.elapsed() < 20000 &&
               socat_.state() != QProcess::NotRunning)
            QThread::msleep(10);
        if (!QFileInfo::exists(pty_)) {
            fail(QStringLiteral("socat made no pseudo-terminal"));
            return;
        }

        port_ = freePort();
        const QString config = QDir(dir).filePath(QStringLiteral("ser2net.yaml"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) {
            fail(QStringLiteral("cannot write ") + config);
            return;
        }
        f.write(QStringLiteral("connection: &board\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                               "  connector: serialdev,%2,115200n81,local\n"
                               "  options:\n"
                               "    kickolduser: true\n")
                    .arg(port_)
                    .arg(pty_)
                    .toUtf8());
        f.close();
        // -n: stay in the foreground; -u: no UUCP lock files (the test runs as any user).
        // ser2net's own chatter (it tries to start mDNS, for one) goes to a log beside it.
        ser2net_.setProcessChannelMode(QProcess::MergedChannels);
        ser2net_.setStandardOutputFile(QDir(dir).filePath(QStringLiteral("ser2net.log")));
        ser2net_.start(ser2netPath(),
                       {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), config});
        while (t.elapsed() < 20000 && ser2net_.state() != QProcess::NotRunning) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port_);
            if (probe.waitForConnected(200)) {
                probe.abort();
                return;
            }
            QThread::msleep(20);
        }
        fail(QStringLiteral("ser2net did not listen"));
    }
    ~Rig() {
        stopProcess(ser2net_);
        stopProcess(socat_);
        stopProcess(sim_);
    }

    const QString& error() const { return error_; }
    // The board as the port server offers it, and the simulator's own raw line.
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port_); }
    const QString& simUrl() const { return simUrl_; }
    const QString& pty() const { return pty_; }
    // Ends the simulator (a chip simulator writes its flash dump then).
    void stopSim() {
        sim_.terminate();
        sim_.waitForFinished(10000);
    }
    // Processor seconds ser2net and socat have used so far (Linux: from /proc).
    double serverCpuSeconds() const { return cpuSeconds(ser2net_) + cpuSeconds(socat_); }
    // Ends ser2net at once, as a port server that crashed or lost its network.
    void killServer() {
        ser2net_.kill();
        ser2net_.waitForFinished();
    }

  private:
    void fail(const QString& why) { error_ = why; }
    static double cpuSeconds(const QProcess& p) {
        QFile f(QStringLiteral("/proc/%1/stat").arg(p.processId()));
        if (p.processId() <= 0 || !f.open(QIODevice::ReadOnly)) return 0;
        // Fields after the command name (which may hold spaces): utime and stime are the 12th
        // and 13th of them, in clock ticks.
        const QByteArray stat = f.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) return 0;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
    }

    QString dir_;
    QProcess sim_, socat_, ser2net_;
    QString simUrl_, pty_, error_;
    quint16 port_ = 0;
};

// Watches a pseudo-terminal's line rate, as ser2net sets it, from a thread of its own: every
// rate it took, in order (a rate repeats only after another one).
class RateWatch {
  public:
    explicit RateWatch(const QString& pty) {
        fd_ = ::open(QFile::encodeName(pty).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            while (!stop_) {
                termios t{};
                if (tcgetattr(fd_, &t) == 0) {
                    const int rate = toRate(cfgetospeed(&t));
                    std::lock_guard<std::mutex> l(mutex_);
                    if (rates_.isEmpty() || rates_.last() != rate) rates_.append(rate);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~RateWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    QList<int> rates() const {
        std::lock_guard<std::mutex> l(mutex_);
        return rates_;
    }

  private:
    static int toRate(speed_t s) {
        const struct {
            speed_t code;
            int rate;
        } table[] = {{B9600, 9600},       {B38400, 38400},     {B57600, 57600},
                     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
                     {B921600, 921600},   {B1000000, 1000000}, {B1500000, 1500000},
                     {B2000000, 2000000}, {B3000000, 3000000}};
        for (const auto& row : table)
            if (row.code == s) return row.rate;
        return -int(s);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    QList<int> rates_;
};

}  // namespace remote
