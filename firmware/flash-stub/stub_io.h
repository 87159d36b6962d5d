/* The serial line seam. Each back end (K210, QEMU, host tests) provides these. */
#ifndef STUB_IO_H
#define STUB_IO_H

#include <stdint.h>

/* Sets the line up at 115,200 baud, 8 data bits, no parity, one stop bit. */
void stub_io_init(void);
/* Waits for the next received byte and returns it. */
uint8_t stub_io_get_byte(void);
/* Queues one byte for sending; waits while the transmit FIFO is full. */
void stub_io_put_byte(uint8_t byte);
/* 1 while the transmit FIFO has no room for another byte, 0 once it has. */
int stub_io_tx_full(void);
/* 1 once the transmit FIFO has run empty: the line goes idle after the character being sent. */
int stub_io_tx_empty(void);
/* Returns once every queued byte has left the line. */
void stub_io_flush(void);
/* Moves whatever the receive FIFO holds into the back end's own receive buffer, where
 * stub_io_get_byte finds it first. The FIFO is only a few bytes deep and the host may already
 * be sending the next request while the stub computes or waits for the flash: a back end
 * either drains it from its receive interrupt (K210) or has a line that holds the sender back
 * (QEMU); this is the same drain for a caller that wants it now. */
void stub_io_poll(void);
/* Switches the line to `baudrate` at once; returns 0, or -1 for a rate the line cannot make. */
int stub_io_set_rate(uint32_t baudrate);
/* Microseconds on a free-running counter; only differences count (it wraps). */
uint32_t stub_io_micros(void);
/* 1 when a received byte waits, so that stub_io_get_byte returns at once; 0 otherwise. */
int stub_io_rx_ready(void);
/* Times since start that received bytes may have been lost because the back end's receive
 * buffer was full. */
uint32_t stub_io_overruns(void);

#endif
