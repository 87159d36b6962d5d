#pragma once

#include <QByteArray>

#include <optional>

// The firmware image the boot ROM reads from flash:
//   offset 0      1 byte   encryption flag (0x01 encrypted, 0x00 plain)
//   offset 1      4 bytes  body length L, little-endian (after padding when encrypted)
//   offset 5      L bytes  body
//   offset 5 + L  32 bytes SHA-256 of flag, length and body
namespace firmware_image {

// The body as stored: the firmware itself, or with a key the firmware zero-filled to whole
// 16-byte blocks and encrypted as one AES-128-CBC chain with the boot ROM's fixed IV.
// A key of the wrong length throws the cipher's "Invalid key size".
QByteArray body(const QByteArray& firmware, const std::optional<QByteArray>& aesKey);

// The whole image: flag, length, body and digest.
QByteArray build(const QByteArray& firmware, const std::optional<QByteArray>& aesKey);

// Length of the image build() makes of `firmwareSize` bytes, encrypted or not.
constexpr qint64 framed_size(qint64 firmwareSize, bool encrypted) {
    return 1 + 4 + (encrypted ? (firmwareSize + 15) / 16 * 16 : firmwareSize) + 32;
}

}  // namespace firmware_image
