/* Every hardware assumption of the K210 back end, in one place.
 *
 * Clocks. The stub does not keep the clocks the boot ROM left (not documented; 26 MHz in the
 * worst case): at start it sets PLL0 to 780 MHz and the CPU clock (ACLK) to PLL0 / 2 =
 * 390 MHz, with the vendor SDK's sequence (k210_clock.c), and derives everything else from
 * what it set:
 *   - 390 MHz is the chip's usual CPU clock and makes 1,500,000, 2,000,000 and 3,000,000 baud
 *     exact divisors (259, 194, 129), far above the sizes where the UART's one-cycle difference
 *     between its receive and transmit bit matters (k210_calc.h);
 *   - SPI3 is switched to PLL0 and both controllers get an SSI clock of at most 100 MHz
 *     (780 / 8 = 97.5 MHz), and SCLK = 97.5 / 4 = 24.4 MHz: within the standard read (03)
 *     limit of every W25Q/GD25Q part (50 MHz and more) with room for board wiring, and no
 *     faster than ACLK / 16, so that the CPU, feeding and draining the 32-entry FIFOs by their
 *     levels with one register access per byte, keeps ahead of the line even when the serial
 *     line's interrupt takes it away for a while (31 bytes in the FIFO last 31 x 128 CPU
 *     cycles);
 *   - if PLL0 does not lock within PLL_LOCK_MAX_US, the CPU stays on the 26 MHz input, the
 *     stub says so once on the line, and the UART and SPI limits follow that clock (SPI3 on
 *     the 26 MHz input, SPI0, which only PLL0 clocks, unusable).
 *
 * Serial line. Received bytes reach the stub's buffer from the UARTHS receive interrupt
 * (watermark, PLIC source 33, mie.MEIE), so that nothing the stub computes (inflating,
 * hashing, erasing, programming) can let the 8-deep receive FIFO overflow.
 *
 * Confirmed against the chip vendor's standalone SDK (lib/drivers/ and lib/drivers/include/),
 * its w25qxx flash demos, the chip's datasheet and the UART block's public RTL, not yet on a
 * board here:
 *   - platform.h: every base address below (sysctl, UARTHS, FPIOA, SPI0, SPI3, PLIC);
 *   - uarths.*: the register set and flag bits, baud = ACLK / (div + 1), 8-deep FIFOs, no
 *     idle flag, the receive watermark interrupt; the RTL: a received bit lasts `div` cycles,
 *     a sent one `div + 1`, sixteen samples per bit with a majority of the middle three (the
 *     divisor rule in k210_calc.h);
 *   - plic.h / plic.c: UARTHS is source 33 of 65; priority, enable and threshold/claim
 *     registers of hart 0's machine-mode target; and what plic_init leaves: every enable word
 *     and priority of hart 0 cleared, pending claims drained (k210_uart.c, where the receive
 *     interrupt is set up, says why each step matters);
 *   - sysctl.*: the PLL0 and ACLK formulas (k210_calc.h), the PLL set-up sequence below,
 *     SPI0's clock from PLL0, SPI3's
 *     by clk_sel0 bit 12 (0: 26 MHz input, 1: PLL0), the clk_th1 dividers, the enable bits
 *     (SPI3 needs only clk_en_peri bit 9; SPI0 bit 6 and APB2; the FPIOA bit 20 and APB0) and
 *     the peripheral resets;
 *   - fpioa.*: the pad word layout, SPI0's function codes, the pad words of a two-way data line
 *     (enable and invert bits for both output and input), that a function is mapped to one
 *     IO only (any other IO that carries it is cleared first, to FUNC_RESV0), and the SPI0_ARB
 *     input tied high;
 *   - spi.*: the DesignWare SSI register map, sr bits, TMOD values, the ctrlr0 field positions
 *     that differ between SPI0 and SPI3, feeding the transmit FIFO by its free space, and
 *     chip select cleared only after busy drops;
 *   - the w25qxx demos: the boot flash on SPI3 with chip select 0, mode 0, standard 8-bit
 *     frames, dedicated pins (no FPIOA set-up), and the FF mode reset byte sequence before
 *     66/99.
 * The bounds on flash waits come from the W25Q128JV datasheet's maxima, with a margin.
 *
 * Setting PLL0 (k210_clock_init), step by step, with where each step comes from ("SDK" is
 * sysctl.c's sysctl_pll_set_freq and sysctl_cpu_set_freq; Linux and U-Boot are their clock
 * drivers for this chip, k210_pll_enable and its lock wait):
 *   1. ACLK to the 26 MHz input (clk_sel0 bit 0 clear): SDK, before it touches PLL0.
 *   2. Output enable off: SDK, Linux, U-Boot.
 *   3. Power down: SDK, Linux, U-Boot.
 *   4. clkr, clkf, clkod and bwadj = clkf written while powered down: SDK; the limits (reference
 *      after the input divider at least 13.67 MHz, VCO 350 MHz to 1.75 GHz, bwadj = clkf) are
 *      the SDK's and are checked when the stub is built (K210_PLL_SETTINGS_OK).
 *   5. Power up, then wait at least 1 us: SDK, Linux, U-Boot.
 *   6. Reset pulsed: set, at least 1 us, cleared; after power-up, never held across it: SDK,
 *      Linux, U-Boot.
 *   7. Poll until both PLL0 lock bits are set, writing pll_slip_clear (pll_lock bit 2) on every
 *      poll that does not see them: SDK, Linux and U-Boot all do this. The bound is ours (see
 *      below).
 *   8. Output enable on: SDK, Linux, U-Boot.
 *   9. ACLK back on PLL0: SDK; then the UART divisor is set again for the new clock (SDK,
 *      uarths_init after a clock change).
 *
 * Not confirmed by any source (check these first when a board misbehaves):
 *   - the clocks the boot ROM leaves for a program loaded over ISP (the stub sets its own);
 *   - the PLL's lock time (the SDK waits without a bound; PLL_LOCK_MAX_US is generous);
 *   - the IO pins of a flash on SPI0 (K210_SPI0_PINS): board-specific; the set below is the
 *     one the vendor's only SPI0 flash demo uses. IO 26-29 are an SD-card slot on the vendor's
 *     boards and are not used;
 *   - the length of the peripheral reset pulse (10 us here);
 *   - whether /WP and /HOLD are held high on the board: every vendor demo sets the flash's
 *     quad-enable bit (status register 2, bit 1) before its first transfer, which turns
 *     those pins into data pins. The stub reads the bit and reports it in its flash init
 *     reply, and does not change it (one-bit transfers do not need it); a flash that answers
 *     its id with FF FF FF or 00 00 00 on SPI3 may be one held in reset by a floating /HOLD;
 *   - that the flash's block protection bits are clear (the stub does not change status
 *     registers; a protected flash shows up as a read-back mismatch).
 *
 * The boot ROM reads its image only from the flash on SPI3: a flash on SPI0 can hold data, but
 * the chip never boots from it. */
#ifndef K210_HW_H
#define K210_HW_H

#include <stdint.h>

#include "k210_calc.h"
#include "k210_mmio.h"

#define K210_SYSCTL_BASE 0x50440000u
#define SYSCTL_PLL0 0x08
#define SYSCTL_PLL_LOCK 0x18
#define SYSCTL_CLK_SEL0 0x20
#define SYSCTL_CLK_EN_CENT 0x28
#define SYSCTL_CLK_EN_PERI 0x2C
#define SYSCTL_PERI_RESET 0x34
#define SYSCTL_CLK_TH1 0x3C
#define CLK_SEL0_ACLK_FROM_PLL0 1u
#define CLK_SEL0_ACLK_DIVIDER (3u << 1)
#define CLK_SEL0_SPI3_FROM_PLL0 (1u << 12)
/* pll0 fields. */
#define PLL_CLKR_SHIFT 0
#define PLL_CLKF_SHIFT 4
#define PLL_CLKOD_SHIFT 10
#define PLL_BWADJ_SHIFT 14
#define PLL_DIVIDERS 0xFFFFFu /* clkr, clkf, clkod, bwadj */
#define PLL_RESET (1u << 20)
#define PLL_POWERED (1u << 21)
#define PLL_BYPASS (1u << 23)
#define PLL_OUT_EN (1u << 25)
/* pll_lock: PLL0's two lock bits, and the bit that clears its slip flag. */
#define PLL_LOCK_PLL0 3u
#define PLL_SLIP_CLEAR_PLL0 (1u << 2)
/* PLL0 = 26 MHz x (clkf + 1) / ((clkr + 1)(clkod + 1)) = 26 x 60 / 2 = 780 MHz: reference
 * 26 MHz, VCO 1.56 GHz, bandwidth adjust equal to clkf (the settings the SDK's own search and
 * Linux's table give for 780 MHz); ACLK = PLL0 / 2 = 390 MHz. */
#define PLL0_CLKR 0u
#define PLL0_CLKF 59u
#define PLL0_CLKOD 1u
#define PLL0_BWADJ PLL0_CLKF
#define STUB_ACLK_HZ 390000000u
/* Longest wait for the lock bits; the wait after power-up and the length of the reset pulse
 * (at least 1 us each). */
#define PLL_LOCK_MAX_US 10000u
#define PLL_POWER_UP_US 2u
#define PLL_RESET_US 2u
#define CLK_EN_CENT_APB0 (1u << 3)
#define CLK_EN_CENT_APB2 (1u << 5)
#define CLK_EN_PERI_FPIOA (1u << 20)
/* How long a peripheral is held in reset. */
#define PERI_RESET_US 10u

#define K210_UARTHS_BASE 0x38000000u
#define UARTHS_TXDATA 0x00
#define UARTHS_RXDATA 0x04
#define UARTHS_TXCTRL 0x08
#define UARTHS_RXCTRL 0x0C
#define UARTHS_IE 0x10
#define UARTHS_IP 0x14
#define UARTHS_DIV 0x18
#define UARTHS_FIFO_FLAG 0x80000000u
#define UARTHS_IP_TXWM 1u
#define UARTHS_IE_RXWM 2u
/* rxctrl: receive enable, and the watermark: ip.rxwm is pending while more than `rxcnt`
 * entries wait. 0: the interrupt comes with the first byte, leaving the whole FIFO as slack for
 * the time the CPU needs to answer it. */
#define UARTHS_RXCTRL_RXEN 1u
#define UARTHS_RXCNT_SHIFT 16

/* The platform-level interrupt controller, as seen by hart 0 in machine mode. */
#define K210_PLIC_BASE 0x0C000000u
#define PLIC_PRIORITY(source) (4u * (source))
#define PLIC_ENABLE_HART0(source) (0x2000u + 4u * ((source) / 32u))
#define PLIC_THRESHOLD_HART0 0x200000u
#define PLIC_CLAIM_HART0 0x200004u
#define PLIC_SOURCE_UARTHS 33u
/* Sources 1 to 65, so three enable words per target. */
#define PLIC_SOURCES 65u
#define PLIC_ENABLE_WORDS 3u
#define MCAUSE_INTERRUPT (1ull << 63)
#define MCAUSE_MACHINE_EXTERNAL 11u

#define K210_FPIOA_BASE 0x502B0000u
#define K210_FPIOA_IO_COUNT 48u
/* FPIOA pad word: function [7:0], drive strength [11:8], output enable 12, output enable
 * invert 13, input enable 20, input enable invert 21, Schmitt trigger 23. The controller's own
 * enable signal for a data line is active low, so a two-way data pad needs each enable bit
 * together with its invert bit, or the pad neither drives nor samples while SPI0 transfers. */
#define FPIOA_FUNCTION_MASK 0xFFu
#define FPIOA_DRIVE (0xFu << 8)
#define FPIOA_OE (1u << 12)
#define FPIOA_OE_INV (1u << 13)
#define FPIOA_IE (1u << 20)
#define FPIOA_IE_INV (1u << 21)
#define FPIOA_ST (1u << 23)
#define FPIOA_PAD_OUTPUT (FPIOA_DRIVE | FPIOA_OE)
#define FPIOA_PAD_DATA (FPIOA_DRIVE | FPIOA_OE | FPIOA_OE_INV | FPIOA_IE | FPIOA_IE_INV | FPIOA_ST)
/* An IO that used to carry a function now mapped elsewhere: FUNC_RESV0, which drives nothing
 * and samples nothing (0 would be FUNC_JTAG_TCLK, an input). */
#define FPIOA_PAD_UNUSED 120u
/* Tie registers for the FPIOA's inputs: tie value words at +0xE0, tie enable words at +0xC0,
 * one bit per function. SPI0's arbitration input (function 16) is tied high while SPI0 is in
 * use; the value is written before the enable, so the input never sees a tied low. */
#define FPIOA_TIE_EN 0xC0u
#define FPIOA_TIE_VAL 0xE0u
#define FUNC_SPI0_ARB 16u

/* DesignWare SSI registers. */
#define SSI_CTRLR0 0x00
#define SSI_CTRLR1 0x04
#define SSI_SSIENR 0x08
#define SSI_SER 0x10
#define SSI_BAUDR 0x14
#define SSI_TXFLR 0x20
#define SSI_RXFLR 0x24
#define SSI_SR 0x28
#define SSI_IMR 0x2C
#define SSI_DMACR 0x4C
#define SSI_DR0 0x60
#define SSI_SPI_CTRLR0 0xF4
#define SSI_ENDIAN 0x118
#define SSI_SR_BUSY 1u
#define SSI_SR_TFE 4u
#define SSI_TMOD_TX_ONLY 1u
#define SSI_TMOD_EEPROM_READ 3u
/* The receive FIFO overruns at 32 entries. */
#define SSI_FIFO_LIMIT 31u
/* One receive-only transfer reads at most this many frames. */
#define SSI_MAX_RX_FRAMES 65536u

/* Flash clock: below the standard read (03) limit of every W25Q/GD25Q part (50 MHz), with
 * room for board wiring. */
#define FLASH_SCLK_MAX_HZ 25000000u
/* The CPU moves each FIFO byte with one register access and a few instructions; with SCLK at
 * most ACLK / 16 a byte lasts 128 CPU cycles, and a full FIFO covers an interrupt. */
#define FLASH_SCLK_ACLK_RATIO 16u
/* Highest SSI input clock the stub sets up through the divider in clk_th1. */
#define SSI_CLK_MAX_HZ 100000000u

/* Bounds on waiting for the flash's busy bit. The W25Q128JV's maxima are 3 ms per page,
 * 400 ms per 4 KiB sector, 2 s per 64 KiB block and 200 s for the whole chip; the bounds leave
 * room for slower parts of the W25Q/GD25Q families. */
#define FLASH_PROGRAM_MAX_US 20000u
#define FLASH_ERASE_4K_MAX_US 1000000u
#define FLASH_ERASE_64K_MAX_US 4000000u
#define FLASH_ERASE_CHIP_MAX_US 300000000u
/* Between two reads of the busy bit: a page program takes 0.7 ms, an erase 45 ms or more, so
 * an erase is asked less often (it ends at most 0.2 ms before the stub sees it). */
#define FLASH_POLL_US 20u
#define FLASH_ERASE_POLL_US 200u
/* A reset (66/99) takes at most 30 us. */
#define FLASH_RESET_US 50u
/* Slack on top of the line time of any one SSI transfer. */
#define SSI_TRANSFER_SLACK_US 1000u

struct k210_ssi {
    uint32_t base;
    uint8_t dfs_shift;  /* data frame size, bits - 1 */
    uint8_t tmod_shift; /* transfer mode */
    uint8_t peri_bit;   /* bit in clk_en_peri and peri_reset */
    uint8_t th_shift;   /* divider field in clk_th1 (8 bits) */
    uint8_t source_is_pll0_always;
    uint8_t use_fpioa;     /* pins come through the FPIOA */
    uint32_t cent_enables; /* bus clocks in clk_en_cent the controller needs */
};

/* Chip type 0: the boot flash on SPI3. Chip type 1: a flash on SPI0. */
static const struct k210_ssi K210_FLASH_SSI[2] = {
    {0x54000000u, 0, 10, 9, 24, 0, 0, 0},
    {0x52000000u, 16, 8, 6, 0, 1, 1, CLK_EN_CENT_APB2},
};

/* FPIOA function codes of SPI0. */
#define FUNC_SPI0_D0 4u
#define FUNC_SPI0_D1 5u
#define FUNC_SPI0_SS0 12u
#define FUNC_SPI0_SCLK 17u

struct k210_pin {
    uint8_t io;
    uint8_t function;
    uint32_t pad_bits;
};

/* Pins of a flash on SPI0 (board-specific, see above). */
static const struct k210_pin K210_SPI0_PINS[] = {
    {30, FUNC_SPI0_SS0, FPIOA_PAD_OUTPUT},
    {32, FUNC_SPI0_SCLK, FPIOA_PAD_OUTPUT},
    {34, FUNC_SPI0_D0, FPIOA_PAD_DATA},
    {13, FUNC_SPI0_D1, FPIOA_PAD_DATA},
};

/* Takes the CPU clock that sysctl has now as the one the delays count in. */
void k210_clock_read(void);
/* Sets PLL0 and the CPU clock (STUB_ACLK_HZ) and reads back what is in force; returns 0, or -1
 * when the PLL did not lock and the CPU stays on the 26 MHz input. Call once, before the
 * functions below, with the serial line idle. */
int k210_clock_init(void);
/* CPU clock (ACLK) in Hz as sysctl has it set up now. */
uint32_t k210_aclk_hz(void);
/* PLL0 output in Hz. */
uint32_t k210_pll0_hz(void);
/* CPU cycles in `us` microseconds at the clock k210_clock_init left. */
uint64_t k210_us_to_cycles(uint32_t us);
/* Busy-waits `us` microseconds on the cycle counter, keeping the receive line drained. */
void k210_delay_us(uint32_t us);
/* Points traps at the handler that serves interrupts, and reports exceptions on the line and
 * halts. */
void k210_trap_install(void);
/* Serves the machine external interrupt: claims each source from the PLIC and completes it. */
void k210_interrupt(void);
/* Moves what the UARTHS receive FIFO holds into the receive ring; interrupts must be off. */
void k210_uart_drain(void);

#endif
