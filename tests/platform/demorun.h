#pragma once

// Starting the real programs from a test and reading their lines, whatever the system.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

// A program of the build, beside the test.
inline QString program(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// The first line of `p`'s standard output matching `re` within `ms` milliseconds (CR LF or LF
// ended); empty when none came.
inline QString waitForLine(QProcess& p, QByteArray& seen, const QRegularExpression& re,
                           int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        for (const QByteArray& raw : seen.split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (re.match(line).hasMatch()) return line;
        }
        if (p.state() == QProcess::NotRunning) break;
        p.waitForReadyRead(200);
        seen += p.readAllStandardOutput();
    }
    return {};
}

// The demo (the real bridge with a simulated board) on Qt's `platform`, serving on a port of
// its own; its settings go to `config` (outside Windows' registry). Returns the port.
// An empty `platform` leaves the choice to Qt.
inline quint16 startDemo(QProcess& demo, QByteArray& seen, const QString& config,
                         const QString& platform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (platform.isEmpty())
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    else
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    demo.setProcessEnvironment(env);
    // A port found free may be taken before the demo binds it: then another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) break;
        const QString port = QString::number(probe.serverPort());
        probe.close();
        seen.clear();
        demo.start(program("zorvicam-demo"), {"--ws-port", port});
        if (!waitForLine(demo, seen, QRegularExpression("ws://localhost:" + port)).isEmpty())
            return quint16(port.toUInt());
        demo.kill();
        demo.waitForFinished();
    }
    ADD_FAILURE() << "the demo did not start: " << seen.constData();
    return 0;
}

// A WebSocket handshake from a foreign page is answered 403 at once, with the log line that
// says so, by the demo serving on `port`.
inline void expectRefusedAtOnce(quint16 port, QProcess& demo, QByteArray& seen) {
    // The banner comes before the server listens.
    QTcpSocket socket;
    QElapsedTimer wait;
    wait.start();
    for (;;) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(1000) || wait.elapsed() > 30000) break;
        socket.abort();
        QThread::msleep(100);
    }
    ASSERT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    socket.write("GET /stream HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Origin: https://evil.example\r\n\r\n");
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    while (!answer.contains("\r\n") && t.elapsed() < 20000) {
        socket.waitForReadyRead(500);
        answer += socket.readAll();
    }
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 403")) << answer.constData();
    EXPECT_FALSE(waitForLine(demo, seen,
                             QRegularExpression("^\\[ZorviServer\\] refused the origin "
                                                "https://evil\\.example: "),
                             20000)
                     .isEmpty())
        << seen.constData();
}
