/* Clock read-out and delays from sysctl and the cycle counter. */
#include "k210_hw.h"
#include "stub_io.h"

static uint32_t cycles_per_us;

uint32_t k210_pll0_hz(void) {
    return k210_pll0_hz_from(k210_read(K210_SYSCTL_BASE, SYSCTL_PLL0));
}

uint32_t k210_aclk_hz(void) {
    return k210_aclk_hz_from(k210_read(K210_SYSCTL_BASE, SYSCTL_CLK_SEL0), k210_pll0_hz());
}

void k210_clock_init(void) {
    cycles_per_us = k210_aclk_hz() / 1000000u;
    if (cycles_per_us == 0) cycles_per_us = 1;
}

uint64_t k210_us_to_cycles(uint32_t us) {
    return (uint64_t)cycles_per_us * us;
}

void k210_delay_us(uint32_t us) {
    const uint64_t start = k210_cycles();
    const uint64_t wait = k210_us_to_cycles(us);
    /* The host may be sending while the stub waits; the receive FIFO holds only 8 bytes. */
    while (k210_cycles() - start < wait) stub_io_poll();
}
