// The stub's QEMU build end to end: the real protocol core behind a real UART model, reached
// over socket:// like a board behind a serial-over-network server. The emulated flash is read
// back through QEMU, so what the stub claims is checked against what it stored.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/socketport.h"
#include "tests/firmware/qemustub.h"

#include "tests/firmware/hostwire.h"

namespace {

const QString kImage = QStringLiteral(ZC_STUB_BUILD_DIR "/stub-qemu.bin");

// Reads one SLIP frame's payload within `seconds`; empty on silence. Emulation on a loaded
// machine can take many seconds over a 64 KiB frame, so the bound is generous: it only limits
// how long a failing run takes.
QByteArray readFrame(SerialPort& port, double seconds = 60) {
    QByteArray payload;
    bool open = false, escaped = false;
    const QByteArray none;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < qint64(seconds * 1000)) {
        const QByteArray got = port.read(1, 0.1);
        if (got.isEmpty()) continue;
        const quint8 b = quint8(got[0]);
        if (b == 0xC0) {
            if (open && !payload.isEmpty()) return payload;
            open = true;
        } else if (!open) {
            continue;
        } else if (escaped) {
            payload.append(b == 0xDC ? char(0xC0) : b == 0xDD ? char(0xDB) : char(b));
            escaped = false;
        } else if (b == 0xDB) {
            escaped = true;
        } else {
            payload.append(char(b));
        }
    }
    return none;
}

QByteArray frameData(int size, int seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) data[i] = char((i * 37 + seed) ^ (i >> 9));
    // Every escape case inside the payload.
    data.replace(0, 6, QByteArray::fromHex("c0dbdbc0dcdd"));
    return data;
}

// `expected` at `address` and the preload pattern everywhere else in the preloaded region.
void expectFlash(QemuStub& qemu, const QList<QPair<quint32, QByteArray>>& expected) {
    const QByteArray flash = qemu.flash(0, QemuStub::kPreloadSize);
    ASSERT_EQ(flash.size(), QemuStub::kPreloadSize);
    QByteArray want(QemuStub::kPreloadSize, '\0');
    for (int i = 0; i < want.size(); ++i) want[i] = QemuStub::patternAt(quint32(i));
    for (const auto& [address, bytes] : expected) want.replace(int(address), bytes.size(), bytes);
    for (int i = 0; i < want.size(); ++i)
        if (flash[i] != want[i])
            FAIL() << "first difference at flash offset 0x" << std::hex << i << ": "
                   << flash.mid(i, 16).toHex(' ').toStdString() << " instead of "
                   << want.mid(i, 16).toHex(' ').toStdString();
}

TEST(StubInQemu, AnswersRawRequestsAndStoresExactlyWhatWasWritten) {
    QemuStub qemu(kImage);
    SocketPort port(qemu.serialUrl());
    port.open();

    port.write(QByteArray::fromHex("c0d2000000000000000000000000c0"));
    EXPECT_EQ(readFrame(port).toHex(), "d2e05a43020f");

    const struct {
        const char* name;
        QByteArray wire;
        QByteArray reply;
    } rows[] = {
        {"init with a bad checksum", slip(request(0xD7, QByteArray(8, '\0'), 1)), "d7e2"},
        {"write before init", slip(request(0xD4, le32(0) + le32(1) + "x")), "d4e4"},
        {"type 1 finds no flash on SPI0 and uses SPI3", slip(request(0xD7, le32(1) + le32(0))),
         "d7e0ef40180000"},
        {"unknown op", slip(request(0xD5, QByteArray(8, '\0'))), "d5e3"},
        {"init type 0", slip(request(0xD7, le32(0) + le32(0))), "d7e0ef40180000"},
    };
    for (const auto& row : rows) {
        port.write(row.wire);
        EXPECT_EQ(readFrame(port).toHex(), QByteArray(row.reply)) << row.name;
    }

    // A 64 KiB frame sent in uneven pieces with pauses, as a slow line delivers it.
    const QByteArray block = frameData(65536, 1);
    const QByteArray wire = slip(request(0xD4, le32(0x10000) + le32(block.size()) + block));
    for (int at = 0; at < wire.size(); at += 9973) {
        port.write(wire.mid(at, 9973));
        QThread::msleep(5);
    }
    EXPECT_EQ(readFrame(port).toHex(), "d4e0");

    // Unaligned and small, then the rate change (no reply) and a greeting after it.
    const QByteArray small = frameData(300, 2);
    port.write(slip(request(0xD4, le32(0x31F80) + le32(small.size()) + small)));
    EXPECT_EQ(readFrame(port).toHex(), "d4e0");
    port.write(slip(request(0xD6, le32(0) + le32(4) + le32(2000000))));
    port.write(QByteArray::fromHex("c0d2000000000000000000000000c0"));
    EXPECT_EQ(readFrame(port).toHex(), "d2e05a43020f");

    expectFlash(qemu, {{0x10000, block}, {0x31F80, small}});

    port.write(QByteArray::fromHex("c0d3000000000000000000000000c0"));
    EXPECT_EQ(readFrame(port).toHex(), "d3e0");
    EXPECT_EQ(qemu.flash(0, QemuStub::kPreloadSize),
              QByteArray(QemuStub::kPreloadSize, char(0xFF)));
}

// What the flasher's own loader does after the stub has started, against the real stub.
TEST(StubInQemu, FlasherLoaderGreetsChangesRateInitialisesAndWrites) {
    QemuStub qemu(kImage);
    QStringList log;
    Burnlet job([&](const LogPieces& pieces, const std::optional<QString>&) {
        QStringList texts;
        for (const auto& p : pieces) texts << p.text();
        log << texts.join(' ');
    });
    job.resetJobState();
    job.setColourMode(false);
    job.args.Board = QStringLiteral("dan");
    // The emulated UART takes its input eight bytes per turn of QEMU's main loop, some 25 KiB/s,
    // so a 64 KiB frame needs longer than the 3 s that a real line at 1.5 Mbaud leaves plenty
    // of room in. A budget that ran out would make the loader send the frame again and read
    // the second reply as the next frame's.
    job.ISP_RECEIVE_TIMEOUT = 30;
    job.setLoader(std::make_unique<MAIXLoader>(job, qemu.serialUrl(), 115200));
    MAIXLoader& loader = *job.loader;

    loader.flash_greeting();
    loader.change_baudrate(1500000);
    loader.flash_greeting();
    loader.init_flash(0);

    QByteArray firmware(150000, '\0');
    for (int i = 0; i < firmware.size(); ++i) firmware[i] = char(i * 11 + (i >> 8));
    loader.flash_firmware(firmware, std::nullopt, 0x20000, true, QStringLiteral("app.bin"));
    const QByteArray raw = frameData(70000, 3);
    loader.flash_firmware(raw, std::nullopt, 0x101000, false);

    // The image: flag 0, length, body, SHA-256 of those; every frame filled up with zeros.
    QByteArray image = QByteArray(1, '\0') + le32(quint32(firmware.size())) + firmware;
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    image += QByteArray(3 * 65536 - image.size(), '\0');
    QByteArray rawFrames = raw + QByteArray(2 * 65536 - raw.size(), '\0');
    expectFlash(qemu, {{0x20000, image}, {0x101000, rawFrames}});

    EXPECT_TRUE(log.filter("Boot to Flashmode Successfully").size() == 2)
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Initialization flash Successfully").size() == 1);
    EXPECT_TRUE(log.filter("Failed, retry").isEmpty()) << log.join('\n').toStdString();
}

// The same with the stub recognised as the built-in one: compressed sessions, digests and the
// skipping of blocks the flash already holds, served by the real core.
TEST(StubInQemu, FlasherFastPathWritesVerifiesAndSkipsUnchangedBlocks) {
    QemuStub qemu(kImage);
    QStringList log;
    Burnlet job([&](const LogPieces& pieces, const std::optional<QString>&) {
        QStringList texts;
        for (const auto& p : pieces) texts << p.text();
        log << texts.join(' ');
    });
    job.resetJobState();
    job.setColourMode(false);
    job.ISP_RECEIVE_TIMEOUT = 30;  // the emulated UART is slow (see above)
    job.setLoader(std::make_unique<MAIXLoader>(job, qemu.serialUrl(), 115200));
    MAIXLoader& loader = *job.loader;
    loader.stub_is_builtin = true;
    loader.flash_greeting();
    ASSERT_TRUE(loader.fast_path_available());
    loader.init_flash(0);

    QByteArray raw = frameData(3 * 65536 - 5000, 4);
    loader.flash_firmware(raw, std::nullopt, 0x30000, false);
    raw[65536 + 7] = char(raw[65536 + 7] ^ 0x40);
    loader.flash_firmware(raw, std::nullopt, 0x30000, false);

    expectFlash(qemu, {{0x30000, raw + QByteArray(5000, '\0')}});
    EXPECT_EQ(log.filter("2 of 3 blocks of 64 KiB already hold the image, not written").size(), 1)
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Failed, retry").isEmpty()) << log.join('\n').toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
