/* Every hardware assumption of the K210 back end, in one place.
 *
 * Taken from the chip's public documentation and its vendor's standalone SDK, not checked on
 * a board here:
 *   - memory map: SRAM0 at 0x80000000, sysctl 0x50440000, UARTHS 0x38000000, SPI0 0x52000000,
 *     SPI3 0x54000000, FPIOA 0x502B0000;
 *   - UARTHS is the SiFive UART: baud = ACLK / (div + 1), 8-deep FIFOs, no idle flag;
 *   - ACLK from PLL0 and clk_sel0, PLL0 from the 26 MHz input and the pll0 register fields;
 *   - the SPI controllers are DesignWare SSI with the ctrlr0 field positions below, which
 *     differ between SPI0 and SPI3; sr bits BUSY 0, TFNF 1, TFE 2, RFNE 3;
 *   - the ISP line is UARTHS on IO4/IO5, set up by the boot ROM, so the stub leaves the pins;
 *   - flash type 0 is the boot flash on SPI3 (dedicated pins, chip select 0), type 1 a flash
 *     on SPI0 through the FPIOA; flash commands are those of the W25Q and GD25Q families.
 *
 * Not confirmed by any source (check these first when a board misbehaves):
 *   - the clock source of each SSI: SPI3 by clk_sel0 bit 12 (0: 26 MHz input, 1: PLL0),
 *     SPI0 always from PLL0;
 *   - the IO pins of a flash on SPI0 (K210_SPI0_PINS) and the FPIOA pad bits used with them;
 *   - that APB2 (clk_en_cent bit 5) must be on for both controllers;
 *   - the flash's block protection bits are clear (the stub does not change status
 *     registers; a protected flash shows up as a read-back mismatch). */
#ifndef K210_HW_H
#define K210_HW_H

#include <stdint.h>

#include "k210_calc.h"

#define K210_SYSCTL_BASE 0x50440000u
#define SYSCTL_PLL0 0x08
#define SYSCTL_CLK_SEL0 0x20
#define SYSCTL_CLK_EN_CENT 0x28
#define SYSCTL_CLK_EN_PERI 0x2C
#define SYSCTL_PERI_RESET 0x34
#define SYSCTL_CLK_TH1 0x3C
#define CLK_EN_CENT_APB2 (1u << 5)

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
/* FPIOA pad register: function in [7:0], drive strength [11:8], output enable 12, input
 * enable 20, Schmitt trigger 23. */
#define FPIOA_DRIVE (0xFu << 8)
#define FPIOA_OE (1u << 12)
#define FPIOA_IE (1u << 20)
#define FPIOA_ST (1u << 23)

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

struct k210_ssi {
    uint32_t base;
    uint8_t dfs_shift;  /* data frame size, bits - 1 */
    uint8_t tmod_shift; /* transfer mode */
    uint8_t peri_bit;   /* bit in clk_en_peri and peri_reset */
    uint8_t th_shift;   /* divider field in clk_th1 (8 bits) */
    uint8_t source_is_pll0_always;
    uint8_t use_fpioa; /* pins come through the FPIOA */
};

/* Chip type 0: the boot flash on SPI3. Chip type 1: a flash on SPI0. */
static const struct k210_ssi K210_FLASH_SSI[2] = {
    {0x54000000u, 0, 10, 9, 24, 0, 0},
    {0x52000000u, 16, 8, 6, 0, 1, 1},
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

/* Pins of a flash on SPI0; board-specific and unconfirmed (the SD card pins of common
 * boards). */
static const struct k210_pin K210_SPI0_PINS[] = {
    {27, FUNC_SPI0_SCLK, FPIOA_DRIVE | FPIOA_OE},
    {28, FUNC_SPI0_D0, FPIOA_DRIVE | FPIOA_OE},
    {26, FUNC_SPI0_D1, FPIOA_IE | FPIOA_ST},
    {29, FUNC_SPI0_SS0, FPIOA_DRIVE | FPIOA_OE},
};

static inline volatile uint32_t* k210_reg(uint32_t base, uint32_t offset) {
    return (volatile uint32_t*)(uintptr_t)(base + offset);
}

/* CPU clock (ACLK) in Hz as sysctl has it set up now. */
uint32_t k210_aclk_hz(void);
/* PLL0 output in Hz. */
uint32_t k210_pll0_hz(void);
/* Busy-waits `us` microseconds on the cycle counter. */
void k210_delay_us(uint32_t us);

#endif
