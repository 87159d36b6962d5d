/*
 * Builds the unframed bytes of requests and turns unframed replies into op, reason and text. A
 * caller composes a payload from little-endian words, and ispRequest puts the header with the
 * payload's CRC in front; the stored greeting and erase requests bypass this and already carry
 * their framing. On the way back, both parsers check the length and the op but leave the reason
 * unjudged, so a caller must pass it to checkErrorCode and then compare it itself. The ISP-mode
 * parser tolerates an unlisted op with a warning, while the flash-mode parser throws.
 */
#include "flasher/protocol/isppacket.h"

#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"

#include <zlib.h>

namespace {
// The frame is END, op, twelve zero bytes, END. Nothing is escaped here, so `op` must be neither
// 0xC0 nor 0xDB.
QByteArray fixedRequest(quint8 op) {
    QByteArray bytes(15, '\0');
    bytes[0] = char(0xC0);
    bytes[1] = char(op);
    bytes[14] = char(0xC0);
    return bytes;
}

// True when `b` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(const QByteArray& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData());
    const qint64 n = b.size();
    for (qint64 i = 0; i < n;) {
        const unsigned c = p[i];
        int extra;
        // Only the first continuation byte has a range that depends on the lead byte: E0 80 80 is
        // overlong and fails on lo = 0xA0, while ED A0 80 is a surrogate and fails on hi = 0x9F.
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte, so this must come before the reads
        // below. With n = 3 and an E2 at index 1, 1 + 2 >= 3 rejects it.
        if (i + extra >= n) return false;  // truncated sequence
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// Strict UTF-8 decoding: nullopt when `bytes` is not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // Checked first because fromUtf8 puts replacement characters in place of bad bytes instead of
    // reporting them.
    if (!validUtf8(bytes)) return std::nullopt;
    // With an explicit length: the QByteArray overload stops at the first zero byte.
    return QString::fromUtf8(bytes.constData(), bytes.size());
}
}  // namespace

quint32 crc32(const QByteArray& data) {
    // This call yields the starting value 0, which is also the result for empty data.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most uInt bytes per call.
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const uInt n = static_cast<uInt>(std::min<qint64>(left, 1 << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(p), n);
        p += n;
        left -= n;
    }
    return static_cast<quint32>(crc);
}

QByteArray le32(quint32 value) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char((value >> (8 * i)) & 0xFF);
    return out;
}

// The CRC covers the payload alone, not the op. The payload starts at byte 8, where
// MAIXLoader::note_sent looks for a write's address.
QByteArray ispRequest(quint16 op, const QByteArray& payload) {
    QByteArray out;
    out.reserve(8 + payload.size());
    out += char(op & 0xFF);
    out += char(op >> 8);
    out += QByteArray(2, '\0');
    out += le32(crc32(payload));
    out += payload;
    return out;
}

QByteArray writePayload(quint32 address, const QByteArray& data) {
    return le32(address) + le32(static_cast<quint32>(data.size())) + data;
}

QByteArray ratePayload(quint32 rate) {
    // For 1,500,000 (0x16E360) the last word goes out as 60 E3 16 00.
    return wordsPayload({0, 4, rate});
}

QByteArray wordsPayload(std::initializer_list<quint32> words) {
    QByteArray out;
    for (quint32 w : words) out += le32(w);
    return out;
}

QByteArray ispGreetingRequest() {
    return fixedRequest(0xC2);
}
QByteArray flashGreetingRequest() {
    return fixedRequest(0xD2);
}
QByteArray flashEraseRequest() {
    return fixedRequest(0xD3);
}

QList<QByteArray> chunks(const QByteArray& data, qint64 n) {
    QList<QByteArray> out;
    // A step of zero would never advance the loop below. With 10 bytes and n = 4 the slices start
    // at 0, 4 and 8 and hold 4, 4 and 2 bytes.
    if (n <= 0) return out;
    for (qint64 i = 0; i < data.size(); i += n) out.append(data.mid(int(i), int(n)));
    return out;
}

bool ISPResponse::isOperation(int op) {
    switch (op) {
        case ISP_ECHO:
        case ISP_NOP:
        case ISP_MEMORY_WRITE:
        case ISP_MEMORY_READ:
        case ISP_MEMORY_BOOT:
        case ISP_DEBUG_INFO:
        case ISP_CHANGE_BAUDRATE:
            return true;
        default:
            return false;
    }
}

bool ISPResponse::isErrorCode(int reason) {
    switch (reason) {
        case ISP_RET_DEFAULT:
        case ISP_RET_OK:
        case ISP_RET_BAD_DATA_LEN:
        case ISP_RET_BAD_DATA_CHECKSUM:
        case ISP_RET_INVALID_COMMAND:
            return true;
        default:
            return false;
    }
}

// Passing means only that the code is listed: 0xE1 passes although it reports a failure.
void ISPResponse::checkErrorCode(int reason) {
    if (!isErrorCode(reason))
        throw InvalidValueError(QStringLiteral("%1 is not a valid ErrorCode").arg(reason));
}

ResponseTriple ISPResponse::parse(const QByteArray& data, Burnlet& job) {
    if (data.size() < 2) throw ShortResponseError(data.size());
    // Without the quint8 casts a signed char would turn 0xE0 into -32, and no table entry would
    // match.
    ResponseTriple r{quint8(data[0]), quint8(data[1]), {}};
    bool known = isOperation(r.op);
    if (known && r.op == ISP_DEBUG_INFO) {
        if (auto text = decodeUtf8(data.mid(2)))
            r.text = *text;
        else
            known = false;
    }
    if (!known) job.log({"Warning: recv unknown op", r.op});
    return r;
}

bool FlashModeResponse::isOperation(int op) {
    // The range test relies on the enum running without gaps from 0xD1 to 0xD7; an op added beyond
    // a gap needs a test of its own.
    return op >= ISP_DEBUG_INFO && op <= FLASHMODE_FLASH_INIT;
}

bool FlashModeResponse::isErrorCode(int reason) {
    return ISPResponse::isErrorCode(reason) || reason == ISP_RET_BAD_INITIALIZATION;
}

void FlashModeResponse::checkErrorCode(int reason) {
    if (!isErrorCode(reason))
        throw InvalidValueError(QStringLiteral("%1 is not a valid ErrorCode").arg(reason));
}

ResponseTriple FlashModeResponse::parse(const QByteArray& data) {
    if (data.size() < 2) throw ShortResponseError(data.size());
    ResponseTriple r{quint8(data[0]), quint8(data[1]), {}};
    if (!isOperation(r.op))
        throw InvalidValueError(QStringLiteral("%1 is not a valid Operation").arg(r.op));
    if (r.op == ISP_DEBUG_INFO) {
        auto text = decodeUtf8(data.mid(2));
        if (!text)
            throw InvalidValueError(
                QStringLiteral("debug text is not valid UTF-8 (%1 bytes)").arg(data.size() - 2));
        r.text = *text;
    }
    return r;
}
