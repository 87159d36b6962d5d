/*
 * Fetches a picture from the board and keeps it as the current frame. fb_dump asks for the size,
 * then the bytes, and hands both to decodeFrame, which expands one- or two-byte pixels itself and
 * gives everything else to the JPEG decoder. Pixels are written directly behind the prefix of a
 * buffer from takeBuffer. A picture that fails to decode is logged and dropped, leaving the
 * previous frame in place.
 */
#include "devlink/streamer.h"
#include "serial/logline.h"

#include <array>
#include <cstring>

namespace {

// Channel expansion of RGB565, rounded down: only the top value of a channel reaches 255.
struct Rgb565Tables {
    std::array<quint8, 32> five{};
    std::array<quint8, 64> six{};
    Rgb565Tables() {
        // Integer division drops the fraction: 30 * 255 / 31 gives 246, and 31 gives 255.
        for (int v = 0; v < 32; ++v) five[v] = quint8(v * 255 / 31);
        for (int v = 0; v < 64; ++v) six[v] = quint8(v * 255 / 63);
    }
};

void grayToRgba(const QByteArray& bytes, uchar* dst) {
    const auto* src = reinterpret_cast<const quint8*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size(); ++i, dst += 4) {
        dst[0] = dst[1] = dst[2] = src[i];
        dst[3] = 255;
    }
}

void rgb565ToRgba(const QByteArray& bytes, uchar* dst) {
    static const Rgb565Tables t;
    const auto* src = reinterpret_cast<const quint8*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size() / 2; ++i, src += 2, dst += 4) {
        // The board sends each pixel high byte first.
        const unsigned v = unsigned(src[0]) << 8 | src[1];
        // Bytes FD 20 form 0xFD20: red 31, green 41, blue 0, stored as 255, 165, 0.
        dst[0] = t.five[v >> 11];
        dst[1] = t.six[(v >> 5) & 0x3F];
        dst[2] = t.five[v & 0x1F];
        dst[3] = 255;
    }
}

// Largest frame message a byte array can hold.
constexpr qint64 kMaxMessage = std::numeric_limits<int>::max() - 64;

}  // namespace

std::optional<DumpResult> ZorviStreamer::fb_dump() {
    if (!connected) return std::nullopt;
    const FrameSize size = fb_size();
    if (size.width == 0) return std::nullopt;

    // The pixel-size word has two meanings: 1 or 2 is bytes per pixel, so 320x240 at 2 asks for
    // 153600 bytes, while a larger value is itself the byte count of the compressed picture.
    const quint64 count = size.pixel_size > 2 ? quint64(size.pixel_size)
                                              : quint64(size.width) * size.height * size.pixel_size;
    if (count > std::numeric_limits<quint32>::max())
        throw LinkError(QStringLiteral("a frame of %1x%2 with %3 bytes a pixel is too large")
                            .arg(size.width)
                            .arg(size.height)
                            .arg(size.pixel_size));
    send(USBDBG_FRAME_DUMP, quint32(count));
    // A timeout does not throw here; it yields fewer bytes, which decodeFrame has to detect.
    const QByteArray bytes = readReply(qint64(count));

    std::optional<Frame> decoded = decodeFrame(size, bytes);
    if (!decoded) return std::nullopt;
    // The replaced picture's buffer is kept for the next frame once nobody else holds it.
    if (frame) spare_ = std::move(frame->message);
    // This copy shares its bytes with the returned result, so a caller that keeps the result also
    // keeps the buffer from being reused.
    frame = *decoded;
    return DumpResult{size.width, size.height, std::move(*decoded)};
}

QByteArray ZorviStreamer::takeBuffer(qint64 size) {
    // Moving the spare into a local leaves no reference in the member that would make isDetached
    // report sharing.
    QByteArray buffer = std::move(spare_);
    spare_ = QByteArray();
    // Reusing a buffer nobody else holds spares the allocator and the page faults of a fresh
    // third of a megabyte for every frame.
    if (!buffer.isDetached() || buffer.size() != size)
        buffer = QByteArray(int(size), Qt::Uninitialized);
    // Only the prefix is set; the pixels are uninitialised or left from an older frame, so the
    // caller must overwrite all of them.
    std::memcpy(buffer.data(), Frame::kPrefix, Frame::kPrefixSize);
    return buffer;
}

std::optional<Frame> ZorviStreamer::decodeFrame(const FrameSize& size, const QByteArray& bytes) {
    const qint64 messageSize = Frame::messageSize(size.width, size.height);
    if (size.pixel_size == 1 || size.pixel_size == 2) {
        const qint64 expected = qint64(size.width) * size.height * size.pixel_size;
        if (bytes.size() != expected) {
            // A raw frame cut short cannot fill the picture; it is dropped like a bad JPEG.
            logline::write(QStringLiteral("[ZorviStreamer] frame cut short (%1 of %2 bytes)")
                               .arg(bytes.size())
                               .arg(expected));
            return std::nullopt;
        }
        // This bound also keeps the int cast in takeBuffer from overflowing.
        if (messageSize > kMaxMessage) {
            logline::write(QStringLiteral("[ZorviStreamer] frame of %1x%2 is too large to keep")
                               .arg(size.width)
                               .arg(size.height));
            return std::nullopt;
        }
        QByteArray buffer = takeBuffer(messageSize);
        auto* pixels = reinterpret_cast<uchar*>(buffer.data()) + Frame::kPrefixSize;
        if (size.pixel_size == 1)
            grayToRgba(bytes, pixels);
        else
            rgb565ToRgba(bytes, pixels);
        return Frame{size.width, size.height, std::move(buffer)};
    }
    QString error;
    // The header is checked before a buffer is taken. Its pixel limit holds the message to 64 MiB
    // plus the prefix, so this branch needs no kMaxMessage test.
    if (jpeg_.checkHeader(bytes, size.width, size.height, &error)) {
        QByteArray buffer = takeBuffer(messageSize);
        auto* pixels = reinterpret_cast<uchar*>(buffer.data()) + Frame::kPrefixSize;
        if (jpeg_.decode(bytes, size.width, size.height, pixels, &error))
            return Frame{size.width, size.height, std::move(buffer)};
        // A failed decode gives the buffer back for the next frame.
        spare_ = std::move(buffer);
    }
    logline::write(QStringLiteral("JPEG decode error (%1)").arg(error));
    return std::nullopt;
}

QByteArray ZorviStreamer::get_frame() {
    if (!frame) throw LinkError(QStringLiteral("no frame has been received yet"));
    return frame->rgba();
}

QByteArray ZorviStreamer::frame_message() const {
    if (!frame) throw LinkError(QStringLiteral("no frame has been received yet"));
    // While the caller holds this shared array, takeBuffer allocates a new buffer instead of
    // overwriting it.
    return frame->message;
}
