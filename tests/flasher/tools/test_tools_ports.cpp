// Port names checked before any job: one board under two names, malformed network names, and a
// Telnet port given as socket://.

#include "tests/flasher/tools/toolsfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST_F(Tools, OneBoardUnderTwoNamesIsRefusedBeforeAnyJob) {
    // A listener of the test's own stands in for the board: it can tell that nobody connected.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
    QTcpServer board;
    ASSERT_TRUE(board.listen(QHostAddress::LocalHost));
    const QString port = QString::number(board.serverPort());
    // A device and a link to it (a FIFO stands in for the device node).
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("ttyUSB0")).constData(), 0666), 0);
    ASSERT_TRUE(QFile::link(path("ttyUSB0"), path("board")));
    struct Case {
        QString first, second;
    } cases[] = {
        {path("ttyUSB0"), path("board")},
        {"socket://127.0.0.1:" + port, "socket://localhost:" + port},
        {"socket://127.0.0.1:" + port, "rfc2217://127.0.0.1:" + port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second.toStdString());
        const Outcome r = burnlet({"-n", "-B", "goE", "-p", c.first, "-p", c.second, "--info"});
        EXPECT_EQ(r.status, 2) << r.out.toStdString();
        EXPECT_EQ(r.out, "[ERROR] -p " + c.first + " and -p " + c.second +
                             " name the same board: give each board once  \n");
    }
    EXPECT_FALSE(board.waitForNewConnection(200));
}

TEST_F(Tools, AMalformedNetworkPortEndsWithStatusTwoBeforeItOpens) {
    for (const QString& name : {QStringLiteral("rfc2217://127.0.0.1"),
                                QStringLiteral("socket://127.0.0.1:99999"),
                                QStringLiteral("socket://:4000")}) {
        SCOPED_TRACE(name.toStdString());
        const QString scheme = name.section(':', 0, 0);
        for (const QStringList& ports : {QStringList{"-p", name},
                                         QStringList{"-p", name, "-p", "socket://127.0.0.1:1"}}) {
            const Outcome r = burnlet(QStringList{"-n", "--info"} + ports);
            EXPECT_EQ(r.status, 2) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains("[ERROR] could not open port " + name + ": expected " +
                                       scheme + "://HOST:PORT, with PORT from 1 to 65535"))
                << r.out.toStdString();
        }
    }
}

// A port server's RFC 2217 port speaks Telnet as soon as it is connected.
TEST_F(Tools, ATelnetPortGivenAsSocketIsNamedOnTheFirstTry) {
    QTcpServer* server = nullptr;
    quint16 port = 0;
    std::mutex m;
    std::condition_variable ready;
    std::thread telnet([&] {
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost);
        {
            std::lock_guard<std::mutex> lock(m);
            server = &listener;
            port = listener.serverPort();
        }
        ready.notify_one();
        if (!listener.waitForNewConnection(30000)) return;
        QTcpSocket* peer = listener.nextPendingConnection();
        // IAC WILL BINARY, IAC DO BINARY, IAC WILL COM-PORT-OPTION: what ser2net opens with.
        peer->write(QByteArray::fromHex("fffb00fffd00fffb2c"));
        peer->waitForBytesWritten(1000);
        while (peer->state() == QAbstractSocket::ConnectedState) peer->waitForReadyRead(100);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ready.wait(lock, [&] { return server != nullptr; });
    }
    const QString url = QStringLiteral("socket://127.0.0.1:%1").arg(port);
    const Outcome r = burnlet({"-n", "-B", "goE", "-p", url, "--info"});
    telnet.join();
    EXPECT_EQ(r.status, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("[ERROR] this port speaks RFC 2217 (Telnet): use "
                                              "rfc2217://127.0.0.1:%1")
                                   .arg(port)))
        << r.out.toStdString();
    // One entry try, not the 34 s of greetings that a silent chip costs.
    EXPECT_TRUE(r.out.contains("Trying to Enter the ISP Mode... \n*\n")) << r.out.toStdString();
}

// Several boards on ports of the platform's own kind (pseudo-terminals stand in for USB
// adapters): the boards' threads are ones the serial layer can use, so no warning of Qt's
// comes between the lines.
TEST_F(Tools, SeveralPlatformPortsRunWithoutQtWarnings) {
    int masters[2];
    QStringList names;
    for (int& m : masters) {
        m = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m, 0);
        ASSERT_EQ(::grantpt(m), 0);
        ASSERT_EQ(::unlockpt(m), 0);
        names << QString::fromLocal8Bit(::ptsname(m));
    }
    const Outcome r = burnlet({"-n", "-B", "goE", "-p", names[0], "-p", names[1], "--info"});
    for (int m : masters) ::close(m);
    EXPECT_EQ(r.status, 1) << r.out.toStdString();  // nothing answers on them
    EXPECT_TRUE(r.out.contains("0 of 2 boards done")) << r.out.toStdString();
    EXPECT_EQ(r.err, QString()) << r.err.toStdString();
}

}  // namespace
