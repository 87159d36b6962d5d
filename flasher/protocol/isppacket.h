#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <initializer_list>

class Burnlet;

// Requests of both modes share one layout, little-endian throughout:
//   op (16 bits) | 0 (16 bits) | CRC-32 of the payload (32 bits) | payload
// Responses are op (1 byte), reason (1 byte) and, for debug replies, UTF-8 text.

// CRC-32 (ISO-HDLC, as zlib computes it) of `data`.
quint32 crc32(const QByteArray& data);

// `value` as 4 little-endian bytes.
QByteArray le32(quint32 value);

// The whole request before framing: header with the payload's CRC, then the payload.
QByteArray ispRequest(quint16 op, const QByteArray& payload);

// Payload of a memory or flash write: address, data length, data.
QByteArray writePayload(quint32 address, const QByteArray& data);

// Payload of both rate changes: 0, 4, rate (a 4-byte write of the value).
QByteArray ratePayload(quint32 rate);

// Payload of two plain words (boot: address, 0; flash init: chip type, 0).
QByteArray wordsPayload(std::initializer_list<quint32> words);

// Requests sent as stored bytes, framing included (their checksum field is 0, not a CRC).
QByteArray ispGreetingRequest();    // C0 C2 00*12 C0
QByteArray flashGreetingRequest();  // C0 D2 00*12 C0
QByteArray flashEraseRequest();     // C0 D3 00*12 C0

// Consecutive slices of `n` bytes, the last one shorter; nothing for empty data.
QList<QByteArray> chunks(const QByteArray& data, qint64 n);

// A parsed response: op and reason as plain numbers, text only for debug replies.
struct ResponseTriple {
    int op = 0;
    int reason = 0;
    QString text;
    bool operator==(const ResponseTriple& o) const {
        return op == o.op && reason == o.reason && text == o.text;
    }
};

// Replies of the boot ROM (ISP mode).
class ISPResponse {
  public:
    enum ISPOperation {
        ISP_ECHO = 0xC1,
        ISP_NOP = 0xC2,
        ISP_MEMORY_WRITE = 0xC3,
        ISP_MEMORY_READ = 0xC4,
        ISP_MEMORY_BOOT = 0xC5,
        ISP_DEBUG_INFO = 0xD1,
        ISP_CHANGE_BAUDRATE = 0xC6,
    };
    enum ErrorCode {
        ISP_RET_DEFAULT = 0x00,
        ISP_RET_OK = 0xE0,
        ISP_RET_BAD_DATA_LEN = 0xE1,
        ISP_RET_BAD_DATA_CHECKSUM = 0xE2,
        ISP_RET_INVALID_COMMAND = 0xE3,
    };
    static bool isOperation(int op);
    static bool isErrorCode(int reason);
    // Parses one payload. Throws ShortResponseError below two bytes. An unlisted op or debug
    // text that is not UTF-8 logs "Warning: recv unknown op" with the op through `job` and
    // still returns the triple, with empty text.
    static ResponseTriple parse(const QByteArray& data, Burnlet& job);
    // Throws InvalidValueError naming `reason` when the ISP-mode table does not list it.
    static void checkErrorCode(int reason);
};

// Replies of the flash-mode stub.
class FlashModeResponse {
  public:
    enum Operation {
        ISP_DEBUG_INFO = 0xD1,
        ISP_NOP = 0xD2,
        ISP_FLASH_ERASE = 0xD3,
        ISP_FLASH_WRITE = 0xD4,
        ISP_REBOOT = 0xD5,
        ISP_UARTHS_BAUDRATE_SET = 0xD6,
        FLASHMODE_FLASH_INIT = 0xD7,
    };
    enum ErrorCode {
        ISP_RET_DEFAULT = 0x00,
        ISP_RET_OK = 0xE0,
        ISP_RET_BAD_DATA_LEN = 0xE1,
        ISP_RET_BAD_DATA_CHECKSUM = 0xE2,
        ISP_RET_INVALID_COMMAND = 0xE3,
        ISP_RET_BAD_INITIALIZATION = 0xE4,
    };
    static bool isOperation(int op);
    static bool isErrorCode(int reason);
    // Parses one payload. Throws ShortResponseError below two bytes, InvalidValueError naming
    // the value for an unlisted op or debug text that is not UTF-8.
    static ResponseTriple parse(const QByteArray& data);
    // Throws InvalidValueError naming `reason` when the flash-mode table does not list it.
    static void checkErrorCode(int reason);
};

// Request op codes the loader sends (both modes share one number space).
namespace isp_op {
constexpr quint16 ISP_MEMORY_WRITE = 0xC3;
constexpr quint16 ISP_MEMORY_BOOT = 0xC5;
constexpr quint16 ISP_CHANGE_BAUDRATE = 0xC6;
constexpr quint16 ISP_FLASH_ERASE = 0xD3;
constexpr quint16 ISP_FLASH_WRITE = 0xD4;
constexpr quint16 ISP_FLASH_STREAM_DATA = 0xD9;  // a block of a write session (our stub's own)
constexpr quint16 ISP_FLASH_ERASE_REGION = 0xDC; // erase of a region (our stub's own)
constexpr quint16 ISP_UARTHS_BAUDRATE_SET = 0xD6;
constexpr quint16 FLASHMODE_FLASH_INIT = 0xD7;
}  // namespace isp_op
