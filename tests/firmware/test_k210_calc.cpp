// The K210 back end's clock and divisor arithmetic, checked against the chip's documented
// example values and against the rules each result must obey.
#include <gtest/gtest.h>

extern "C" {
#include "firmware/flash-stub/k210_calc.h"
}

namespace {

// pll0 fields: clkr [3:0], clkf [9:4], clkod [13:10], bypass 23.
constexpr uint32_t pll0Reg(uint32_t clkr, uint32_t clkf, uint32_t clkod, bool bypass = false) {
    return clkr | clkf << 4 | clkod << 10 | (bypass ? 1u << 23 : 0u);
}

TEST(K210Clock, ReadsPllAndCpuClockFromSysctlValues) {
    const uint32_t pll0 = k210_pll0_hz_from(pll0Reg(0, 59, 1));
    EXPECT_EQ(pll0, 780000000u);
    EXPECT_EQ(k210_pll0_hz_from(pll0Reg(0, 59, 1, true)), 26000000u);
    EXPECT_EQ(k210_pll0_hz_from(pll0Reg(1, 31, 0)), 416000000u);
    // aclk_sel (bit 0), aclk_divider_sel [2:1]: PLL0 / 2, / 4, / 8, / 16.
    EXPECT_EQ(k210_aclk_hz_from(1, pll0), 390000000u);
    EXPECT_EQ(k210_aclk_hz_from(1 | 1 << 1, pll0), 195000000u);
    EXPECT_EQ(k210_aclk_hz_from(1 | 3 << 1, pll0), 48750000u);
    EXPECT_EQ(k210_aclk_hz_from(0 | 3 << 1, pll0), 26000000u);
}

TEST(K210Clock, PllSettingsWithinTheChipsLimits) {
    const struct {
        uint32_t clkr, clkf, clkod, bwadj;
        bool ok;
    } rows[] = {
        {0, 59, 1, 59, true},    // 780 MHz, VCO 1.56 GHz
        {0, 30, 0, 30, true},    // 806 MHz, what the SDK makes of the flash demo's 800 MHz
        {0, 13, 0, 13, true},    // VCO 364 MHz
        {0, 12, 0, 12, false},   // VCO 338 MHz: below 350 MHz
        {0, 63, 0, 63, true},    // VCO 1.664 GHz, the most a 26 MHz reference reaches
        {1, 59, 0, 59, false},   // reference 13 MHz after the divider
        {0, 59, 1, 58, false},   // bandwidth adjust not clkf
        {16, 59, 1, 59, false},  // not a 4-bit field
    };
    for (const auto& r : rows)
        EXPECT_EQ(k210_pll_settings_ok(r.clkr, r.clkf, r.clkod, r.bwadj), r.ok)
            << r.clkr << " " << r.clkf << " " << r.bwadj;
}

TEST(K210Clock, UartDivisorsMatchTheChipsWorkedValues) {
    const struct {
        uint32_t baud;
        int32_t div;
    } rows[] = {{115200, 3384}, {921600, 422}, {1500000, 259}, {2000000, 194}};
    for (const auto& r : rows) {
        EXPECT_EQ(k210_uarths_divisor(390000000u, r.baud), r.div) << r.baud;
        // Scaling the 115,200 divisor gives the same value.
        const double scaled = (3384.0 + 1.0) * 115200.0 / r.baud;
        EXPECT_EQ(r.div, int32_t(scaled + 0.5) - 1) << r.baud;
    }
    // On the 26 MHz input the ROM's rate is still reachable.
    EXPECT_EQ(k210_uarths_divisor(26000000u, 115200), 225);
}

TEST(K210Clock, UartRatesTheDivisorCannotMakeOrTheLineCannotReceiveAreRefused) {
    // Every rate must survive a host clock 2 % slow or fast.
    const struct {
        uint32_t aclk, baud;
        int32_t div;
    } rows[] = {
        {390000000u, 0, -1},
        {390000000u, 300, -1},      // divisor above 16 bits
        {390000000u, 5951, 65534},  // the slowest rate there is
        {390000000u, 5950, -1},
        {390000000u, 3000000, 129},  // the fast rates at the stub's own clock
        {390000000u, 2000000, 194},
        {390000000u, 1500000, 259},
        {390000000u, 7500000, 51},
        {390000000u, 10000000, 38},
        {390000000u, 15000000, -1},   // receive bit 25 cycles against 26, votes 0.3 bit early
        {390000000u, 30000000, -1},   // receive bit 12 cycles against 13
        {390000000u, 195000000, -1},  // divisor 1
        // On the 26 MHz input the receive bit is one cycle shorter than the line's and the
        // votes come up to div % 16 cycles early: a host 2 % slow pushes the eighth data bit
        // past them below divisor 29.
        {26000000u, 866666, 29},
        {26000000u, 896551, -1},   // divisor 28
        {26000000u, 921600, -1},   // divisor 27
        {26000000u, 1000000, -1},  // divisor 25
        {26000000u, 1444444, -1},  // divisor 17, fine with an exact host clock
        {26000000u, 1500000, -1},
        {26000000u, 2000000, -1},
        {26000000u, 460800, 55},
        {26000000u, 115200, 225},
    };
    for (const auto& r : rows)
        EXPECT_EQ(k210_uarths_divisor(r.aclk, r.baud), r.div) << r.aclk << " " << r.baud;
}

TEST(K210Clock, SpiClocksStayWithinTheirLimits) {
    for (uint32_t source : {26000000u, 390000000u, 780000000u, 806000000u}) {
        const uint32_t th = k210_ssi_threshold(source, 100000000u);
        const uint32_t ssi = source / ((th + 1) * 2);
        EXPECT_LE(ssi, 100000000u) << source;
        // One step less would exceed the limit, unless already at the smallest divider.
        if (th > 0) {
            EXPECT_GT(source / (th * 2), 100000000u) << source;
        }
        for (uint32_t sclk : {10000000u, 25000000u}) {
            const uint32_t baudr = k210_ssi_baudr(ssi, sclk);
            EXPECT_EQ(baudr % 2, 0u) << ssi;
            EXPECT_GE(baudr, 2u) << ssi;
            EXPECT_LE(ssi / baudr, sclk) << ssi;
            if (baudr > 2) {
                EXPECT_GT(ssi / (baudr - 2), sclk) << ssi;
            }
        }
    }
}

}  // namespace
