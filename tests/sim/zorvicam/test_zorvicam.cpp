/*
 * Checks the firmware image helpers on raw bytes, then runs a simulated board through linking,
 * flashing and rebooting on a fake serial bus. The fixture's bus and board persist within a test,
 * so what flash() writes decides what the next linkVersion() reads. A virtual clock is shared by
 * the bus, the link and the flash job.
 */
#include "devlink/streamer.h"
#include "flasher/job/burnlet.h"
#include "serial/fakeport.h"
#include "serial/logline.h"
#include "sim/zorvicam/firmwareimage.h"
#include "sim/zorvicam/zorvicamboard.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

const QString kPort = QStringLiteral("/dev/ttyZC0");

// The image layout written out by hand, independent of the helper under test.
QByteArray framedByHand(const QByteArray& body) {
    // A zero byte, the body length as four little-endian bytes, the body, then a SHA-256 over all
    // of that. A 1000-byte body gives 1 + 4 + 1000 + 32 = 1037 bytes.
    QByteArray image(1, '\0');
    char len[4];
    qToLittleEndian<quint32>(quint32(body.size()), len);
    image += QByteArray(len, 4) + body;
    return image + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

}  // namespace

TEST(DemoFirmwareImage, VersionMarkerAtItsFixedOffset) {
    const QByteArray body = fwimage::makeBody(QStringLiteral("0.6.2"), 4096);
    ASSERT_EQ(body.size(), 4096);
    // Twelve characters of prefix, five of version and the closing NUL make 18; the explicit size
    // keeps that NUL in the comparison.
    EXPECT_EQ(body.mid(0x100, 18), QByteArray("ZORVICAM-FW 0.6.2\0", 18));
    EXPECT_EQ(fwimage::versionOf(body), QStringLiteral("0.6.2"));
    EXPECT_NE(body, fwimage::makeBody(QStringLiteral("0.5.1"), 4096));

    QByteArray broken = body;
    // These hit the prefix's first letter, the version's first digit at 0x100 + 12, and the dot
    // after it.
    const std::pair<int, char> edits[] = {{0x100, 'z'}, {0x10C, 'x'}, {0x10D, '\0'}};
    for (const auto& [at, c] : edits) {
        broken = body;
        broken[at] = c;
        EXPECT_EQ(fwimage::versionOf(broken), std::nullopt) << at;
    }
    // Keeping 0x110 bytes ends the data at "0.6.", before the last digit and the NUL.
    EXPECT_EQ(fwimage::versionOf(body.left(0x110)), std::nullopt) << "marker cut short";
}

TEST(DemoFirmwareImage, OnlyAnIntactPlainImageBoots) {
    const QByteArray body = fwimage::makeBody(QStringLiteral("0.5.1"), 1000);
    // The erased bytes after the image mean the body's end must come from the length field, not
    // from the flash size.
    QByteArray flash = framedByHand(body) + QByteArray(4096, '\xFF');
    EXPECT_EQ(fwimage::framed(body), framedByHand(body));
    EXPECT_EQ(fwimage::bootableBody(flash), body);

    QByteArray bad = flash;
    // The header takes 5 bytes, so this flips one bit of body byte 500 and leaves the stored
    // digest as it was.
    bad[5 + 500] = char(bad[5 + 500] ^ 1);
    EXPECT_EQ(fwimage::bootableBody(bad), std::nullopt) << "digest no longer matches";
    bad = flash;
    bad[0] = 1;
    EXPECT_EQ(fwimage::bootableBody(bad), std::nullopt) << "encrypted";
    bad = flash;
    // Byte 4 is the high byte of the length, which turns 1000 into 0x7F0003E8, far beyond these
    // 5133 bytes.
    bad[4] = char(0x7F);
    EXPECT_EQ(fwimage::bootableBody(bad), std::nullopt) << "length beyond the flash";
    EXPECT_EQ(fwimage::bootableBody(QByteArray(64, '\xFF')), std::nullopt) << "erased";
}

class ZorviCamTest : public testing::Test {
  protected:
    void SetUp() override {
        // setSink() hands back the previous sink, which TearDown() must restore so later tests
        // don't inherit the silent one.
        oldSink_ = logline::setSink([](const QString&) {});
        bus.plug(
            PortInfo{kPort, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
            &board);
    }
    void TearDown() override {
        bus.unplug(kPort);
        logline::setSink(std::move(oldSink_));
    }

    // Starts the board link as the bridge does and returns the version it reads, nullopt when
    // the start did not complete.
    std::optional<ZorviStreamer::Version> linkVersion() {
        ZorviStreamer link(bus, clock);
        link.start(kPort);
        std::optional<ZorviStreamer::Version> v;
        // The version is read before stop(), while the link is still up.
        if (link.connected) v = link.fw_version();
        link.stop();
        return v;
    }

    // A flash job as the bridge runs it: board detected, 1,500,000 baud, built-in stub.
    void flash(const QByteArray& body) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        // Closing flushes the buffered bytes to disk before the job opens the file by path.
        f.close();
        Burnlet burnlet([](const LogPieces&, const std::optional<QString>&) {}, bus, bus, clock);
        ProcessOptions o;
        o.terminal = false;
        o.dev = kPort;
        o.file = path;
        o.noansi = true;
        burnlet.process(o);
    }

    // Declared before the bus, which is constructed from it.
    VirtualClock clock{0};
    ZorviCamBoard board{fwimage::makeBody(QStringLiteral("0.5.1"), 70000)};
    FakeSerialBus bus{clock};
    std::function<void(const QString&)> oldSink_;
};

TEST_F(ZorviCamTest, BootsItsFactoryFirmwareAndAfterAnUpdateTheWrittenOne) {
    EXPECT_EQ(linkVersion(), (ZorviStreamer::Version{0, 5, 1}));
    EXPECT_EQ(board.bootedVersion(), QStringLiteral("0.5.1"));

    const QByteArray body = fwimage::makeBody(QStringLiteral("0.6.2"), 150000);
    flash(body);
    // The job's own reboot already started the new firmware.
    EXPECT_EQ(board.bootedVersion(), QStringLiteral("0.6.2"));
    const QByteArray image = framedByHand(body);
    EXPECT_EQ(board.flashSlice(0, image.size()), image);
    EXPECT_EQ(linkVersion(), (ZorviStreamer::Version{0, 6, 2}));
}

TEST_F(ZorviCamTest, FirmwareWithoutVersionMarkerLeavesTheBoardSilent) {
    // The frame itself is valid, but offset 0x100 holds only 'x', so no version can be found.
    flash(QByteArray(5000, 'x'));
    EXPECT_EQ(board.bootedVersion(), std::nullopt);
    EXPECT_EQ(linkVersion(), std::nullopt);
    // Still a K210: the flasher reaches its boot ROM and repairs it.
    flash(fwimage::makeBody(QStringLiteral("0.5.1"), 3000));
    EXPECT_EQ(linkVersion(), (ZorviStreamer::Version{0, 5, 1}));
}
