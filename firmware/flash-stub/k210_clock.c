/* The CPU clock: PLL0 and ACLK set at start, delays on the cycle counter. */
#include "k210_hw.h"

static uint32_t cycles_per_us;

static uint32_t sysctl_read(uint32_t offset) {
    return k210_read(K210_SYSCTL_BASE, offset);
}

static void sysctl_write(uint32_t offset, uint32_t value) {
    k210_write(K210_SYSCTL_BASE, offset, value);
}

uint32_t k210_pll0_hz(void) {
    return k210_pll0_hz_from(sysctl_read(SYSCTL_PLL0));
}

uint32_t k210_aclk_hz(void) {
    return k210_aclk_hz_from(sysctl_read(SYSCTL_CLK_SEL0), k210_pll0_hz());
}

void k210_clock_read(void) {
    cycles_per_us = k210_aclk_hz() / 1000000u;
    if (cycles_per_us == 0) cycles_per_us = 1;
}

/* Busy-waits without touching the serial line (used while the clock itself changes). */
static void spin_us(uint32_t us) {
    const uint64_t start = k210_cycles();
    const uint64_t wait = (uint64_t)cycles_per_us * us;
    while (k210_cycles() - start < wait) {
    }
}

/* The SDK's sequence: the CPU leaves PLL0 for the 26 MHz input while PLL0 is powered down,
 * reset, given its dividers, powered up and released; once both lock bits are set the slip
 * flag is cleared, the output enabled and the CPU put back on PLL0. */
int k210_clock_init(void) {
    uint32_t sel0 = sysctl_read(SYSCTL_CLK_SEL0);
    sel0 &= ~CLK_SEL0_ACLK_FROM_PLL0;
    sysctl_write(SYSCTL_CLK_SEL0, sel0);
    k210_clock_read();

    uint32_t pll = sysctl_read(SYSCTL_PLL0);
    pll &= ~(PLL_POWERED | PLL_OUT_EN | PLL_BYPASS);
    sysctl_write(SYSCTL_PLL0, pll);
    pll |= PLL_RESET;
    sysctl_write(SYSCTL_PLL0, pll);
    pll = (pll & ~PLL_DIVIDERS) | PLL0_CLKR << PLL_CLKR_SHIFT | PLL0_CLKF << PLL_CLKF_SHIFT |
          PLL0_CLKOD << PLL_CLKOD_SHIFT | PLL0_CLKF << PLL_BWADJ_SHIFT;
    sysctl_write(SYSCTL_PLL0, pll);
    pll |= PLL_POWERED;
    sysctl_write(SYSCTL_PLL0, pll);
    spin_us(PLL_RESET_US);
    pll &= ~PLL_RESET;
    sysctl_write(SYSCTL_PLL0, pll);

    const uint64_t start = k210_cycles();
    const uint64_t bound = (uint64_t)cycles_per_us * PLL_LOCK_MAX_US;
    while ((sysctl_read(SYSCTL_PLL_LOCK) & PLL_LOCK_PLL0) != PLL_LOCK_PLL0) {
        if (k210_cycles() - start > bound) return -1; /* stays on the 26 MHz input */
    }
    sysctl_write(SYSCTL_PLL_LOCK, sysctl_read(SYSCTL_PLL_LOCK) | PLL_SLIP_CLEAR_PLL0);
    sysctl_write(SYSCTL_PLL0, pll | PLL_OUT_EN);
    /* ACLK = PLL0 / 2: divider select 0. */
    sel0 = (sel0 & ~CLK_SEL0_ACLK_DIVIDER) | CLK_SEL0_ACLK_FROM_PLL0;
    sysctl_write(SYSCTL_CLK_SEL0, sel0);
    k210_clock_read();
    return 0;
}

uint64_t k210_us_to_cycles(uint32_t us) {
    return (uint64_t)cycles_per_us * us;
}

void k210_delay_us(uint32_t us) {
    const uint64_t start = k210_cycles();
    const uint64_t wait = k210_us_to_cycles(us);
    while (k210_cycles() - start < wait) {
    }
}
