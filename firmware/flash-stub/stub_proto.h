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

struct __attribute__((packed)) stub_reply {
    uint8_t op;
    uint8_t reason;
};

_Static_assert(sizeof(struct stub_request_header) == 8, "request header is 8 bytes");
_Static_assert(sizeof(struct stub_flash_write) == 8, "flash write head is 8 bytes");
_Static_assert(sizeof(struct stub_rate_set) == 12, "rate payload is 12 bytes");
_Static_assert(sizeof(struct stub_flash_init) == 8, "flash init payload is 8 bytes");
_Static_assert(sizeof(struct stub_reply) == 2, "reply is 2 bytes");

/* Flash geometry. */
enum {
    STUB_PAGE_SIZE = 256,
    STUB_SECTOR_SIZE = 4096,
    STUB_BLOCK_SIZE = 65536,
    STUB_MAX_WRITE = 65536, /* the data of one ISP_FLASH_WRITE */
};

/* Largest request that fits the receive buffer: header, write head and one 64 KiB frame. */
#define STUB_RX_CAPACITY \
    (sizeof(struct stub_request_header) + sizeof(struct stub_flash_write) + STUB_MAX_WRITE)

#endif
