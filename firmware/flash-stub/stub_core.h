/* The protocol core of the flash-mode stub: SLIP decoding, request checks and dispatch, and
 * the flash write procedure. It touches no hardware; it reaches the line and the flash only
 * through stub_io.h and stub_flash.h, so the same code runs on the K210, in QEMU and in host
 * tests. */
#ifndef STUB_CORE_H
#define STUB_CORE_H

#include <stdint.h>

/* Sets the line up and serves requests forever. */
void stub_main(void) __attribute__((noreturn));

/* Forgets every partial frame and the flash set-up, as at power-on. */
void stub_reset(void);

/* Takes one received byte; a byte that completes a frame runs the request and sends its
 * reply before returning. */
void stub_feed(uint8_t byte);

/* Called while no received byte waits: after a rate change that no valid request has
 * confirmed within STUB_RATE_FALLBACK_US, switches the line back to the last confirmed rate;
 * at a confirmed rate that brought only STUB_DAMAGED_RUN or more dropped frames and no valid
 * request for as long, back to 115,200 baud. */
void stub_idle(void);

/* Writes `length` bytes at flash `address`: erases what the range covers (64 KiB blocks that
 * it covers whole, 4 KiB sectors otherwise, keeping the bytes of a partly covered sector that
 * lie outside the range), programs page by page and reads everything back. Returns 1 when the
 * flash holds the data, 0 on a read-back mismatch, -1 when the flash stopped answering. */
int stub_write_flash(uint32_t address, const uint8_t* data, uint32_t length);

/* Sends one reply frame: op, reason, then `length` further bytes. */
void stub_reply_data(uint8_t op, uint8_t reason, const uint8_t* data, uint32_t length);
/* The same reply with its data in two parts, sent one after the other. */
void stub_reply_parts(uint8_t op, uint8_t reason, const uint8_t* first, uint32_t first_length,
                      const uint8_t* second, uint32_t second_length);

/* stub_reply_parts, calling `work` instead of waiting whenever it finds the transmit FIFO full;
 * a call that returns 0 has nothing more to do for now, and the sender waits for room as usual.
 * Each call must end within the time the FIFO takes to drain, or the line idles. */
void stub_reply_parts_working(uint8_t op, uint8_t reason, const uint8_t* first,
                              uint32_t first_length, const uint8_t* second, uint32_t second_length,
                              int (*work)(void));

/* Sends a text the host shows to its user, as an ISP_DEBUG_INFO reply. */
void stub_send_text(uint8_t reason, const char* text);

#endif
