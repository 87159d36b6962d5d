/* UARTHS, the line the boot ROM's ISP mode ran on. Received bytes go from the receive FIFO
 * to a ring in the receive interrupt: the FIFO holds only 8 bytes, 53 us at 1,500,000 baud,
 * while inflating and hashing a block or waiting for the flash takes milliseconds. */
#include "k210_hw.h"
#include "stub_core.h"
#include "stub_io.h"
#include "stub_proto.h"

#define ISP_START_BAUD 115200u
/* Received bytes wait here until the core asks for them. The host sends the next request
 * (at most one compressed 64 KiB block) while the stub still works on the previous one:
 * everything that arrives meanwhile must fit. A power of two. */
#define RX_RING_SIZE (128u * 1024u)

static uint32_t current_baud;
/* Times the ring filled up. The UART flags no overrun of its own: with the ring full and the
 * interrupt masked, the FIFO's ninth byte is lost without a trace. */
static uint32_t ring_overruns;
/* The interrupt handler fills the ring and the core empties it: `tail` is written only by the
 * filler, `head` only by the emptier. */
static struct {
    uint8_t bytes[RX_RING_SIZE];
    volatile uint32_t head; /* next byte to hand out */
    volatile uint32_t tail; /* next free slot; head == tail when empty */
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

void k210_uart_drain(void) {
    while (ring.tail - ring.head < RX_RING_SIZE) {
        const uint32_t value = uarths_read(UARTHS_RXDATA);
        if (value & UARTHS_FIFO_FLAG) return;
        ring.bytes[ring.tail % RX_RING_SIZE] = (uint8_t)value;
        ring.tail = ring.tail + 1u;
    }
    /* The ring is full: the receive interrupt would stay pending and starve the core that
     * empties it. It is masked until the core has taken a byte. */
    ++ring_overruns;
    uarths_write(UARTHS_IE, 0);
}

void k210_interrupt(void) {
    const uint32_t plic = K210_PLIC_BASE;
    for (;;) {
        const uint32_t source = k210_read(plic, PLIC_CLAIM_HART0);
        if (source == 0) return;
        if (source == PLIC_SOURCE_UARTHS) k210_uart_drain();
        k210_write(plic, PLIC_CLAIM_HART0, source);
    }
}

/* UARTHS's receive watermark through the PLIC to this hart, and nothing else. The boot ROM
 * may leave the PLIC as it used it: a source it enabled whose level request nobody silences
 * would keep k210_interrupt claiming and completing it for ever, and a claim it left open on
 * UARTHS would hold back every receive interrupt. So, as the SDK's plic_init: every enable
 * word and priority of hart 0 cleared, threshold 0, pending claims drained; then UARTHS
 * enabled, and completed once, which releases a claim left open and is ignored otherwise. */
static void receive_interrupt_init(void) {
    const uint32_t plic = K210_PLIC_BASE;
    uarths_write(UARTHS_RXCTRL, UARTHS_RXCTRL_RXEN | 0u << UARTHS_RXCNT_SHIFT);
    for (uint32_t word = 0; word < PLIC_ENABLE_WORDS; ++word)
        k210_write(plic, PLIC_ENABLE_HART0(32u * word), 0);
    for (uint32_t source = 1; source <= PLIC_SOURCES; ++source)
        k210_write(plic, PLIC_PRIORITY(source), 0);
    k210_write(plic, PLIC_THRESHOLD_HART0, 0);
    for (uint32_t n = 0; n < PLIC_SOURCES; ++n) {
        const uint32_t source = k210_read(plic, PLIC_CLAIM_HART0);
        if (source == 0) break;
        k210_write(plic, PLIC_CLAIM_HART0, source);
    }
    k210_write(plic, PLIC_PRIORITY(PLIC_SOURCE_UARTHS), 1);
    k210_write(plic, PLIC_ENABLE_HART0(PLIC_SOURCE_UARTHS), 1u << (PLIC_SOURCE_UARTHS % 32u));
    k210_write(plic, PLIC_CLAIM_HART0, PLIC_SOURCE_UARTHS);
    uarths_write(UARTHS_IE, UARTHS_IE_RXWM);
    k210_external_interrupt_enable();
    k210_interrupts_on();
}

void stub_io_init(void) {
    k210_trap_install();
    ring.head = ring.tail = 0;
    uarths_write(UARTHS_IE, 0);
    /* Transmit watermark at one entry, so ip.txwm means "FIFO empty"; one stop bit. */
    uarths_write(UARTHS_TXCTRL, 1u | (1u << 16));
    uarths_write(UARTHS_RXCTRL, UARTHS_RXCTRL_RXEN);
    /* The boot ROM's last reply must leave at the ROM's rate and clock before either changes.
     * Its rate is unknown, so the wait for its last character assumes the slowest. */
    current_baud = ISP_START_BAUD;
    k210_clock_read();
    stub_io_flush();
    const int locked = k210_clock_init() == 0;
    /* The host greets at 115,200; the divisor follows the clock just set. */
    apply_rate(ISP_START_BAUD);
    receive_interrupt_init();
    if (!locked)
        stub_send_text(ISP_RET_DEFAULT,
                       "Flash stub: the PLL did not lock; running on the 26 MHz input, where "
                       "921,600 baud and faster are refused and the flash runs slowly.");
}

void stub_io_poll(void) {
    k210_interrupts_off();
    k210_uart_drain();
    k210_interrupts_on();
}

uint8_t stub_io_get_byte(void) {
    while (ring.head == ring.tail) stub_io_poll();
    const uint8_t byte = ring.bytes[ring.head % RX_RING_SIZE];
    ring.head = ring.head + 1u;
    /* Room again: the receive interrupt may have been masked by a full ring. */
    if (ring.tail - ring.head == RX_RING_SIZE - 1u) uarths_write(UARTHS_IE, UARTHS_IE_RXWM);
    return byte;
}

void stub_io_put_byte(uint8_t byte) {
    while (uarths_read(UARTHS_TXDATA) & UARTHS_FIFO_FLAG) {
    }
    uarths_write(UARTHS_TXDATA, byte);
}

int stub_io_tx_full(void) {
    return (uarths_read(UARTHS_TXDATA) & UARTHS_FIFO_FLAG) != 0;
}

int stub_io_tx_empty(void) {
    return (uarths_read(UARTHS_IP) & UARTHS_IP_TXWM) != 0;
}

void stub_io_flush(void) {
    while (!(uarths_read(UARTHS_IP) & UARTHS_IP_TXWM)) {
    }
    /* An empty FIFO does not mean an idle line: the last character may still be shifting
     * out, and the UART has no flag for that. Ten bit times cover it, plus a margin. */
    k210_delay_us(10u * 1000000u / current_baud + 2u);
}

int stub_io_set_rate(uint32_t baudrate) {
    stub_io_flush();
    return apply_rate(baudrate);
}

uint32_t stub_io_micros(void) {
    /* Before the clock is known nothing is timed: the core asks only to note a start. */
    const uint64_t per_us = k210_us_to_cycles(1);
    return per_us ? (uint32_t)(k210_cycles() / per_us) : 0u;
}

int stub_io_rx_ready(void) {
    if (ring.head != ring.tail) return 1;
    stub_io_poll();
    return ring.head != ring.tail;
}

uint32_t stub_io_overruns(void) {
    return ring_overruns;
}
