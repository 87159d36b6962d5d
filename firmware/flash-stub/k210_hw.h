/* Every hardware assumption of the K210 back end, in one place.
 *
 * Confirmed against the chip vendor's standalone SDK (lib/drivers/ and lib/drivers/include/),
 * its w25qxx flash demos and the chip's datasheet, not yet on a board here:
 *   - platform.h: every base address below (sysctl, UARTHS, FPIOA, SPI0, SPI3);
 *   - uarths.*: the register set and flag bits, baud = ACLK / (div + 1), 8-deep FIFOs, no
 *     idle flag, and 16x oversampling with majority voting on receive, so the divisor must be
 *     at least K210_UARTHS_DIV_MIN (k210_calc.h) for reliable reception;
 *   - sysctl.*: the PLL0 and ACLK formulas (k210_calc.h), SPI0's clock from PLL0, SPI3's by
 *     clk_sel0 bit 12 (0: 26 MHz input, 1: PLL0), the clk_th1 dividers, the enable bits (SPI3
 *     needs only clk_en_peri bit 9; SPI0 bit 6 and APB2; the FPIOA bit 20 and APB0) and the
 *     peripheral resets;
 *   - fpioa.*: the pad word layout, SPI0's function codes, the pad words of a two-way data line
 *     (enable and invert bits for both output and input), and that a function is mapped to one
 *     IO only: any other IO that carries it is cleared first;
 *   - spi.*: the DesignWare SSI register map, sr bits, TMOD values, the ctrlr0 field positions
 *     that differ between SPI0 and SPI3, and feeding the transmit FIFO by its free space;
 *   - the w25qxx demos: the boot flash on SPI3 with chip select 0, mode 0, standard 8-bit
 *     frames, dedicated pins (no FPIOA set-up), page program at up to 10 MHz, and the FF mode
 *     reset byte sequence before 66/99.
 * The bounds on flash waits come from the W25Q128JV datasheet's maxima, with a margin.
 *
 * Not confirmed by any source (check these first when a board misbehaves):
 *   - the clocks the boot ROM leaves for a program loaded over ISP: read from sysctl, never
 *     assumed;
 *   - the IO pins of a flash on SPI0 (K210_SPI0_PINS): board-specific; the set below is the
 *     one the vendor's only SPI0 flash demo uses. IO 26-29 are an SD-card slot on the vendor's
 *     boards and are not used;
 *   - the word a cleared pad is left with (FPIOA_PAD_UNUSED);
 *   - the length of the peripheral reset pulse (10 us here);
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
#define SYSCTL_CLK_SEL0 0x20
#define SYSCTL_CLK_EN_CENT 0x28
#define SYSCTL_CLK_EN_PERI 0x2C
#define SYSCTL_PERI_RESET 0x34
#define SYSCTL_CLK_TH1 0x3C
#define CLK_SEL0_SPI3_FROM_PLL0 (1u << 12)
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
/* An IO that used to carry a function now mapped elsewhere: drives nothing, samples nothing. */
#define FPIOA_PAD_UNUSED 0u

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

/* Flash clock: slow enough for any W25Q/GD25Q part and any board wiring. */
#define FLASH_SCLK_MAX_HZ 10000000u
/* Highest SSI input clock the stub sets up through the divider in clk_th1. */
#define SSI_CLK_MAX_HZ 100000000u

/* Bounds on waiting for the flash's busy bit. The W25Q128JV's maxima are 3 ms per page,
 * 400 ms per 4 KiB sector, 2 s per 64 KiB block and 200 s for the whole chip; the bounds leave
 * room for slower parts of the W25Q/GD25Q families. */
#define FLASH_PROGRAM_MAX_US 20000u
#define FLASH_ERASE_4K_MAX_US 1000000u
#define FLASH_ERASE_64K_MAX_US 4000000u
#define FLASH_ERASE_CHIP_MAX_US 300000000u
/* Between two reads of the busy bit. */
#define FLASH_POLL_US 20u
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

/* Reads the clocks from sysctl; call once before the functions below. */
void k210_clock_init(void);
/* CPU clock (ACLK) in Hz as sysctl has it set up now. */
uint32_t k210_aclk_hz(void);
/* PLL0 output in Hz. */
uint32_t k210_pll0_hz(void);
/* CPU cycles in `us` microseconds at the clock read by k210_clock_init. */
uint64_t k210_us_to_cycles(uint32_t us);
/* Busy-waits `us` microseconds on the cycle counter, keeping the receive line drained. */
void k210_delay_us(uint32_t us);
/* Points traps at the handler that reports them on the line and halts. */
void k210_trap_install(void);

#endif
