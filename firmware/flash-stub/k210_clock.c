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

/* Waits for both lock bits, clearing the slip flag on every poll that does not see them: the
 * lock field may read low after the PLL has locked until slip is cleared. Returns 0, or -1
 * after PLL_LOCK_MAX_US. */
static int wait_for_lock(void) {
    const uint64_t start = k210_cycles();
    const uint64_t bound = (uint64_t)cycles_per_us * PLL_LOCK_MAX_US;
    for (;;) {
        const uint32_t lock = sysctl_read(SYSCTL_PLL_LOCK);
        if ((lock & PLL_LOCK_PLL0) == PLL_LOCK_PLL0) return 0;
        if (k210_cycles() - start > bound) return -1;
        sysctl_write(SYSCTL_PLL_LOCK, lock | PLL_SLIP_CLEAR_PLL0);
    }
}

_Static_assert(K210_PLL_SETTINGS_OK(PLL0_CLKR, PLL0_CLKF, PLL0_CLKOD, PLL0_BWADJ),
               "PLL0's settings are outside the PLL's limits");

/* The sequence of k210_hw.h, step by step. */
int k210_clock_init(void) {
    /* 1. The CPU on the 26 MHz input while PLL0 changes. */
    uint32_t sel0 = sysctl_read(SYSCTL_CLK_SEL0);
    sel0 &= ~CLK_SEL0_ACLK_FROM_PLL0;
    sysctl_write(SYSCTL_CLK_SEL0, sel0);
    k210_clock_read();
    /* 2. Output off. */
    uint32_t pll = sysctl_read(SYSCTL_PLL0);
    pll &= ~PLL_OUT_EN;
    sysctl_write(SYSCTL_PLL0, pll);
    /* 3. Power down. */
    pll &= ~PLL_POWERED;
    sysctl_write(SYSCTL_PLL0, pll);
    /* 4. Dividers and bandwidth adjust, bypass off, reset clear. */
    pll &= ~(PLL_DIVIDERS | PLL_BYPASS | PLL_RESET);
    pll |= PLL0_CLKR << PLL_CLKR_SHIFT | PLL0_CLKF << PLL_CLKF_SHIFT |
           PLL0_CLKOD << PLL_CLKOD_SHIFT | PLL0_BWADJ << PLL_BWADJ_SHIFT;
    sysctl_write(SYSCTL_PLL0, pll);
    /* 5. Power up, and wait. */
    pll |= PLL_POWERED;
    sysctl_write(SYSCTL_PLL0, pll);
    spin_us(PLL_POWER_UP_US);
    /* 6. Reset pulsed. */
    sysctl_write(SYSCTL_PLL0, pll | PLL_RESET);
    spin_us(PLL_RESET_US);
    sysctl_write(SYSCTL_PLL0, pll);
    /* 7. Lock, with slip cleared on every poll that does not see it. */
    if (wait_for_lock() != 0) return -1; /* the CPU stays on the 26 MHz input */
    /* 8. Output on. */
    sysctl_write(SYSCTL_PLL0, pll | PLL_OUT_EN);
    /* 9. The CPU back on PLL0, at PLL0 / 2 (divider select 0). */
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
