// Frame capture: size request, dump request, pixel decoding and the current frame.
#include "tests/devlink/jpegtools.h"
#include "tests/devlink/linkfixture.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

// Checks how a frame is fetched: the streamer asks for its size, works out the byte count,
// requests the dump and turns the bytes into RGBA. The scripted device supplies the size reply and
// then the pixels, in that order. Good frames must become the current frame; bad or short ones
// must leave the earlier one in place and log one line. JPEG results are compared with the libjpeg
// programs, which decode the same bytes independently.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Three little-endian words. The last one has two meanings: 1 and 2 are bytes per pixel for gray
// and RGB565, while the JPEG cases give the length of the compressed data there.
QByteArray sizeReply(quint32 w, quint32 h, quint32 ps) {
    QByteArray out(12, '\0');
    qToLittleEndian(w, out.data());
    qToLittleEndian(h, out.data() + 4);
    qToLittleEndian(ps, out.data() + 8);
    return out;
}

QByteArray dumpHeader(quint32 n) {
    QByteArray out = hex("30 82 00 00 00 00");
    // The length sits after the two command bytes, at offset 2. It overwrites the four zeros in
    // place, so the header stays 6 bytes long.
    qToLittleEndian(n, out.data() + 2);
    return out;
}

const QByteArray kSizeRequest = hex("30 81 0C 00 00 00");

QByteArray rgba(QList<Frame::Rgb> pixels) {
    QByteArray out;
    for (const auto& p : pixels) out += chars({char(p.r), char(p.g), char(p.b), char(0xFF)});
    return out;
}

}  // namespace

TEST(FrameCapture, DecodesEachPixelFormatInRowOrder) {
    struct Row {
        const char* label;
        quint32 w, h, ps;
        QByteArray dump;
        QByteArray expectedRgba;
    };
    // Each channel is scaled to 255 and rounded down. For 8410 the fields are 16, 32 and 16: 16 *
    // 255 / 31 gives 131 and 32 * 255 / 63 gives 129. The last RGB565 value, 00F8, is the first
    // with its bytes swapped; it has green 7 and blue 24, giving 28 and 197, so a wrong byte order
    // cannot pass.
    const QList<Row> rows = {
        {"gray black and white", 2, 1, 1, hex("00 FF"), hex("000000FF FFFFFFFF")},
        {"gray rows from the top", 3, 2, 1, hex("01 02 03 04 05 06"),
         rgba({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}})},
        {"rgb565 big-endian, rounded down", 7, 1, 2, hex("F800 07E0 001F 0841 8410 FFFF 00F8"),
         rgba({{255, 0, 0},
               {0, 255, 0},
               {0, 0, 255},
               {8, 8, 8},
               {131, 129, 131},
               {255, 255, 255},
               {0, 28, 197}})},
        {"rgb565 channel steps", 3, 1, 2, hex("0800 0020 0001"),
         rgba({{8, 0, 0}, {0, 4, 0}, {0, 0, 8}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedDevice dev;
        dev.replies = {sizeReply(row.w, row.h, row.ps), row.dump};
        LinkFixture link(&dev);
        link.openDirect();
        const auto result = link.streamer.fb_dump();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->width, row.w);
        EXPECT_EQ(result->height, row.h);
        EXPECT_EQ(result->image.rgba(), row.expectedRgba);
        // The message is the same RGBA data behind two fixed bytes, AB CD; get_frame returns it
        // without them.
        EXPECT_EQ(link.streamer.frame_message(), QByteArray("\xAB\xCD") + row.expectedRgba);
        EXPECT_EQ(link.streamer.get_frame(), row.expectedRgba);
        // For raw formats the requested length is width * height * bytes per pixel, which equals
        // the size of the prepared dump.
        EXPECT_EQ(link.writes(), (QList<QByteArray>{kSizeRequest, dumpHeader(row.dump.size())}));
        EXPECT_TRUE(link.log.lines.isEmpty());
    }
    // The second row's layout through the pixel accessor: row 1 holds 4, 5, 6.
    const Frame f = Frame::fromRgba(3, 2, rows[1].expectedRgba);
    EXPECT_EQ(f.pixel(0, 1), (Frame::Rgb{4, 4, 4}));
    EXPECT_EQ(f.pixel(2, 0), (Frame::Rgb{3, 3, 3}));
}

TEST(FrameCapture, FramesThatYieldNothingKeepTheCurrentFrame) {
    struct Row {
        const char* label;
        QByteArray sizeReply;
        QByteArray dump;
        QList<QByteArray> writes;  // after the good first frame
        QString logStart;          // the one log line (up to "(" for decoder messages), or empty
        double seconds;
    };
    const QByteArray garbage = QByteArray(100, 'x');
    const QList<Row> rows = {
        {"width 0 sends no dump", sizeReply(0, 240, 2), {}, {kSizeRequest}, {}, 0},
        {"jpeg of no bytes",
         sizeReply(320, 240, 0),
         {},
         {kSizeRequest, dumpHeader(0)},
         "JPEG decode error (",
         0},
        {"corrupt jpeg",
         sizeReply(320, 240, 100),
         garbage,
         {kSizeRequest, dumpHeader(100)},
         "JPEG decode error (",
         0},
        {"gray frame cut short",
         sizeReply(2, 2, 1),
         hex("01 02 03"),
         {kSizeRequest, dumpHeader(4)},
         "[ZorviStreamer] frame cut short (3 of 4 bytes)",
         3.0},
        {"rgb565 odd byte count",
         sizeReply(2, 1, 2),
         hex("F8 00 07"),
         {kSizeRequest, dumpHeader(4)},
         "[ZorviStreamer] frame cut short (3 of 4 bytes)",
         3.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedDevice dev;
        // The first two replies make a good 2 x 1 frame, so there is a current frame for the
        // failing capture to leave alone.
        dev.replies = {sizeReply(2, 1, 1), hex("00 FF"), row.sizeReply};
        // A row without dump bytes adds no reply. A zero-length JPEG is still requested, but
        // reading 0 bytes takes no time, so its row expects 0 seconds.
        if (!row.dump.isEmpty()) dev.replies.push_back(row.dump);
        LinkFixture link(&dev);
        link.openDirect();
        ASSERT_TRUE(link.streamer.fb_dump());
        link.bus.clearEvents(link.name);
        const double t0 = link.clock.now();

        EXPECT_FALSE(link.streamer.fb_dump());
        EXPECT_EQ(link.writes(), row.writes);
        // A short dump waits out the 3 s read timeout; a JPEG that arrives in full but cannot be
        // decoded fails without any wait.
        EXPECT_NEAR(link.clock.now() - t0, row.seconds, 1e-6);
        if (row.logStart.isEmpty()) {
            EXPECT_TRUE(link.log.lines.isEmpty());
        } else {
            ASSERT_EQ(link.log.lines.size(), 1);
            const QString& line = link.log.lines[0];
            if (row.logStart.endsWith('(')) {
                // The decoder's own message stands between the parentheses.
                EXPECT_TRUE(line.startsWith(row.logStart)) << line.toStdString();
                EXPECT_TRUE(line.endsWith(")"));
                EXPECT_GT(line.size(), row.logStart.size() + 1);
            } else {
                EXPECT_EQ(line, row.logStart);
            }
        }
        // The picture from before the failure, black then white, is still the current one.
        EXPECT_EQ(link.streamer.get_frame(), hex("000000FF FFFFFFFF"));
    }
}

TEST(FrameCapture, AJpegFrameOfTheAnnouncedLengthIsReadAndDecoded) {
    // A 320 x 240 picture made by cjpeg, padded after its end marker to exactly 5000 bytes.
    const TestPicture pic = TestPicture::make(320, 240, false);
    // The low quality keeps the file under 5000 bytes, which leaves room for the padding.
    QByteArray jpeg = pic.cjpeg({"-quality", "15"});
    ASSERT_FALSE(jpeg.isEmpty());
    ASSERT_LT(jpeg.size(), 5000);
    jpeg.append(QByteArray(5000 - jpeg.size(), '\0'));
    ScriptedDevice dev;
    dev.replies = {sizeReply(320, 240, 5000), jpeg};
    LinkFixture link(&dev);
    link.openDirect();
    const auto result = link.streamer.fb_dump();
    ASSERT_TRUE(result);
    // For JPEG the announced 5000 is requested as it stands, not multiplied by width and height.
    EXPECT_EQ(link.writes(), (QList<QByteArray>{kSizeRequest, dumpHeader(5000)}));
    // djpeg gets the data only up to and including the end marker FF D9, hence the 2 added to its
    // position. The comparison is exact, so the link's decoder has to give the same bytes as djpeg
    // with its default settings.
    EXPECT_EQ(result->image.rgba(),
              TestPicture::djpegRgba(jpeg.left(jpeg.indexOf("\xFF\xD9") + 2)));
}

TEST(FrameCapture, AJpegWhoseOwnSizeDiffersIsDropped) {
    const QByteArray jpeg = TestPicture::make(64, 48, false).cjpeg({});
    ScriptedDevice dev;
    // The length is right and the data is a valid JPEG, so only the picture's dimensions can cause
    // the refusal.
    dev.replies = {sizeReply(320, 240, quint32(jpeg.size())), jpeg};
    LinkFixture link(&dev);
    link.openDirect();
    EXPECT_FALSE(link.streamer.fb_dump());
    ASSERT_EQ(link.log.lines.size(), 1);
    EXPECT_EQ(link.log.lines[0], "JPEG decode error (picture is 64x48, announced 320x240)");
    EXPECT_FALSE(link.streamer.frame);
}

TEST(FrameCapture, NothingIsSentWhileNotConnectedOrForAnOversizeFrame) {
    ScriptedDevice dev;
    // This reply is not used up by the first fb_dump, which writes nothing, and so still serves
    // the call made after connected is set.
    dev.replies = {sizeReply(65536, 65536, 2)};
    LinkFixture link(&dev);
    link.openDirect(false);
    EXPECT_FALSE(link.streamer.fb_dump());
    EXPECT_TRUE(link.writes().isEmpty());
    EXPECT_THROW(link.streamer.get_frame(), LinkError);
    EXPECT_THROW(link.streamer.frame_message(), LinkError);

    // 65536 * 65536 * 2 bytes do not fit the length field: refused before the dump request.
    link.streamer.connected = true;
    // The product is 2 to the power 33, which would wrap to 0 in 32 bits and look like an empty
    // frame.
    EXPECT_THROW(link.streamer.fb_dump(), LinkError);
    EXPECT_EQ(link.writes(), QList<QByteArray>{kSizeRequest});
}

TEST(FrameCapture, AShortSizeReplyRaises) {
    ScriptedDevice dev;
    // Eleven of the twelve bytes, for 320, 240 and 2. A size that is one byte short raises,
    // whereas short pixel data is only logged.
    dev.replies = {hex("40 01 00 00 F0 00 00 00 02 00 00")};
    LinkFixture link(&dev);
    link.openDirect();
    EXPECT_THROW(link.streamer.fb_dump(), LinkError);
}
