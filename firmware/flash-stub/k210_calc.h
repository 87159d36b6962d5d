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

/* Smallest UARTHS divisor at which reception works: the receiver samples each bit 16 times
 * and votes, so a bit must last at least 16 clocks (div + 1 >= 16). */
#define K210_UARTHS_DIV_MIN 15u

/* UARTHS divisor for `baud` (baud = ACLK / (div + 1), rounded to the nearest), or -1 when the
 * 16-bit divisor cannot make the rate or the divisor would fall below K210_UARTHS_DIV_MIN. */
static inline int32_t k210_uarths_divisor(uint32_t aclk_hz, uint32_t baud) {
    if (baud == 0) return -1;
    const uint64_t rounded = ((uint64_t)aclk_hz + baud / 2u) / baud;
    if (rounded < K210_UARTHS_DIV_MIN + 1u || rounded - 1u > 0xFFFFu) return -1;
    return (int32_t)(rounded - 1u);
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
