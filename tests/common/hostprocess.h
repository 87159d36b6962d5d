/*
 * Gives tests one process type for both platforms: an alias on Linux, and on Windows a class with
 * the part of QProcess's interface defined here. There, start() opens a socket and sends one JSON
 * line with the command, after which both sides exchange length-prefixed frames. pump() is the
 * only reader of that socket and turns frames into state, exit status and buffered output. No
 * signals or threads are involved, so news arrives only while a caller waits, reads output or asks
 * for state(). exitCode() and exitStatus() do not pump, so call them after one of those.
 */
#pragma once

// A Linux program a test runs beside the product: a Python peer such as an HTTP server or a
// WebSocket client. On Linux it is a plain QProcess. A test built for Windows cannot start a
// Linux program, so there the host's launcher (tests/common/hostlauncher.py, which a CTest
// fixture runs on the Linux side) starts it, and the test sees its output, input and end over a
// loopback connection as it would with a QProcess. Windows paths among the arguments reach the
// program as the Linux paths Wine gives them.

#include <QProcess>

#ifndef _WIN32

using HostProcess = QProcess;

#else

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <cstdio>

#ifndef ZC_HOST_LAUNCHER_FILE
#error "the test target is missing zc_use_host_launcher() in its CMakeLists.txt"
#endif

class HostProcess {
  public:
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    // Asks for the program's end and gives it up to five seconds. An object that was never started
    // passes straight through, since its state is already NotRunning.
    ~HostProcess() {
        kill();
        waitForFinished(5000);
    }

    void setProcessChannelMode(QProcess::ProcessChannelMode mode) { mode_ = mode; }

    void start(const QString& program, const QStringList& args) {
        QFile where(QStringLiteral(ZC_HOST_LAUNCHER_FILE));
        if (!where.open(QIODevice::ReadOnly)) {
            fail("no host launcher (" + where.fileName() + ")");
            return;
        }
        // The port is the file's first space-separated field. Text that is no number gives port 0,
        // which ends in the connection failure below.
        const quint16 port = quint16(where.readAll().split(' ').value(0).toUInt());
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket_.waitForConnected(10000)) {
            fail("the host launcher does not answer: " + socket_.errorString());
            return;
        }
        QJsonArray argv{program};
        for (const QString& a : args) argv.append(a);
        // The command is the one message without a frame head; its newline ends it, and compact
        // JSON contains no raw newline of its own.
        socket_.write(QJsonDocument(QJsonObject{{"argv", argv}}).toJson(QJsonDocument::Compact) +
                      '\n');
        socket_.flush();
        state_ = QProcess::Starting;
    }

    bool waitForStarted(int ms = 30000) {
        return waitFor([this] { return state_ != QProcess::Starting; }, ms) &&
               state_ == QProcess::Running;
    }
    bool waitForFinished(int ms = 30000) {
        return waitFor([this] { return state_ == QProcess::NotRunning; }, ms);
    }
    bool waitForReadyRead(int ms = 30000) {
        // Output left unread from earlier satisfies this at once, so take it before waiting for
        // more. The program's end also stops the wait, with true only if output remains.
        return waitFor([this] { return !out_.isEmpty() || state_ == QProcess::NotRunning; }, ms) &&
               !out_.isEmpty();
    }

    QProcess::ProcessState state() {
        pump();
        return state_;
    }
    // A negative status stands for no normal exit and reads as 0 here, so check exitStatus() to
    // tell it from success.
    int exitCode() const { return status_ < 0 ? 0 : status_; }
    QProcess::ExitStatus exitStatus() const {
        return status_ < 0 ? QProcess::CrashExit : QProcess::NormalExit;
    }
    QByteArray readAllStandardOutput() {
        pump();
        return std::exchange(out_, {});
    }
    QByteArray readAllStandardError() {
        pump();
        return std::exchange(err_, {});
    }

    qint64 write(const QByteArray& bytes) {
        send('I', bytes);
        return bytes.size();
    }
    void closeWriteChannel() { send('C', {}); }
    void kill() { send('K', {}); }

  private:
    void fail(const QString& why) {
        err_ += why.toUtf8() + '\n';
        std::fprintf(stderr, "%s\n", qPrintable(why));
        state_ = QProcess::NotRunning;
        status_ = -1;
    }
    void send(char kind, const QByteArray& payload) {
        if (socket_.state() != QAbstractSocket::ConnectedState) return;
        // Head of a frame: one kind byte, then the payload size as four big-endian bytes. Three
        // bytes of input go out as 'I', 0, 0, 0, 3 and the data, eight bytes in all.
        char head[5] = {kind};
        qToBigEndian(quint32(payload.size()), head + 1);
        socket_.write(QByteArray(head, 5) + payload);
        socket_.flush();
    }
    // Takes in every whole frame the launcher has sent.
    void pump() {
        if (socket_.state() == QAbstractSocket::UnconnectedState && state_ == QProcess::NotRunning)
            return;
        buffer_ += socket_.readAll();
        while (buffer_.size() >= 5) {
            const quint32 size = qFromBigEndian<quint32>(buffer_.constData() + 1);
            // TCP may split a frame anywhere, so a partial one stays in the buffer for the next
            // call. With a size of 3, seven buffered bytes wait and eight are taken.
            if (quint32(buffer_.size()) < 5 + size) break;
            const char kind = buffer_[0];
            const QByteArray payload = buffer_.mid(5, int(size));
            buffer_.remove(0, 5 + int(size));
            switch (kind) {
                case 'S':
                    state_ = QProcess::Running;
                    break;
                case 'F':
                    fail("cannot start on the host: " + QString::fromUtf8(payload));
                    break;
                case 'O':
                    out_ += payload;
                    break;
                case 'E':
                    if (mode_ == QProcess::ForwardedErrorChannel ||
                        mode_ == QProcess::ForwardedChannels)
                        std::fwrite(payload.constData(), 1, size_t(payload.size()), stderr);
                    else
                        err_ += payload;
                    break;
                case 'X':
                    status_ = qFromBigEndian<qint32>(payload.constData());
                    state_ = QProcess::NotRunning;
                    break;
            }
        }
        // Checked after the frames are handled, so an 'X' that arrived together with the
        // disconnect still counts as a normal end.
        if (socket_.state() == QAbstractSocket::UnconnectedState && state_ != QProcess::NotRunning)
            fail("the host launcher went away");
    }
    template <typename Done>
    bool waitFor(Done done, int ms) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // Pumping before the first test of the condition means that even a limit of 0 takes in
            // what has already arrived. A negative limit waits without end.
            pump();
            if (done()) return true;
            if (ms >= 0 && t.elapsed() > ms) return false;
            // On an unconnected socket this wait returns immediately, and the sleep keeps the loop
            // from spinning.
            if (!socket_.waitForReadyRead(20)) QThread::msleep(5);
        }
    }

    QTcpSocket socket_;
    QProcess::ProcessChannelMode mode_ = QProcess::SeparateChannels;
    QProcess::ProcessState state_ = QProcess::NotRunning;
    int status_ = -1;
    QByteArray buffer_, out_, err_;
};

#endif
