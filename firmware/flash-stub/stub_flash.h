/* The SPI NOR flash seam. Each back end (K210, QEMU, host tests) provides these. Addresses are
 * byte offsets in the flash; erase addresses are aligned to the erase size. Every operation that
 * waits for the controller or the flash returns 0 when done and -1 when the wait ran past its
 * bound (a flash that never finishes must cost an error reply, never silence). */
#ifndef STUB_FLASH_H
#define STUB_FLASH_H

#include <stdint.h>

/* Sets up the controller for chip type 0 or 1 and resets the flash; returns 0, or -1 when the
 * type is not supported. Does not tell whether a flash is present: read the id for that. */
int stub_flash_init(uint32_t chip_type);
/* Reads the three JEDEC id bytes (maker, type, capacity). */
int stub_flash_read_id(uint8_t id[3]);
/* Reads the flash's quad-enable bit (status register 2, bit 1): 1 set, 0 clear, -1 when the
 * read failed. A set bit turns /WP and /HOLD into data pins; one-bit transfers work either
 * way only if the board holds those pins high, so the host is told. */
int stub_flash_quad_enabled(void);
/* Erases the 4 KiB sector at `address` and waits until it is done. */
int stub_flash_erase_4k(uint32_t address);
/* Erases the 64 KiB block at `address` and waits until it is done. */
int stub_flash_erase_64k(uint32_t address);
/* Erases the whole chip and waits until it is done. */
int stub_flash_erase_chip(void);
/* Programs `length` bytes (1 to 256, all inside one 256-byte page) and waits until done. */
int stub_flash_program_page(uint32_t address, const uint8_t* data, uint32_t length);
/* Starts erasing the 64 KiB block at `address` and returns without waiting for it; -1 when the
 * command could not be sent. Until stub_flash_wait() has returned, the flash is not to be used. */
int stub_flash_erase_64k_start(uint32_t address);
/* Starts programming a page as stub_flash_program_page() does, without waiting for it. */
int stub_flash_program_page_start(uint32_t address, const uint8_t* data, uint32_t length);
/* Waits until the program or erase started last is done; -1 when it is still busy past that
 * operation's worst case, counted from its start. */
int stub_flash_wait(void);
/* Reads `length` bytes starting at `address`. */
int stub_flash_read(uint32_t address, uint8_t* data, uint32_t length);

#endif
