/* Wire format of the flash-mode protocol as the stub sees it: request header, payloads,
 * operation codes and reply codes. All fields are little-endian, as the CPU is. */
#ifndef STUB_PROTO_H
#define STUB_PROTO_H

#include <stdint.h>

/* SLIP framing bytes. */
enum {
    SLIP_END = 0xC0,
    SLIP_ESC = 0xDB,
    SLIP_ESC_END = 0xDC,
    SLIP_ESC_ESC = 0xDD,
};

/* Operations of flash mode. */
enum stub_op {
    ISP_DEBUG_INFO = 0xD1,
    ISP_NOP = 0xD2,
    ISP_FLASH_ERASE = 0xD3,
    ISP_FLASH_WRITE = 0xD4,
    ISP_REBOOT = 0xD5,
    ISP_UARTHS_BAUDRATE_SET = 0xD6,
    FLASHMODE_FLASH_INIT = 0xD7,
    /* Extensions of this stub, announced in its greeting reply (see struct stub_caps). */
    /* Every reply to these names what it answers: after the op and reason it repeats the
     * request's first two words (stub_names). A request whose payload cannot be read (bad
     * checksum or length) gets op and reason alone. */
    FLASH_DEFLATE_BEGIN = 0xD8, /* stub_deflate_begin; reply D8 E0 address size */
    FLASH_DEFLATE_DATA = 0xD9,  /* stub_deflate_data; reply D9 E0 sequence address once
                                   received and checked */
    FLASH_DEFLATE_END = 0xDA,   /* stub_deflate_end; reply DA E0 address size + SHA-256 of the
                                   read-back range */
    FLASH_HASH = 0xDE,          /* stub_flash_hash; reply DE E0 address length + one SHA-256
                                   per block */
    FLASH_READ = 0xDB,          /* stub_flash_read; one reply per piece of at most 64 KiB:
                                   DB E0 address length kind [SHA-256 data] (stub_read_piece) */
    FLASH_ERASE_REGION = 0xDC,  /* stub_erase_region; reply DC E0 address length once erased */
    LINE_CHECK = 0xDF,          /* stub_line_check; reply DF E0 rate index + stub_line_report +
                                   the data as received */
};

/* The reason byte of every reply; the host's response table uses the same values. */
enum stub_ret {
    ISP_RET_DEFAULT = 0x00, /* the operation ran but did not succeed (read-back) */
    ISP_RET_OK = 0xE0,
    ISP_RET_BAD_DATA_LEN = 0xE1,       /* frame or payload length wrong, or out of range */
    ISP_RET_BAD_DATA_CHECKSUM = 0xE2,  /* CRC-32 mismatch or a broken escape pair */
    ISP_RET_INVALID_COMMAND = 0xE3,    /* unknown op, or a value the stub cannot use */
    ISP_RET_BAD_INITIALIZATION = 0xE4, /* no flash answers, or flash used before init */
};

struct __attribute__((packed)) stub_request_header {
    uint16_t op;
    uint16_t reserved;
    uint32_t checksum; /* CRC-32 of the payload that follows */
};

/* ISP_FLASH_WRITE payload head; `length` data bytes follow. */
struct __attribute__((packed)) stub_flash_write {
    uint32_t address;
    uint32_t length;
};

/* ISP_UARTHS_BAUDRATE_SET payload: shaped as a write of one 4-byte value. */
struct __attribute__((packed)) stub_rate_set {
    uint32_t zero;
    uint32_t length; /* always 4 */
    uint32_t baudrate;
};

/* FLASHMODE_FLASH_INIT payload. */
struct __attribute__((packed)) stub_flash_init {
    uint32_t chip_type; /* 0: flash on SPI3, 1: flash on SPI0 */
    uint32_t reserved;
};

/* What follows the two bytes of the greeting reply: hosts that do not know this stub read
 * only the first two, hosts that do learn which extensions they may use. */
struct __attribute__((packed)) stub_caps {
    uint8_t magic[2]; /* 'Z', 'C' */
    uint8_t version;  /* STUB_CAPS_VERSION */
    uint8_t flags;    /* STUB_CAP_* */
};

enum {
    STUB_CAPS_VERSION = 2,      /* 2: extension replies name what they answer */
    STUB_CAP_DEFLATE = 0x01,    /* FLASH_DEFLATE_BEGIN, _DATA, _END */
    STUB_CAP_HASH = 0x02,       /* FLASH_HASH */
    STUB_CAP_READ_ERASE = 0x04, /* FLASH_READ, FLASH_ERASE_REGION */
    STUB_CAP_LINE_CHECK = 0x08, /* LINE_CHECK, and the way back after a rate change */
};

/* After a rate change the stub waits this long for a valid request at the new rate; when none
 * comes it goes back by itself to the last rate a valid request arrived at, where a host that
 * lost it looks for it again. Line checks do not count as that request, but each one that
 * arrives whole starts the wait again. */
#define STUB_RATE_FALLBACK_US 1000000u
/* A confirmed rate that stops working: after this many dropped frames in a row and no valid
 * request for STUB_RATE_FALLBACK_US, the stub goes back to 115,200 baud, where a host that
 * finds it nowhere else looks last. */
#define STUB_DAMAGED_RUN 3u

/* LINE_CHECK payload head; `length` bytes follow. A host proves a new rate with a train of
 * `count` of these sent back to back; each is answered with its data as it arrived. */
struct __attribute__((packed)) stub_line_check {
    uint32_t rate;  /* the rate being proved, as told in the rate change */
    uint32_t index; /* 0 .. count - 1 */
    uint32_t count;
    uint32_t length; /* at most STUB_MAX_LINE_CHECK */
};

/* What a LINE_CHECK reply carries after its names, before the data: the stub's account of the
 * line since the last rate change. */
struct __attribute__((packed)) stub_line_report {
    uint32_t framing_errors; /* frames dropped: broken escape, too long, too short, bad CRC */
    uint32_t overruns;       /* times the receive buffer filled and bytes may have been lost */
    uint8_t digest[32];      /* SHA-256 of this request's data as received */
};

/* FLASH_DEFLATE_BEGIN payload: a session that writes `size` bytes from `address`, sent as one
 * raw deflate stream cut into data packets. */
struct __attribute__((packed)) stub_deflate_begin {
    uint32_t address;
    uint32_t size;  /* bytes after decoding */
    uint32_t flags; /* STUB_DEFLATE_* */
};

enum {
    /* Hash what is read back from the flash after programming, and report the digest at the
     * end of the session. */
    STUB_DEFLATE_HASH = 0x01,
};

/* FLASH_DEFLATE_END payload: the session it ends. */
struct __attribute__((packed)) stub_deflate_end {
    uint32_t address;
    uint32_t size;
};

/* FLASH_DEFLATE_DATA payload head; `in_length` stream bytes follow. They decode to exactly
 * `out_length` bytes (at most one 64 KiB block), written right after the previous packet's. */
struct __attribute__((packed)) stub_deflate_data {
    uint32_t sequence; /* 0 for the first packet of a session */
    uint32_t address;  /* flash address of the block's first byte */
    uint32_t out_length;
    uint32_t in_length;
};

/* The words an extension reply repeats after its op and reason: the first two of the request
 * it answers. */
struct __attribute__((packed)) stub_names {
    uint32_t first;
    uint32_t second;
};

/* FLASH_HASH payload: SHA-256 of each `block` bytes of `length` bytes from `address` (the last
 * piece may be shorter), at most STUB_MAX_HASHES digests. */
struct __attribute__((packed)) stub_flash_hash {
    uint32_t address;
    uint32_t length;
    uint32_t block;
};

/* FLASH_READ payload: the range to read. The stub answers piece by piece, each piece the 64 KiB
 * block of the flash it lies in (the first and last may be shorter). */
struct __attribute__((packed)) stub_flash_read {
    uint32_t address;
    uint32_t length;
};

/* Head of each FLASH_READ reply after op and reason: the piece it carries. A piece of kind
 * STUB_PIECE_DATA is followed by its SHA-256 and its bytes; a piece of kind STUB_PIECE_ERASED
 * reads all 0xFF and nothing follows. */
struct __attribute__((packed)) stub_read_piece {
    uint32_t address;
    uint32_t length;
    uint8_t kind;
};

enum {
    STUB_PIECE_DATA = 0,
    STUB_PIECE_ERASED = 1,
};

/* FLASH_ERASE_REGION payload: both multiples of STUB_SECTOR_SIZE. */
struct __attribute__((packed)) stub_erase_region {
    uint32_t address;
    uint32_t length;
};

/* A failed session answers its next data or end request with the reason of the failure, the
 * request's names and this trailer. */
struct __attribute__((packed)) stub_failure {
    uint32_t address; /* first byte of the block that failed */
};

struct __attribute__((packed)) stub_reply {
    uint8_t op;
    uint8_t reason;
};

_Static_assert(sizeof(struct stub_request_header) == 8, "request header is 8 bytes");
_Static_assert(sizeof(struct stub_flash_write) == 8, "flash write head is 8 bytes");
_Static_assert(sizeof(struct stub_rate_set) == 12, "rate payload is 12 bytes");
_Static_assert(sizeof(struct stub_flash_init) == 8, "flash init payload is 8 bytes");
_Static_assert(sizeof(struct stub_reply) == 2, "reply is 2 bytes");
_Static_assert(sizeof(struct stub_caps) == 4, "capability trailer is 4 bytes");
_Static_assert(sizeof(struct stub_deflate_begin) == 12, "deflate begin payload is 12 bytes");
_Static_assert(sizeof(struct stub_deflate_data) == 16, "deflate data head is 16 bytes");
_Static_assert(sizeof(struct stub_deflate_end) == 8, "deflate end payload is 8 bytes");
_Static_assert(sizeof(struct stub_names) == 8, "reply names are 8 bytes");
_Static_assert(sizeof(struct stub_flash_hash) == 12, "hash payload is 12 bytes");
_Static_assert(sizeof(struct stub_failure) == 4, "failure trailer is 4 bytes");
_Static_assert(sizeof(struct stub_flash_read) == 8, "read payload is 8 bytes");
_Static_assert(sizeof(struct stub_read_piece) == 9, "read piece head is 9 bytes");
_Static_assert(sizeof(struct stub_erase_region) == 8, "erase region payload is 8 bytes");
_Static_assert(sizeof(struct stub_line_check) == 16, "line check head is 16 bytes");
_Static_assert(sizeof(struct stub_line_report) == 40, "line report is 40 bytes");

/* Flash geometry. */
enum {
    STUB_PAGE_SIZE = 256,
    STUB_SECTOR_SIZE = 4096,
    STUB_BLOCK_SIZE = 65536,
    STUB_MAX_WRITE = 65536, /* the data of one ISP_FLASH_WRITE */
    /* Stream bytes of one FLASH_DEFLATE_DATA: a block that does not compress grows by a few
     * bytes of block headers and the flush marker. */
    STUB_MAX_DEFLATE_IN = STUB_MAX_WRITE + 256,
    STUB_MAX_HASHES = 64, /* digests in one FLASH_HASH reply */
    STUB_MAX_LINE_CHECK = 4096, /* data bytes of one LINE_CHECK */
};

/* Largest request that fits the receive buffer: header, data head and one compressed block
 * (a plain 64 KiB frame is smaller). */
#define STUB_RX_CAPACITY \
    (sizeof(struct stub_request_header) + sizeof(struct stub_deflate_data) + STUB_MAX_DEFLATE_IN)

#endif
