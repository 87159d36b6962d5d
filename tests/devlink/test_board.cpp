// The board model's frames and file store, through the link.
#include "sim/board/maixpyboard.h"
#include "tests/devlink/linkfixture.h"

#include <gtest/gtest.h>

namespace {

// Drives a simulated board through the streamer over a fake serial bus, on a virtual clock, so
// protocol and timing run without hardware. A test sets the board's options, plugs the board into
// a LinkFixture and calls start before any other command. Frames then need a script that turns the
// camera on. What comes back over the link is compared with the board's own state: its test
// pattern, saved files and counters. The board is declared before the fixture, so it outlives the
// bus that was given its address.
const QString kCameraScript = QStringLiteral(
    "\nimport sensor, image, time, lcd\nlcd.init(type=2)\nsensor.reset()\n"
    "sensor.set_pixformat(sensor.RGB565)\nsensor.set_framesize(sensor.QVGA)\n"
    "sensor.skip_frames(time = 2000)\nwhile(True):\n    img = sensor.snapshot()\n"
    "    lcd.display(img)\n");

// Largest and mean difference of any channel between two RGBA pictures of the same size.
struct Difference {
    int max = 0;
    double mean = 0;
};
// Walks the length of a, so b must be at least as long. Alpha bytes are compared too; they are 255
// on both sides here and add nothing, which lowers the mean: an error of 4 in every colour channel
// gives 3, not 4. Two empty arrays give 0, since the divisor is at least 1.
Difference difference(const QByteArray& a, const QByteArray& b) {
    Difference d;
    for (int i = 0; i < a.size(); ++i) {
        // The cast to quint8 matters where char is signed: 0xFF against 0x00 must count as 255,
        // but as signed chars they would be -1 and 0 and differ by 1.
        const int e = std::abs(int(quint8(a[i])) - int(quint8(b[i])));
        d.max = std::max(d.max, e);
        d.mean += e;
    }
    d.mean /= std::max(1, int(a.size()));
    return d;
}

// Adds an alpha byte of 255 after each RGB triple to match the layout get_frame returns: 320 x 240
// pixels grow from 230400 to 307200 bytes.
QByteArray patternRgba(quint32 index) {
    const QByteArray rgb = MaixPyBoard::testPattern(index);
    QByteArray out;
    for (int i = 0; i < rgb.size(); i += 3) out += rgb.mid(i, 3) + char(0xFF);
    return out;
}

}  // namespace

TEST(BoardFrames, TheCameraScriptStartsFramesInEveryFormat) {
    struct Row {
        FrameFormat format;
        const char* label;
        // A 5-bit channel has steps of about 8 (255 / 31), hence the limit of 8 for RGB565. The
        // 255 for JPEG lets any single channel pass, so there the mean alone decides.
        int maxError;      // largest channel error against the model's own picture
        double meanError;  // mean channel error
    };
    // RGB565 keeps 5 or 6 bits of each channel; JPEG is lossy, mostly at the fine checker.
    for (const Row& row :
         {Row{FrameFormat::Rgb565, "rgb565", 8, 4.0}, Row{FrameFormat::Jpeg, "jpeg", 255, 4.0}}) {
        SCOPED_TRACE(row.label);
        MaixPyBoard::Options o;
        o.format = row.format;
        MaixPyBoard board(o);
        LinkFixture link(&board);
        link.streamer.start(link.name);
        ASSERT_TRUE(link.streamer.connected);
        EXPECT_FALSE(link.streamer.fb_dump());  // camera off: width 0

        link.streamer.exec_script(kCameraScript);
        EXPECT_TRUE(board.cameraRunning());
        EXPECT_EQ(board.lastScript(), kCameraScript);
        // The index counts the board's pictures from 0. The dump refused before the script ran has
        // not used one up, so the first frame after it is still compared with pattern 0.
        for (quint32 index = 0; index < 2; ++index) {
            const auto result = link.streamer.fb_dump();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->width, 320u);
            EXPECT_EQ(result->height, 240u);
            const QByteArray pixels = link.streamer.get_frame();
            // Stops the test on a wrong size, because difference would otherwise index the pattern
            // with the length of another picture.
            ASSERT_EQ(pixels.size(), 320 * 240 * 4);
            const Difference d = difference(pixels, patternRgba(index));
            EXPECT_LE(d.max, row.maxError);
            EXPECT_LT(d.mean, row.meanError);
        }
        link.streamer.stop_script();
        EXPECT_FALSE(board.cameraRunning());
        EXPECT_FALSE(link.streamer.fb_dump());
    }
}

TEST(BoardFrames, GrayFramesCarryTheLuminance) {
    MaixPyBoard::Options o;
    o.format = FrameFormat::Gray;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.streamer.exec_script(kCameraScript);
    const auto result = link.streamer.fb_dump();
    ASSERT_TRUE(result);
    const QByteArray rgb = MaixPyBoard::testPattern(0);
    // The first and last rows and columns are among the samples, so a shifted or cut picture shows
    // as well as a wrong grey value.
    for (quint32 y : {0u, 120u, 239u}) {
        for (quint32 x : {0u, 100u, 319u}) {
            // Three bytes per pixel, rows of 320: for x = 319 and y = 239 the offset is 76799 * 3
            // = 230397, the last triple of the pattern.
            const auto* p = reinterpret_cast<const quint8*>(rgb.constData()) + (y * 320 + x) * 3;
            const auto px = result->image.pixel(x, y);
            EXPECT_EQ(px.r, px.g);
            EXPECT_EQ(px.g, px.b);
            // These are the usual luma weights for RGB; the margin of 2 leaves room for rounding
            // on the way.
            EXPECT_NEAR(px.r, 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2], 2.0);
        }
    }
}

TEST(BoardFrames, JpegFramesAreAboutTenKilobytes) {
    MaixPyBoard::Options o;
    o.format = FrameFormat::Jpeg;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.streamer.exec_script(kCameraScript);
    for (int i = 0; i < 20; ++i) {
        // For JPEG, pixel_size is the length of the whole compressed frame, while raw formats give
        // their bytes per pixel there.
        const auto size = link.streamer.fb_size();
        EXPECT_GE(size.pixel_size, 8000u);
        EXPECT_LE(size.pixel_size, 12500u);
    }
}

TEST(BoardFiles, SavesAreStoredWhenTheDigestMatches) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.streamer.start(link.name);
    ASSERT_TRUE(link.streamer.connected);
    const QList<QPair<QString, QByteArray>> files = {{"a.txt", "0123456789"},
                                                     {"data.bin", QByteArray(3000, '\x5A')},
                                                     {"", "no name"},
                                                     {QStringLiteral("a\u00e9b"), ""},
                                                     {"main.py", "print('hi')\n"}};
    for (const auto& [name, data] : files) link.streamer.write_buf_file(name, data);
    const auto saved = board.savedFiles();
    // The count is needed besides the comparison below: value() gives an empty array for a missing
    // name, so the file with empty contents would seem stored even if it were not.
    EXPECT_EQ(saved.size(), files.size());
    for (const auto& [name, data] : files) EXPECT_EQ(saved.value(name), data) << name.toStdString();
    EXPECT_EQ(board.digestFailures(), 0);
    EXPECT_EQ(link.streamer.save_file_status(), 1u);

    // A message whose digest does not match its payload is refused.
    QByteArray payload = QByteArray("bad.txt") + QByteArray(3, '\0') + "x";
    // Written straight to the port because write_buf_file works out a matching digest itself. The
    // length 0x2B is 43: 32 digest bytes plus 11 of payload (7 for the name, 3 zeros, 1 of
    // contents).
    link.streamer.serial->write(QByteArray::fromHex("30072b000000") + QByteArray(32, '\x11') +
                                payload);
    // The status follows the latest save: it was 1 after the good files and is 0 after this one.
    EXPECT_EQ(link.streamer.save_file_status(), 0u);
    EXPECT_EQ(board.digestFailures(), 1);
    EXPECT_FALSE(board.savedFiles().contains("bad.txt"));
}

TEST(BoardOther, AttributesAndTransmitBufferRoundTrip) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.streamer.set_attr(ZorviStreamer::ATTR_BRIGHTNESS, -2);
    // The value goes out as 16 bits but comes back as one byte, so -2 reads as 0xFE.
    EXPECT_EQ(link.streamer.get_attr(ZorviStreamer::ATTR_BRIGHTNESS), QByteArray(1, char(0xFE)));
    EXPECT_EQ(link.streamer.get_attr(ZorviStreamer::ATTR_CONTRAST), QByteArray(1, '\0'));
    EXPECT_FALSE(link.streamer.tx_dump());
    board.queueOutput("hello\r\n");
    EXPECT_EQ(link.streamer.tx_dump(), QByteArray("hello\r\n"));
    EXPECT_FALSE(link.streamer.arch_str().isEmpty());
    EXPECT_TRUE(link.streamer.bootloader_start());
}

TEST(BoardFrames, AFrameHeldByTheCallerIsNeverOverwritten) {
    MaixPyBoard board;
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.streamer.exec_script(kCameraScript);
    // Buffers of earlier frames are reused for later ones; one still held must stay as it was.
    QList<QByteArray> held, snapshots;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(link.streamer.fb_dump());
        held << link.streamer.frame_message();
        // Building the array from pointer and size makes a deep copy. A plain copy would share its
        // bytes with the held message, and an overwrite would change both sides unnoticed.
        snapshots << QByteArray(held.last().constData(), held.last().size());
        if (i == 1) held.removeFirst();  // frame 0's buffer becomes free for reuse
    }
    // Frame 0 was dropped from held but not from snapshots, so held[0] is frame 1 and the indices
    // differ by one.
    for (int i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i] == snapshots[i + 1]) << i;
    // Without a change between frames, an overwritten buffer would look the same as an untouched
    // one.
    EXPECT_FALSE(snapshots[1] == snapshots[2]);  // the pattern moves
    EXPECT_TRUE(link.streamer.frame_message() == snapshots.last());
}

TEST(BoardFrames, ABoardPulledOutMidFrameRaisesAPortError) {
    MaixPyBoard::Options o;
    o.shortReplyOpcode = 0x82;  // half a frame gets out
    // Half of an RGB565 frame: 320 * 240 * 2 = 153600 bytes.
    o.shortReplyBytes = 76800;
    o.vanishOnOpcode = 0x82;
    MaixPyBoard board(o);
    LinkFixture link(&board);
    link.streamer.start(link.name);
    link.streamer.exec_script(kCameraScript);
    // A port that disappears raises SerialError, unlike a frame that merely arrives short, which
    // is logged and gives no result.
    EXPECT_THROW(link.streamer.fb_dump(), SerialError);
    EXPECT_FALSE(link.streamer.frame);
    // The reset command cannot go out: stop gives up quietly and leaves the link as it was.
    link.streamer.stop();
    EXPECT_TRUE(link.streamer.connected);
    EXPECT_TRUE(link.streamer.serial);
}
