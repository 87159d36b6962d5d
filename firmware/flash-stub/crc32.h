#ifndef STUB_CRC32_H
#define STUB_CRC32_H

#include <stddef.h>
#include <stdint.h>

/* CRC-32 (ISO-HDLC, as in zlib) of `length` bytes. */
uint32_t stub_crc32(const uint8_t* data, size_t length);

#endif
