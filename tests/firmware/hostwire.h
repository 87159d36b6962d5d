#pragma once

// Requests as the host puts them on the line, built independently of the stub's own code: the
// CRC-32 comes from zlib.

#include <QByteArray>

#include <zlib.h>

inline QByteArray le32(quint32 v) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char(v >> (8 * i));
    return out;
}

// Op, reserved, CRC-32 of the payload (plus `crcDelta`, to spoil it), payload.
inline QByteArray request(quint8 op, const QByteArray& payload, quint32 crcDelta = 0) {
    const quint32 crc =
        quint32(crc32(0, reinterpret_cast<const Bytef*>(payload.constData()), payload.size()));
    return QByteArray(1, char(op)) + QByteArray(3, '\0') + le32(crc + crcDelta) + payload;
}

// A change of the line rate to `baud`.
inline QByteArray rateRequest(quint32 baud) {
    return request(0xD6, le32(0) + le32(4) + le32(baud));
}

// One SLIP frame: escape bytes first, then ends, between two END bytes.
inline QByteArray slip(const QByteArray& packet) {
    QByteArray body = packet;
    body.replace("\xdb", "\xdb\xdd").replace("\xc0", "\xdb\xdc");
    return "\xc0" + body + "\xc0";
}
