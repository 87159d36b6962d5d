/* Clock and divisor arithmetic of the K210 back end, kept free of register access so that it
 * is checked on the host. */
#ifndef K210_CALC_H
#define K210_CALC_H

#include <stdint.h>

#define K210_IN0_HZ 26000000u

/* PLL0 output for a pll0 register value: 26 MHz x (clkf + 1) / ((clkr + 1)(clkod + 1)), or
 * the 26 MHz input itself when the bypass bit (23) is set. */
static inline uint32_t k210_pll0_hz_from(uint32_t pll0) {
    if (pll0 & (1u << 23)) return K210_IN0_HZ;
    const uint32_t clkr = pll0 & 0xFu;
    const uint32_t clkf = (pll0 >> 4) & 0x3Fu;
    const uint32_t clkod = (pll0 >> 10) & 0xFu;
    return (uint32_t)((uint64_t)K210_IN0_HZ * (clkf + 1u) / ((clkr + 1u) * (clkod + 1u)));
}

/* Whether PLL0 can lock with these settings: the reference after the input divider
 * (26 MHz / (clkr + 1)) at least 13.67 MHz, the VCO (reference x (clkf + 1)) from 350 MHz to
 * 1.75 GHz, and the bandwidth adjust equal to clkf. A constant expression for constant
 * arguments, so that fixed settings are checked when the stub is built. */
#define K210_PLL_SETTINGS_OK(clkr, clkf, clkod, bwadj)                            \
    ((clkr) <= 0xFu && (clkf) <= 0x3Fu && (clkod) <= 0xFu && (bwadj) == (clkf) && \
     (uint64_t)K210_IN0_HZ * 100u / ((clkr) + 1u) >= 1367000000u &&               \
     (uint64_t)K210_IN0_HZ * ((clkf) + 1u) / ((clkr) + 1u) >= 350000000u &&       \
     (uint64_t)K210_IN0_HZ * ((clkf) + 1u) / ((clkr) + 1u) <= 1750000000u)

static inline int k210_pll_settings_ok(uint32_t clkr, uint32_t clkf, uint32_t clkod,
                                       uint32_t bwadj) {
    return K210_PLL_SETTINGS_OK(clkr, clkf, clkod, bwadj);
}

/* ACLK for a clk_sel0 value: PLL0 / (2 << aclk_divider_sel) when aclk_sel (bit 0) is set,
 * else the 26 MHz input. */
static inline uint32_t k210_aclk_hz_from(uint32_t clk_sel0, uint32_t pll0_hz) {
    if (!(clk_sel0 & 1u)) return K210_IN0_HZ;
    return pll0_hz / (2u << ((clk_sel0 >> 1) & 3u));
}

/* How far the host's clock may be from its nominal rate, in thousandths: a divisor must work
 * with the host's bits up to 2 % longer or shorter than the rate asks. At 390 MHz every
 * standard rate has more margin than that; only the small divisors of the 26 MHz input
 * clock lose rates to it. */
#define K210_HOST_CLOCK_MARGIN 20u

/* Whether a 16x-oversampling receiver on the host, whose bit lasts s_num / s_den cycles, reads
 * characters whose bits last l_num / l_den cycles. How the host's adapter samples is not known;
 * this assumes the common design: the start edge found up to one sample late, then each bit
 * the majority of its samples 7, 8 and 9 (of 0-15). The eighth data bit (bit 8, counting the
 * start bit as 0) is where the drift between the two clocks has grown largest. Two of the three
 * samples must fall inside that bit: sample 8 not before its start when the receiver runs fast,
 * samples 7 and 8 (plus the late start) not past its end when it runs slow. */
static inline int k210_uart_samples_ok(uint64_t s_num, uint64_t s_den, uint64_t l_num,
                                       uint64_t l_den) {
    const uint64_t s = s_num * l_den * 16u, l = l_num * s_den * 16u;
    const uint64_t bit = 8u;
    if (s <= l) return bit * (l - s) <= s / 2u;
    return bit * (s - l) + 9u * s / 16u <= l;
}

/* Cycles from the start edge to sample pulse `pulse` (1-16) of bit `bit` (0 = start bit) in
 * UARTHS's receiver, not counting the time it takes to see the start: sixteen pulses per bit
 * from a prescaler loaded with div >> 4, of which the last div % 16 of each bit wait one cycle
 * more, so that a bit lasts `div` cycles. */
static inline uint64_t k210_uart_rx_pulse(uint32_t div, uint32_t bit, uint32_t pulse) {
    const uint32_t rem = div % 16u;
    return (uint64_t)bit * div + (uint64_t)pulse * (div >> 4) +
           (pulse + rem > 17u ? pulse + rem - 17u : 0u);
}

/* Whether UARTHS, with divisor `div` on a clock of `aclk_hz`, reads back-to-back characters of
 * a host whose bits last 1 / baud up to K210_HOST_CLOCK_MARGIN longer or shorter. The receiver
 * takes its start on the fourth cycle that sees the line low (3 to 4 cycles after the edge),
 * and its first pulse may wait one cycle more; each bit is the majority of pulses 6, 7 and 8,
 * so the middle one must fall inside the eighth data bit whichever way the host's clock is
 * off; and the byte is taken at pulse 9 of the stop bit, after which the receiver looks for
 * the next start: that must be before the next character's start edge, or the delay adds up
 * from character to character. */
static inline int k210_uart_rx_ok(uint32_t aclk_hz, uint32_t baud, uint32_t div) {
    const uint64_t slow = 1000u + K210_HOST_CLOCK_MARGIN, fast = 1000u - K210_HOST_CLOCK_MARGIN;
    const uint64_t scale = (uint64_t)baud * 1000u;
    const uint64_t vote = k210_uart_rx_pulse(div, 8, 7);
    const uint64_t taken = k210_uart_rx_pulse(div, 9, 9);
    /* Bit 8 of the host's character starts 8 line bits after its edge and ends after 9. */
    if ((vote + 3u) * scale < 8u * (uint64_t)aclk_hz * slow) return 0;
    if ((vote + 5u) * scale >= 9u * (uint64_t)aclk_hz * fast) return 0;
    return (taken + 6u) * scale <= 10u * (uint64_t)aclk_hz * fast;
}

/* UARTHS divisor for `baud` (baud = ACLK / (div + 1), rounded to the nearest), or -1 when the
 * 16-bit divisor cannot make the rate or one side of the line could not read the other. The
 * UART counts a received bit as `div` cycles of ACLK but sends each bit for `div + 1`, so both
 * are checked against the line's bit time ACLK / baud, with the host's clock up to
 * K210_HOST_CLOCK_MARGIN off either way: the chip's receiver against the host's characters, and
 * a 16x receiver on the host against the chip's (bit `div + 1`). At small divisors the
 * one-cycle difference and the receiver's sample pulses (up to div % 16 cycles early) are a
 * large part of a bit: at 26 MHz 1,000,000 baud (divisor 25) is refused, while at 390 MHz
 * 3,000,000 (divisor 129) is fine. */
static inline int32_t k210_uarths_divisor(uint32_t aclk_hz, uint32_t baud) {
    if (baud == 0) return -1;
    const uint64_t rounded = ((uint64_t)aclk_hz + baud / 2u) / baud;
    if (rounded < 2u || rounded - 1u > 0xFFFFu) return -1;
    const uint32_t div = (uint32_t)(rounded - 1u);
    /* The chip receives. */
    if (!k210_uart_rx_ok(aclk_hz, baud, div)) return -1;
    /* The host receives: its bit, 1 / baud give or take the margin, samples the chip's bit
     * div + 1. */
    const uint64_t scale = (uint64_t)baud * 1000u;
    if (!k210_uart_samples_ok((uint64_t)aclk_hz * (1000u + K210_HOST_CLOCK_MARGIN), scale, div + 1u,
                              1u) ||
        !k210_uart_samples_ok((uint64_t)aclk_hz * (1000u - K210_HOST_CLOCK_MARGIN), scale, div + 1u,
                              1u))
        return -1;
    return (int32_t)div;
}

/* Divider field for clk_th1 that brings `source_hz` to at most `max_hz`:
 * ssi_clk = source / ((th + 1) * 2). */
static inline uint32_t k210_ssi_threshold(uint32_t source_hz, uint32_t max_hz) {
    uint32_t th = (uint32_t)(((uint64_t)source_hz + 2u * max_hz - 1u) / (2u * max_hz));
    th = th > 0 ? th - 1u : 0u;
    return th > 0xFFu ? 0xFFu : th;
}

/* SSI baudr for at most `max_sclk_hz`: SCLK = ssi_clk / baudr, even and at least 2. */
static inline uint32_t k210_ssi_baudr(uint32_t ssi_hz, uint32_t max_sclk_hz) {
    uint32_t baudr = (uint32_t)(((uint64_t)ssi_hz + max_sclk_hz - 1u) / max_sclk_hz);
    baudr += baudr & 1u;
    if (baudr < 2u) baudr = 2u;
    return baudr > 0xFFFEu ? 0xFFFEu : baudr;
}

#endif
