// Port names checked before any job: one board under two names, malformed network names, and a
// Telnet port given as socket://.

#include "tests/flasher/tools/toolsfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
