// The JPEG decoder against djpeg's output for pictures made by cjpeg.
#include "devlink/jpegdecoder.h"
#include "tests/devlink/jpegtools.h"

#include <gtest/gtest.h>

// Every row is encoded by cjpeg and decoded twice, by djpeg and by JpegDecoder, and the two
// results must agree byte for byte.
TEST(JpegDecoding, MatchesDjpegForEveryKindOfStream) {
    struct Row {
        const char* label;
        int width, height;
        bool gray;
        QStringList cjpegArgs;
    };
    const QList<Row> rows = {
        {"baseline 4:2:0", 320, 240, false, {"-quality", "85", "-sample", "2x2"}},
        {"baseline 4:4:4", 320, 240, false, {"-quality", "85", "-sample", "1x1"}},
        {"baseline 4:2:2", 320, 240, false, {"-quality", "75", "-sample", "2x1"}},
        {"progressive 4:2:0", 320, 240, false, {"-progressive", "-sample", "2x2"}},
        {"grayscale", 320, 240, true, {"-quality", "90"}},
        {"restart markers", 320, 240, false, {"-restart", "1", "-sample", "2x2"}},
        {"size not a multiple of the block", 99, 37, false, {"-sample", "2x2"}},
        {"optimised huffman tables", 160, 120, false, {"-optimize"}},
    };
    // One decoder serves all rows, so state left over from one stream, say a progressive one,
    // would spoil the next.
    JpegDecoder decoder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const TestPicture pic = TestPicture::make(row.width, row.height, row.gray);
        const QByteArray jpeg = pic.cjpeg(row.cjpegArgs);
        ASSERT_FALSE(jpeg.isEmpty()) << "cjpeg failed";
        const QByteArray reference = TestPicture::djpegRgba(jpeg);
        // Four bytes per pixel, for the grayscale row too: 320 x 240 gives 307,200. A wrong size
        // stops here, before the decoder could be blamed for it.
        ASSERT_EQ(reference.size(), row.width * row.height * 4) << "djpeg failed";
        QString error;
        const QByteArray rgba = decoder.decode(jpeg, row.width, row.height, &error);
        ASSERT_FALSE(rgba.isEmpty()) << error.toStdString();
        // Compared as a bool, so that a mismatch doesn't print both pictures.
        EXPECT_TRUE(rgba == reference);
    }
}

TEST(JpegDecoding, DamagedStreamsFailWithTheDecodersMessage) {
    const QByteArray good = TestPicture::make(64, 48, false).cjpeg({});
    ASSERT_FALSE(good.isEmpty());
    struct Row {
        const char* label;
        QByteArray bytes;
    };
    QByteArray flipped = good;
    // Writing detaches the copy from `good`, which is decoded again at the end. The length stays
    // the same; 0xFF introduces a marker in JPEG scan data.
    for (int i = good.size() / 2; i < good.size() / 2 + 40; ++i) flipped[i] = char(0xFF);
    const QList<Row> rows = {
        {"no bytes", {}},
        {"not a jpeg", QByteArray(200, 'x')},
        {"cut short", good.left(good.size() / 2)},
        {"header only", good.left(200)},
        {"scan data overwritten", flipped},
    };
    JpegDecoder decoder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        QString error;
        // `error` is new for each row, so a message from an earlier row can't satisfy the check
        // below.
        EXPECT_TRUE(decoder.decode(row.bytes, 64, 48, &error).isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
    // The decoder recovers for the next frame.
    QString error;
    // 64 x 48 x 4 is 12,288 bytes; the size alone is checked here, not the pixels.
    EXPECT_EQ(decoder.decode(good, 64, 48, &error).size(), 64 * 48 * 4) << error.toStdString();
}
