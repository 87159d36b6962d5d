/*
 * Turns the hexadecimal text of a zlib stream into raw bytes in two strict stages, digits to
 * packed bytes and then inflation. The embedded text and text handed in by a caller take the same
 * path. Damage in either stage ends in a FlasherError rather than in a shortened image.
 */
#include "flasher/protocol/stubimage.h"

#include "flasher/job/errors.h"

#include <zlib.h>

namespace {

// Far above any stub that fits in SRAM; stops a damaged stream from inflating without bound.
constexpr int kMaxImageSize = 4 * 1024 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// QByteArray::fromHex skips characters it does not know, which would hide damage; this does not.
QByteArray strictFromHex(const QByteArray& text) {
    if (text.size() % 2 != 0)
        throw FlasherError(
            QStringLiteral("Flash stub text is corrupt: odd number of hexadecimal digits"));
    QByteArray out(text.size() / 2, '\0');
    for (int i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        // For "4g" hi is 4 and lo is -1, so the message names position 1; when both digits are
        // bad, the first one is named.
        if (hi < 0 || lo < 0)
            throw FlasherError(QStringLiteral("Flash stub text is corrupt: not a hexadecimal "
                                              "digit at %1")
                                   .arg(hi < 0 ? 2 * i : 2 * i + 1));
        out[i] = char(hi << 4 | lo);
    }
    return out;
}

QByteArray inflateAll(const QByteArray& packed) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw FlasherError(QStringLiteral("Flash stub: zlib failed to start"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    zs.avail_in = uInt(packed.size());
    QByteArray out;
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        // Each pass refills the same chunk from its start; avail_out then tells how much of it
        // zlib left unused.
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, int(sizeof chunk - zs.avail_out));
        // Overrides even Z_STREAM_END, so an oversized image is refused though its stream is
        // complete; the loop ends and the check after the cleanup throws.
        if (out.size() > kMaxImageSize) rc = Z_MEM_ERROR;
        // Input used up without the end of the stream: the text was cut short.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
    }
    // inflateEnd() comes before both checks, so zlib's state is freed whichever of them throws.
    const uInt leftover = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw FlasherError(
            QStringLiteral("Flash stub text is corrupt: the zlib stream is damaged or cut short"));
    if (leftover != 0)
        throw FlasherError(
            QStringLiteral("Flash stub text is corrupt: data after the end of the zlib stream"));
    return out;
}

}  // namespace

QByteArray unpackStubText(const QByteArray& hexText) {
    return inflateAll(strictFromHex(hexText));
}

QByteArray builtinStubImage() {
    const QByteArray text = packedStubText();
    if (text.isEmpty())
        throw FlasherError(QStringLiteral("The built-in flash stub is missing from this build"));
    return unpackStubText(text);
}
