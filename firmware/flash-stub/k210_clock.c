/* Clock read-out and delays from sysctl and the cycle counter. */
#include "k210_hw.h"

uint32_t k210_pll0_hz(void) {
    return k210_pll0_hz_from(*k210_reg(K210_SYSCTL_BASE, SYSCTL_PLL0));
}

uint32_t k210_aclk_hz(void) {
    return k210_aclk_hz_from(*k210_reg(K210_SYSCTL_BASE, SYSCTL_CLK_SEL0), k210_pll0_hz());
}

static uint64_t cycles(void) {
    uint64_t value;
    __asm__ volatile("csrr %0, mcycle" : "=r"(value));
    return value;
}

void k210_delay_us(uint32_t us) {
    const uint64_t start = cycles();
    const uint64_t wait = (uint64_t)k210_aclk_hz() / 1000000u * us;
    while (cycles() - start < wait) {
    }
}
