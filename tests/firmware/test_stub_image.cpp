// The packed stub the flasher carries: decoding and its failures (unit), and that it is the
// image the stub's sources build today (firmware).
#include <gtest/gtest.h>
#include <zlib.h>

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>

#include "flasher/job/errors.h"
#include "flasher/protocol/stubimage.h"
#include "tests/common/fixture.h"

namespace {

// The tests pack data with zlib into hex digits and unpack it again, feed the decoder spoilt
// variants that must throw, and compare the carried stub with files on disk. The first three tests
// check the decoder and the embedded text, the last two the images a cross-build leaves in its
// output folder. An unreadable file is recorded as a failure and reading still returns an empty
// array, so callers that need content check for that themselves.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot read " << path.toStdString();
    return f.readAll();
}

QByteArray packHex(const QByteArray& data) {
    // The size goes in as the worst-case capacity and comes back from compress2 as the bytes
    // really written, hence the resize before the hex conversion.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()), 9);
    out.resize(int(size));
    return out.toHex();
}

TEST(StubText, UnpacksWhatZlibPacked) {
    QByteArray data;
    // The pattern repeats every 251 bytes and runs past 64 KiB, so the unpacked result is far
    // longer than its packed text.
    for (int i = 0; i < 70000; ++i) data.append(char(i * 31 % 251));
    EXPECT_EQ(unpackStubText(packHex(data)), data);
    EXPECT_EQ(unpackStubText(packHex(data).toUpper()), data);
    EXPECT_EQ(unpackStubText(packHex(QByteArray())), QByteArray());
}

TEST(StubText, CorruptTextIsRefused) {
    const QByteArray good = packHex("the flash-mode stub, or something like it");
    QByteArray flipped = QByteArray::fromHex(good);
    // The checksum is the last four bytes, so size - 2 lies inside it and the deflate data before
    // it stays intact.
    flipped[flipped.size() - 2] = char(flipped[flipped.size() - 2] ^ 0x40);  // breaks the Adler-32
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"empty", QByteArray()},
        {"odd digit count", good.left(good.size() - 1)},
        {"not a digit", good.left(10) + "g" + good.mid(11)},
        {"blank inside", good.left(10) + " " + good.mid(11)},
        {"not zlib", QByteArray("0123456789abcdef")},
        {"cut short", good.left(good.size() - 8)},
        {"damaged checksum", flipped.toHex()},
        {"data after the stream", good + "00"},
    };
    // Another exception type fails too, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_THROW(unpackStubText(c.text), FlasherError) << c.name;
}

TEST(StubText, BuiltinImageIsTheCommittedText) {
    const QByteArray committed = readFile(QStringLiteral(ZC_STUB_TEXT_FILE));
    QByteArray digits = committed;
    // Only line feeds are dropped; any other extra character in the file makes the comparison
    // fail.
    digits.replace('\n', QByteArray());
    EXPECT_EQ(packedStubText(), digits);
    const QByteArray image = builtinStubImage();
    EXPECT_EQ(image, unpackStubText(digits));
    // Two calls give equal, independent images.
    EXPECT_EQ(builtinStubImage(), image);
}

// Everything below needs the cross-compiled images of this build.

TEST(StubImageBuild, CommittedImageIsAFreshBuildOfTheSources) {
    const QByteArray fresh = readFile(QStringLiteral(ZC_STUB_BUILD_DIR "/stub-k210.bin"));
    ASSERT_FALSE(fresh.isEmpty());
    // Comparing inside EXPECT_TRUE keeps two whole binary images out of the failure message.
    EXPECT_TRUE(builtinStubImage() == fresh)
        << "resources/flash-stub.hex is stale: run scripts/pack-stub and commit the result";
}

TEST(StubImageBuild, ImagesFitAndStartAtTheStartOfSram) {
    for (const char* name : {"k210", "qemu"}) {
        const QString base = QStringLiteral(ZC_STUB_BUILD_DIR "/stub-%1").arg(name);
        // The bound is strict: 65535 bytes is the largest image that passes.
        EXPECT_LT(readFile(base + ".bin").size(), 65536) << name;

        // `readelf -h -S -W` of the image's ELF file, kept by a build step.
        const QString out =
            QString::fromUtf8(fixture::bytes(QStringLiteral("stub-%1.readelf").arg(name)));
        ASSERT_FALSE(out.isEmpty());
        // The word boundary rejects a longer address that merely begins with these digits, such as
        // 0x800000001.
        EXPECT_TRUE(out.contains(QRegularExpression("Entry point address:\\s+0x80000000\\b")))
            << out.toStdString();
        EXPECT_TRUE(out.contains("RISC-V")) << out.toStdString();
        // The first section that occupies memory is the code, at 0x80000000.
        const auto first =
            QRegularExpression("\\]\\s+(\\S+)\\s+PROGBITS\\s+([0-9a-f]+)").match(out);
        ASSERT_TRUE(first.hasMatch()) << out.toStdString();
        EXPECT_EQ(first.captured(1), ".text");
        // readelf prints section addresses in hex without a prefix, so the base is given;
        // unparsable text would yield 0 and fail.
        EXPECT_EQ(first.captured(2).toULongLong(nullptr, 16), 0x80000000ull);
    }
}

}  // namespace
