// The simulator program as a process: served on socket://, driven by the real loader over TCP.

#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"
#include "tests/flasher/programrun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace {

// Starts a fresh simulator for each test and takes its address from the first line it prints. Port
// 0 leaves the choice of a free port to the system, so the real number is known only from that
// line.
class K210Sim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dump = dir.filePath(QStringLiteral("flash.bin"));
        sim.start(QStringLiteral(K210SIM_PATH),
                  {"--port", "0", "--board", "goE", "--dump-flash", dump});
        ASSERT_TRUE(sim.waitForStarted(5000));
        ASSERT_TRUE(sim.waitForReadyRead(10000));
        const QString line = QString::fromUtf8(sim.readLine()).trimmed();
        const auto m =
            QRegularExpression(R"(^listening on (socket://127\.0\.0\.1:\d+)$)").match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        url = m.captured(1);
    }
    void TearDown() override {
        // Still running here means the test ended early, as a passing test stops the simulator
        // itself.
        if (sim.state() != QProcess::NotRunning) {
            sim.kill();
            sim.waitForFinished(5000);
        }
    }
    // Waits (on the wall clock, for another process) until the dump holds `size` bytes.
    QByteArray waitForDump(qint64 size) {
        // Polls 200 times at 25 ms, about 5 s. A missing or partly written file has another size
        // and is tried again; on timeout the result is empty, so callers check the size or
        // contents.
        for (int i = 0; i < 200; ++i) {
            QFile f(dump);
            if (f.size() == size && f.open(QIODevice::ReadOnly)) return f.readAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }

    QTemporaryDir dir;
    QString dump;
    QString url;
    QProcess sim;
    // Declared before the job, whose callback appends to it, so that it is destroyed after the
    // job.
    QStringList log;
    Burnlet job{[this](const LogPieces& pieces, const std::optional<QString>&) {
        QStringList parts;
        for (const LogPiece& p : pieces) parts << p.text();
        log << parts.join(' ');
    }};
};

TEST_F(K210Sim, ConnectionIsAPowerOnIntoIspAndTheFlashIsDumped) {
    const QByteArray stub("any program");
    const QByteArray frame = QByteArray(65536, '\0').replace(0, 8, "firmware");
    {
        job.setLoader(std::make_unique<MAIXLoader>(job, url, 115200));
        MAIXLoader& loader = *job.loader;
        job.ISP_RECEIVE_TIMEOUT = 3;
        loader.greeting();
        loader.write(ispRequest(isp_op::ISP_MEMORY_WRITE, writePayload(0x80000000, stub)));
        EXPECT_TRUE(loader.recv_debug());
        // The order matters from here: the stub must be booted before its greeting, and the flash
        // initialised before a write, which is otherwise refused.
        loader.write(ispRequest(isp_op::ISP_MEMORY_BOOT, wordsPayload({0x80000000, 0})));
        loader.flash_greeting();
        loader.write(ispRequest(isp_op::FLASHMODE_FLASH_INIT, wordsPayload({1, 0})));
        EXPECT_EQ(FlashModeResponse::parse(loader.recv_one_return()),
                  (ResponseTriple{0xD7, 0xE0, {}}));
        loader.write(ispRequest(isp_op::ISP_FLASH_WRITE, writePayload(0x20000, frame)));
        EXPECT_TRUE(loader.flash_recv_debug());
        loader._port->close();
    }
    const QByteArray flash = waitForDump(16 * 1024 * 1024);
    ASSERT_EQ(flash.size(), 16 * 1024 * 1024);
    EXPECT_EQ(flash.mid(0x20000, 65536), frame);
    // The 128 KiB below the frame must still read as erased, which shows the frame went to its own
    // address.
    EXPECT_EQ(flash.left(0x20000), QByteArray(0x20000, char(0xFF)));

    // A second connection starts in ISP mode again: the stub's greeting goes unanswered.
    job.setLoader(std::make_unique<MAIXLoader>(job, url, 115200));
    job.ISP_RECEIVE_TIMEOUT = 0.5;
    job.MAX_RETRY_TIMES = 0;
    EXPECT_NO_THROW(job.loader->greeting());
    job.loader->_port->write(flashGreetingRequest());
    // The loader in ISP mode answers the stub's greeting with reason 0xE3; a running stub would
    // reply with 0xE0.
    EXPECT_EQ(ISPResponse::parse(job.loader->recv_one_return(), job).reason, 0xE3);
    job.setLoader(nullptr);

    ASSERT_TRUE(stopSimulator(sim, 5000));
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 0);
    // The frame is still there after the second connection and the shutdown: a new connection
    // resets the mode, not the flash.
    EXPECT_EQ(waitForDump(16 * 1024 * 1024).mid(0x20000, 8), QByteArray("firmware"));
}

}  // namespace

int main(int argc, char** argv) {
    // The application object must exist before the tests run, as QProcess relies on it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
