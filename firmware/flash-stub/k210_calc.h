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

/* ACLK for a clk_sel0 value: PLL0 / (2 << aclk_divider_sel) when aclk_sel (bit 0) is set,
 * else the 26 MHz input. */
static inline uint32_t k210_aclk_hz_from(uint32_t clk_sel0, uint32_t pll0_hz) {
    if (!(clk_sel0 & 1u)) return K210_IN0_HZ;
    return pll0_hz / (2u << ((clk_sel0 >> 1) & 3u));
}

/* Whether a 16x-oversampling receiver whose bit lasts s_num / s_den cycles reads characters
 * whose bits last l_num / l_den cycles. The receiver finds the start edge up to one sample
 * late, then takes each bit as the majority of its samples 7, 8 and 9 (of 0-15); the byte is
 * complete after the eighth data bit (bit 8, counting the start bit as 0), where the drift
 * between the two clocks has grown largest. Two of the three samples must fall inside that
 * bit: sample 8 not before its start when the receiver runs fast, samples 7 and 8 (plus the
 * late start) not past its end when it runs slow. */
static inline int k210_uart_samples_ok(uint64_t s_num, uint64_t s_den, uint64_t l_num,
                                       uint64_t l_den) {
    const uint64_t s = s_num * l_den * 16u, l = l_num * s_den * 16u;
    const uint64_t bit = 8u;
    if (s <= l) return bit * (l - s) <= s / 2u;
    return bit * (s - l) + 9u * s / 16u <= l;
}

/* UARTHS divisor for `baud` (baud = ACLK / (div + 1), rounded to the nearest), or -1 when the
 * 16-bit divisor cannot make the rate or one side of the line could not read the other. The
 * UART counts a received bit as `div` cycles of ACLK but sends each bit for `div + 1`, so both
 * are checked against the line's bit time ACLK / baud: the chip's receiver (bit `div`) against
 * the host's characters, and a 16x receiver on the host against the chip's (bit `div + 1`). At
 * small divisors the one-cycle difference is a large part of a bit: at 26 MHz 1,500,000 baud
 * (divisor 16) is refused, while at 390 MHz 3,000,000 (divisor 129) is fine. */
static inline int32_t k210_uarths_divisor(uint32_t aclk_hz, uint32_t baud) {
    if (baud == 0) return -1;
    const uint64_t rounded = ((uint64_t)aclk_hz + baud / 2u) / baud;
    if (rounded < 2u || rounded - 1u > 0xFFFFu) return -1;
    const uint64_t div = rounded - 1u;
    /* The chip receives: its bit `div` samples the host's bit aclk / baud. */
    if (!k210_uart_samples_ok(div, 1u, aclk_hz, baud)) return -1;
    /* The host receives: its bit aclk / baud samples the chip's bit div + 1. */
    if (!k210_uart_samples_ok(aclk_hz, baud, div + 1u, 1u)) return -1;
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
