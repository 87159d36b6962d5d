/* The stub's own extensions of the flash-mode protocol: compressed, pipelined writes with a
 * digest of what the flash holds afterwards, and digests of flash ranges. The core decodes
 * and checks the request header, then hands the payload here. */
#ifndef STUB_EXT_H
#define STUB_EXT_H

#include <stdint.h>

struct sha256_state;

/* Drops any open write session. */
void stub_ext_reset(void);
/* FLASH_DEFLATE_BEGIN: opens a session (closing any earlier one) and answers. */
void stub_ext_deflate_begin(const uint8_t* payload, uint32_t length);
/* FLASH_DEFLATE_DATA: answers as soon as the packet is checked, then decodes and programs it;
 * a failure is answered at the next data or end request. */
void stub_ext_deflate_data(const uint8_t* payload, uint32_t length);
/* FLASH_DEFLATE_END: answers with the session's outcome and closes it, when the payload names
 * the open session. */
void stub_ext_deflate_end(const uint8_t* payload, uint32_t length);
/* FLASH_HASH: answers with one digest per block of the range. */
void stub_ext_hash(const uint8_t* payload, uint32_t length);

/* FLASH_READ: answers with every piece of the range, each with its digest or as erased. */
void stub_ext_read(const uint8_t* payload, uint32_t length);
/* Drops what reads found out about blocks past their ranges; called before every request that
 * is not a read, since it may change the flash. */
void stub_ext_forget_read_ahead(void);
/* FLASH_ERASE_REGION: erases the range and answers once it is done. */
void stub_ext_erase_region(const uint8_t* payload, uint32_t length);

/* What the core shares with the extensions. */
uint32_t stub_read_le32(const uint8_t* p);
int stub_flash_ready(void);
uint32_t stub_flash_size(void);
/* Whether all `length` bytes are 0xFF, as erased flash reads. */
int stub_all_erased(const uint8_t* data, uint32_t length);
/* stub_write_flash, adding every byte read back from the flash to `readback` (when given). */
int stub_write_flash_hashed(uint32_t address, const uint8_t* data, uint32_t length,
                            struct sha256_state* readback);

#endif
