/* UARTHS, the line the boot ROM's ISP mode ran on. */
#include "k210_hw.h"
#include "stub_io.h"

#define ISP_START_BAUD 115200u

static uint32_t current_baud;

static volatile uint32_t* uarths(uint32_t offset) {
    return k210_reg(K210_UARTHS_BASE, offset);
}

/* Returns 0 and sets the divisor, or -1 for a rate the divisor cannot make. */
static int apply_rate(uint32_t baud) {
    const int32_t div = k210_uarths_divisor(k210_aclk_hz(), baud);
    if (div < 0) return -1;
    *uarths(UARTHS_DIV) = (uint32_t)div;
    current_baud = baud;
    return 0;
}

void stub_io_init(void) {
    *uarths(UARTHS_IE) = 0;
    /* Transmit watermark at one entry, so ip.txwm means "FIFO empty"; one stop bit. */
    *uarths(UARTHS_TXCTRL) = 1u | (1u << 16);
    *uarths(UARTHS_RXCTRL) = 1u;
    /* The boot ROM may have left the line at a raised rate; the host greets at 115,200. The
     * ROM's current rate is unknown, so the wait for its last character assumes the
     * slowest. */
    current_baud = ISP_START_BAUD;
    stub_io_flush();
    apply_rate(ISP_START_BAUD);
}

uint8_t stub_io_get_byte(void) {
    for (;;) {
        const uint32_t value = *uarths(UARTHS_RXDATA);
        if (!(value & UARTHS_FIFO_FLAG)) return (uint8_t)value;
    }
}

/* Nothing is buffered beyond the FIFO yet. */
void stub_io_poll(void) {}

void stub_io_put_byte(uint8_t byte) {
    while (*uarths(UARTHS_TXDATA) & UARTHS_FIFO_FLAG) {
    }
    *uarths(UARTHS_TXDATA) = byte;
}

void stub_io_flush(void) {
    while (!(*uarths(UARTHS_IP) & UARTHS_IP_TXWM)) {
    }
    /* An empty FIFO does not mean an idle line: the last character may still be shifting
     * out, and the UART has no flag for that. Ten bit times cover it, plus a margin. */
    k210_delay_us(10u * 1000000u / current_baud + 2u);
}

int stub_io_set_rate(uint32_t baudrate) {
    stub_io_flush();
    return apply_rate(baudrate);
}
