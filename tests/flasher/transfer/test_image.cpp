/*
 * Checks the byte layout that firmware_image::build produces, with and without a key. An image is
 * a flag byte, a four-byte little-endian body length, the body and a SHA-256 over everything
 * before it. Expected bodies and digests are computed by the helpers in the test, so build is
 * measured against separate results.
 */
#include "flasher/image/image.h"
#include "tools.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kKey = hexBytes("000102030405060708090a0b0c0d0e0f");

// AES-128-CBC by the openssl program, IV of sixteen zero bytes, no padding of its own.
QByteArray opensslEncrypt(const QByteArray& key, const QByteArray& blocks) {
    // The empty keyed row expects an empty body, so there is nothing to run the cipher on.
    if (blocks.isEmpty()) return {};
    return opensslCbc(key, QByteArray(16, '\0'), blocks);
}

TEST(FirmwareImage, LayoutRows) {
    struct Row {
        const char* label;
        QByteArray firmware;
        bool keyed;
        // Size is 5 header bytes, the body and a 32-byte digest: 17 keyed bytes are padded to 32,
        // giving 69.
        int imageSize;
        int bodySize;
    } rows[] = {
        {"3 bytes plain", "abc", false, 40, 3},
        {"3 bytes keyed", "abc", true, 53, 16},
        {"32 bytes keyed: no extra block", QByteArray(32, 'x'), true, 69, 32},
        {"17 bytes keyed", QByteArray(17, 'y'), true, 69, 32},
        {"empty plain", QByteArray(), false, 37, 0},
        {"empty keyed", QByteArray(), true, 37, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const std::optional<QByteArray> key =
            r.keyed ? std::optional<QByteArray>(kKey) : std::nullopt;
        const QByteArray image = firmware_image::build(r.firmware, key);
        ASSERT_EQ(image.size(), r.imageSize);
        EXPECT_EQ(image.at(0), r.keyed ? '\x01' : '\x00');
        const auto length = quint32(uchar(image[1])) | quint32(uchar(image[2])) << 8 |
                            quint32(uchar(image[3])) << 16 | quint32(uchar(image[4])) << 24;
        // The length counts the padded body, so 3 keyed bytes are recorded as 16.
        EXPECT_EQ(length, quint32(r.bodySize));
        const QByteArray body = image.mid(5, r.bodySize);
        if (r.keyed) {
            QByteArray padded = r.firmware;
            padded.append(r.bodySize - r.firmware.size(), '\0');
            EXPECT_EQ(body, opensslEncrypt(kKey, padded));
        } else {
            EXPECT_EQ(body, r.firmware);
        }
        EXPECT_EQ(image.right(32), sha256sum(image.left(5 + r.bodySize)));
    }
}

TEST(FirmwareImage, ThreeBytePlainImageByteForByte) {
    const QByteArray image = firmware_image::build("\x01\x02\x03", std::nullopt);
    EXPECT_EQ(image.left(8), hexBytes("00 03000000 010203"));
}

}  // namespace
