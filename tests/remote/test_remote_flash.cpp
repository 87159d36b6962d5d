// burnlet on a board behind a real ser2net: rfc2217:// jobs byte-exact at both rates, the
// rates reaching the port server's line, and the errors of a missing server, a raw TCP server
// and a connection that drops mid-job.

#include "remoterig.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct ProgramRun {
    int status = -1;
    QString out;
};

ProgramRun burnlet(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(BURNLET_PATH), args);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "burnlet did not finish";
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAll())};
}

// An image "full of 0xFF": long runs of 0xFF between pattern bytes, so that its blocks still
// differ from erased flash and are written.
QByteArray ffImage(int size) {
    QByteArray b(size, '\xff');
    for (int i = 0; i < size; i += 3) b[i] = char((i * 131 + i / 509) & 0xFF);
    return b;
}

// Flag, length, body and the SHA-256 of the three, zero-filled to its last 64 KiB frame and
// placed at address 0 of an erased 16 MiB flash.
QByteArray expectedFlash(const QByteArray& body) {
    QByteArray image(1, '\0');
    char len[4];
    qToLittleEndian(quint32(body.size()), len);
    image += QByteArray(len, 4) + body;
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    const int framed = (image.size() + 65535) / 65536 * 65536;
    QByteArray flash(16 * 1024 * 1024, '\xff');
    flash.replace(0, framed, image + QByteArray(framed - image.size(), '\0'));
    return flash;
}

class RemoteFlash : public testing::Test {
  protected:
    void SetUp() override {
        if (remote::ser2netPath().isEmpty()) GTEST_SKIP() << "ser2net is not installed";
    }
    std::unique_ptr<remote::Rig> rig(const QStringList& simArgs) {
        auto r = std::make_unique<remote::Rig>(
            QStringLiteral(K210SIM_PATH),
            QStringList{"--port", "0", "--dump-flash", dir.filePath("flash.bin")} + simArgs,
            dir.path());
        EXPECT_TRUE(r->error().isEmpty()) << r->error().toStdString();
        return r;
    }
    QByteArray dumpedFlash(remote::Rig& r) {
        r.stopSim();
        QFile f(dir.filePath("flash.bin"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(RemoteFlash, JobsAreByteExactAndTheirRatesReachTheServersLine) {
    const QByteArray body = ffImage(200000);
    const QString fw = write("fw.bin", body);
    const struct {
        const char* label;
        int baud;
        QStringList simArgs;
    } rows[] = {
        {"115200 baud, our stub", 115200, {"--flash-timing", "none"}},
        {"1500000 baud, our stub", 1500000, {"--flash-timing", "none"}},
        // A stub without our extensions takes the image uncompressed: every 0xFF of it crosses
        // the Telnet line doubled.
        {"1500000 baud, plain stub", 1500000, {"--flash-timing", "none", "--no-extensions"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto r = rig(row.simArgs);
        if (!r->error().isEmpty()) continue;
        remote::RateWatch rates(r->pty());
        ASSERT_TRUE(rates.ok());
        const ProgramRun run = burnlet({"-n", "-p", r->url(), "-b", QString::number(row.baud), fw});
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
        EXPECT_TRUE(run.out.endsWith("[INFO] Rebooting... \n")) << run.out.toStdString();
        EXPECT_TRUE(dumpedFlash(*r) == expectedFlash(body));
        // ser2net puts the pseudo-terminal back to its own rate (socat's default, 38400 baud)
        // whenever it closes it, and sets the configured 115200 baud as it opens it; in
        // between come the rates burnlet asks for.
        QList<int> seen = rates.rates();
        while (!seen.isEmpty() && seen.last() == 38400) seen.removeLast();
        const QList<int> expected =
            row.baud == 115200 ? QList<int>{115200} : QList<int>{115200, row.baud};
        ASSERT_GE(seen.size(), expected.size()) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen.mid(seen.size() - expected.size()), expected)
            << ::testing::PrintToString(seen);
        EXPECT_FALSE(row.baud == 115200 && seen.contains(1500000));
    }
}

TEST_F(RemoteFlash, ErrorsNameTheCauseAndEndTheJob) {
    const QString fw = write("fw.bin", ffImage(600000));
    {
        SCOPED_TRACE("no server");
        const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(remote::freePort());
        const ProgramRun run = burnlet({"-n", "-p", url, fw});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.contains("could not open port " + url + ": Connection refused"))
            << run.out.toStdString();
    }
    {
        SCOPED_TRACE("a raw TCP server");
        auto r = rig({"--flash-timing", "none"});
        const QString raw = r->simUrl();
        const QString url = QString(raw).replace("socket://", "rfc2217://");
        const ProgramRun run = burnlet({"-n", "-p", url, fw});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.contains("could not open port " + url +
                                     ": the server did not take up serial port control (RFC "
                                     "2217 COM-PORT-OPTION); if it is a raw TCP port, use " +
                                     raw))
            << run.out.toStdString();
    }
    {
        SCOPED_TRACE("the connection dropped mid-job");
        // The chip's typical flash times keep the job going long enough to cut it.
        auto r = rig({"--flash-timing", "typical"});
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(BURNLET_PATH), {"-n", "-p", r->url(), fw});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("Programming BIN:") && t.elapsed() < 60000 &&
               p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(50);
            out += p.readAll();
        }
        ASSERT_TRUE(out.contains("Programming BIN:")) << out.toStdString();
        r->killServer();
        ASSERT_TRUE(p.waitForFinished(30000));
        out += p.readAll();
        EXPECT_EQ(p.exitCode(), 1) << out.toStdString();
        // A read or a write notices the closed connection first, depending on where the job
        // was; either way it is a lost port, named.
        const QString url = QRegularExpression::escape(r->url());
        EXPECT_TRUE(QString::fromUtf8(out).contains(QRegularExpression(
            "the port went away \\((port " + url + ": connection closed|write to " + url +
            " failed: [^)]+)\\)")))
            << out.toStdString();
        EXPECT_FALSE(out.contains("Rebooting")) << out.toStdString();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
