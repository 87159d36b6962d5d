/* UARTHS, the line the boot ROM's ISP mode ran on. */
#include "k210_hw.h"
#include "stub_io.h"

#define ISP_START_BAUD 115200u
/* Received bytes wait here until the core asks for them. The FIFO holds only 8, and the host
 * sends the next 64 KiB request while the stub is still erasing and programming for the
 * previous one: everything that arrives meanwhile must fit. A power of two. */
#define RX_RING_SIZE (128u * 1024u)

static uint32_t current_baud;
static struct {
    uint8_t bytes[RX_RING_SIZE];
    uint32_t head; /* next byte to hand out */
    uint32_t tail; /* next free slot; head == tail when empty */
} ring;

static uint32_t uarths_read(uint32_t offset) {
    return k210_read(K210_UARTHS_BASE, offset);
}

static void uarths_write(uint32_t offset, uint32_t value) {
    k210_write(K210_UARTHS_BASE, offset, value);
}

/* Returns 0 and sets the divisor, or -1 for a rate the line cannot make or receive. */
static int apply_rate(uint32_t baud) {
    const int32_t div = k210_uarths_divisor(k210_aclk_hz(), baud);
    if (div < 0) return -1;
    uarths_write(UARTHS_DIV, (uint32_t)div);
    current_baud = baud;
    return 0;
}

void stub_io_init(void) {
    k210_trap_install();
    k210_clock_init();
    ring.head = ring.tail = 0;
    uarths_write(UARTHS_IE, 0);
    /* Transmit watermark at one entry, so ip.txwm means "FIFO empty"; one stop bit. */
    uarths_write(UARTHS_TXCTRL, 1u | (1u << 16));
    uarths_write(UARTHS_RXCTRL, 1u);
    /* The boot ROM may have left the line at a raised rate; the host greets at 115,200. The
     * ROM's current rate is unknown, so the wait for its last character assumes the
     * slowest. */
    current_baud = ISP_START_BAUD;
    stub_io_flush();
    apply_rate(ISP_START_BAUD);
}

void stub_io_poll(void) {
    /* When the ring is full, bytes stay in the FIFO until the core has taken some. */
    while (ring.tail - ring.head < RX_RING_SIZE) {
        const uint32_t value = uarths_read(UARTHS_RXDATA);
        if (value & UARTHS_FIFO_FLAG) return;
        ring.bytes[ring.tail % RX_RING_SIZE] = (uint8_t)value;
        ++ring.tail;
    }
}

uint8_t stub_io_get_byte(void) {
    while (ring.head == ring.tail) stub_io_poll();
    const uint8_t byte = ring.bytes[ring.head % RX_RING_SIZE];
    ++ring.head;
    return byte;
}

void stub_io_put_byte(uint8_t byte) {
    while (uarths_read(UARTHS_TXDATA) & UARTHS_FIFO_FLAG) stub_io_poll();
    uarths_write(UARTHS_TXDATA, byte);
}

void stub_io_flush(void) {
    while (!(uarths_read(UARTHS_IP) & UARTHS_IP_TXWM)) stub_io_poll();
    /* An empty FIFO does not mean an idle line: the last character may still be shifting
     * out, and the UART has no flag for that. Ten bit times cover it, plus a margin. */
    k210_delay_us(10u * 1000000u / current_baud + 2u);
}

int stub_io_set_rate(uint32_t baudrate) {
    stub_io_flush();
    return apply_rate(baudrate);
}
