/*
 * Assembles a flash image: a flag byte for encryption, a four-byte little-endian payload length,
 * the payload and a SHA-256 digest. With a key, the firmware is zero-padded and encrypted first.
 */
#include "flasher/image/image.h"

#include "flasher/image/aes.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace firmware_image {

QByteArray body(const QByteArray& firmware, const std::optional<QByteArray>& aesKey) {
    if (!aesKey) return firmware;
    AES_128_CBC cbc(*aesKey, k210ImageIv());
    // encrypt_blocks rejects partial blocks, so the copy is padded: 20 bytes gain 12 and become
    // 32.
    QByteArray padded = firmware;
    // Zero fill to the next whole block; a whole number of blocks gains nothing.
    padded.append(int((16 - padded.size() % 16) % 16), '\0');
    return cbc.encrypt_blocks(padded);
}

QByteArray build(const QByteArray& firmware, const std::optional<QByteArray>& aesKey) {
    const QByteArray payload = body(firmware, aesKey);
    QByteArray image;
    image.reserve(5 + payload.size() + 32);
    image.append(char(aesKey ? 0x01 : 0x00));
    uchar length[4];
    // The length is that of the payload as stored, padding included, so the original firmware
    // length is not recorded.
    qToLittleEndian<quint32>(quint32(payload.size()), length);
    image.append(reinterpret_cast<const char*>(length), 4);
    image.append(payload);
    // The digest covers flag, length and payload, so it must be appended last. An encrypted
    // 20-byte firmware gives 5 + 32 + 32 = 69 bytes.
    image.append(QCryptographicHash::hash(image, QCryptographicHash::Sha256));
    return image;
}

}  // namespace firmware_image
