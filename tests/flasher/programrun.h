#pragma once

// Running the real programs from tests: one run of a program to its end, a server process that
// says where it listens, and whole files read and written.

#include "tests/common/lineends.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

// How a program run ended: its exit status (-1 when it crashed or was killed) and its output.
struct ProgramRun {
    int status = -1;
    QString out;
    QString err;
};

// A child that is to read nothing gets the null device as its input, never a pipe closed after
// its start: on Windows (under Wine at least) closing one child's input pipe now and then ends
// the input of another child of the same process, and a simulator whose input ends stops.
inline void giveNoInput(QProcess& p) {
    p.setStandardInputFile(QProcess::nullDevice());
}

// Stops a simulator that reads its standard input and waits for it (it writes its flash dump as
// it ends): a "quit" line, and a termination request where one process can send another one;
// the end of its input and then a kill only when it has not gone within `ms`. True when it
// ended by itself.
inline bool stopSimulator(QProcess& p, int ms = 10000) {
    if (p.state() == QProcess::NotRunning) return true;
    p.write("quit\n");
    p.waitForBytesWritten(ms);
#ifndef _WIN32
    p.terminate();
#endif
    if (p.waitForFinished(ms)) return true;
    p.closeWriteChannel();
    if (p.waitForFinished(ms)) return true;
    p.kill();
    p.waitForFinished();
    return false;
}

// Runs `program` with no input; a run that takes longer than `timeoutMs` is killed and fails
// the test.
inline ProgramRun runProgram(const QString& program, const QStringList& args,
                             int timeoutMs = 120000) {
    QProcess p;
    giveNoInput(p);
    p.start(program, args);
    ProgramRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = lineEnds(p.readAllStandardOutput());
    r.err = lineEnds(p.readAllStandardError());
    return r;
}

// A helper process (a simulator, a line proxy) that prints "listening on socket://HOST:PORT"
// when it is ready; its standard error goes to the test's.
class ServerProcess {
  public:
    // Starts `program` and waits up to 20 s for its listening line; without one the test fails.
    ServerProcess(const QString& program, const QStringList& args) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, args);
        QElapsedTimer t;
        t.start();
        const QRegularExpression re("listening on (socket://[^\\s]+)");
        QByteArray seen;
        while (url_.isEmpty() && t.elapsed() < 20000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            seen += process_.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(seen));
            if (m.hasMatch()) url_ = m.captured(1);
        }
        if (url_.isEmpty()) ADD_FAILURE() << "no listening line from " << program.toStdString();
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The address it listens on, "socket://HOST:PORT"; empty when it never said.
    const QString& url() const { return url_; }
    // The port of that address.
    int port() const { return url_.section(':', -1).toInt(); }
    // Asks the process to end and waits for it (a simulator writes its flash dump as it ends):
    // see stopSimulator().
    void stop() { stopSimulator(process_); }

  private:
    QProcess process_;
    QString url_;
};

// The whole file; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes `bytes` as the whole file; a file that cannot be opened fails the test.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
