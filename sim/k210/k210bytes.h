#pragma once
// Byte helpers and reply codes shared by the two halves of the K210 model (k210chip.cpp:
// boot ROM and plain stub protocol; k210flash.cpp: flash timing and our stub's extensions).

#include <QByteArray>

namespace k210bytes {

constexpr quint8 OK = 0xE0;
constexpr quint8 BAD_LEN = 0xE1;
constexpr quint8 BAD_CHECKSUM = 0xE2;
constexpr quint8 INVALID_COMMAND = 0xE3;
constexpr quint8 BAD_INIT = 0xE4;

// The little-endian word at `offset`, or 0 when `b` is too short.
inline quint32 word(const QByteArray& b, int offset) {
    if (b.size() < offset + 4) return 0;
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[offset + i]);
    return v;
}

// The two bytes every reply starts with.
inline QByteArray head(int op, quint8 reason) {
    QByteArray p;
    p += char(op & 0xFF);
    p += char(reason);
    return p;
}

}  // namespace k210bytes
