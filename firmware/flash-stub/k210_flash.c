/* SPI NOR flash on one of the K210's DesignWare SSI controllers, in standard one-bit SPI. */
#include "k210_hw.h"
#include "stub_flash.h"

#define CMD_WRITE_ENABLE 0x06
#define CMD_READ_STATUS1 0x05
#define CMD_READ_DATA 0x03
#define CMD_PAGE_PROGRAM 0x02
#define CMD_ERASE_4K 0x20
#define CMD_ERASE_64K 0xD8
#define CMD_ERASE_CHIP 0x60
#define CMD_JEDEC_ID 0x9F
#define CMD_RESET_ENABLE 0x66
#define CMD_RESET 0x99
#define STATUS_BUSY 1u

static const struct k210_ssi* ssi = &K210_FLASH_SSI[0];

static volatile uint32_t* reg(uint32_t offset) {
    return k210_reg(ssi->base, offset);
}

/* Control registers may be written only while the controller is off. */
static void set_mode(uint32_t tmod, uint32_t rx_frames) {
    *reg(SSI_SSIENR) = 0;
    *reg(SSI_CTRLR0) = (7u << ssi->dfs_shift) | (tmod << ssi->tmod_shift);
    *reg(SSI_CTRLR1) = rx_frames ? rx_frames - 1u : 0u;
    *reg(SSI_SSIENR) = 1;
}

static void wait_idle(void) {
    while ((*reg(SSI_SR) & (SSI_SR_BUSY | SSI_SR_TFE)) != SSI_SR_TFE) {
    }
}

/* Sends `head` then `data` in one chip-select period. The hardware drops chip select when the
 * transmit FIFO runs empty, so the FIFO is filled before the chip is selected and kept fed. */
static void transmit(const uint8_t* head, uint32_t head_length, const uint8_t* data,
                     uint32_t length) {
    set_mode(SSI_TMOD_TX_ONLY, 0);
    *reg(SSI_SER) = 0;
    const uint32_t total = head_length + length;
    uint32_t sent = 0;
    int selected = 0;
    while (sent < total) {
        if (*reg(SSI_TXFLR) < SSI_FIFO_LIMIT) {
            *reg(SSI_DR0) = sent < head_length ? head[sent] : data[sent - head_length];
            ++sent;
        } else if (!selected) {
            *reg(SSI_SER) = 1;
            selected = 1;
        }
    }
    if (!selected) *reg(SSI_SER) = 1;
    wait_idle();
    *reg(SSI_SER) = 0;
}

/* Sends `head` (at most the FIFO limit), then clocks in `length` bytes. */
static void transmit_receive(const uint8_t* head, uint32_t head_length, uint8_t* data,
                             uint32_t length) {
    while (length > 0) {
        const uint32_t frames = length < SSI_MAX_RX_FRAMES ? length : SSI_MAX_RX_FRAMES;
        set_mode(SSI_TMOD_EEPROM_READ, frames);
        *reg(SSI_SER) = 0;
        for (uint32_t i = 0; i < head_length; ++i) *reg(SSI_DR0) = head[i];
        *reg(SSI_SER) = 1;
        for (uint32_t got = 0; got < frames;) {
            uint32_t waiting = *reg(SSI_RXFLR);
            while (waiting-- > 0) data[got++] = (uint8_t)*reg(SSI_DR0);
        }
        wait_idle();
        *reg(SSI_SER) = 0;
        data += frames;
        length -= frames;
        if (length > 0 && head_length == 4) {
            /* A read longer than one transfer continues at the next address. */
            const uint32_t next =
                ((uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3]) + frames;
            static uint8_t cont[4];
            cont[0] = head[0];
            cont[1] = (uint8_t)(next >> 16);
            cont[2] = (uint8_t)(next >> 8);
            cont[3] = (uint8_t)next;
            head = cont;
        }
    }
}

static void command(uint8_t cmd) {
    transmit(&cmd, 1, 0, 0);
}

static void address_command(uint8_t cmd, uint32_t address, uint8_t out[4]) {
    out[0] = cmd;
    out[1] = (uint8_t)(address >> 16);
    out[2] = (uint8_t)(address >> 8);
    out[3] = (uint8_t)address;
}

static void wait_ready(void) {
    const uint8_t cmd = CMD_READ_STATUS1;
    uint8_t status;
    do {
        transmit_receive(&cmd, 1, &status, 1);
    } while (status & STATUS_BUSY);
}

static uint32_t ssi_source_hz(void) {
    if (ssi->source_is_pll0_always) return k210_pll0_hz();
    const uint32_t sel0 = *k210_reg(K210_SYSCTL_BASE, SYSCTL_CLK_SEL0);
    return (sel0 & (1u << 12)) ? k210_pll0_hz() : K210_IN0_HZ;
}

/* Sets the controller's input divider for at most SSI_CLK_MAX_HZ; returns the clock. */
static uint32_t setup_ssi_clock(void) {
    const uint32_t source = ssi_source_hz();
    const uint32_t th = k210_ssi_threshold(source, SSI_CLK_MAX_HZ);
    volatile uint32_t* th1 = k210_reg(K210_SYSCTL_BASE, SYSCTL_CLK_TH1);
    *th1 = (*th1 & ~(0xFFu << ssi->th_shift)) | (th << ssi->th_shift);
    return source / ((th + 1u) * 2u);
}

int stub_flash_init(uint32_t chip_type) {
    if (chip_type > 1) return -1;
    ssi = &K210_FLASH_SSI[chip_type];

    *k210_reg(K210_SYSCTL_BASE, SYSCTL_CLK_EN_CENT) |= CLK_EN_CENT_APB2;
    *k210_reg(K210_SYSCTL_BASE, SYSCTL_CLK_EN_PERI) |= 1u << ssi->peri_bit;
    const uint32_t ssi_hz = setup_ssi_clock();
    volatile uint32_t* reset = k210_reg(K210_SYSCTL_BASE, SYSCTL_PERI_RESET);
    *reset |= 1u << ssi->peri_bit;
    k210_delay_us(10);
    *reset &= ~(1u << ssi->peri_bit);

    if (ssi->use_fpioa)
        for (unsigned i = 0; i < sizeof K210_SPI0_PINS / sizeof K210_SPI0_PINS[0]; ++i)
            *k210_reg(K210_FPIOA_BASE, 4u * K210_SPI0_PINS[i].io) =
                K210_SPI0_PINS[i].function | K210_SPI0_PINS[i].pad_bits;

    const uint32_t baudr = k210_ssi_baudr(ssi_hz, FLASH_SCLK_MAX_HZ);
    *reg(SSI_SSIENR) = 0;
    *reg(SSI_IMR) = 0;
    *reg(SSI_DMACR) = 0;
    *reg(SSI_SER) = 0;
    *reg(SSI_CTRLR0) = 7u << ssi->dfs_shift;
    *reg(SSI_SPI_CTRLR0) = 0;
    *reg(SSI_BAUDR) = baudr;
    *reg(SSI_ENDIAN) = 0;
    *reg(SSI_SSIENR) = 1;

    /* Earlier firmware may have left the flash in continuous-read or QPI mode, where it
     * would not understand one-bit commands. The reset takes up to 30 us. */
    command(CMD_RESET_ENABLE);
    command(CMD_RESET);
    k210_delay_us(50);
    return 0;
}

int stub_flash_read_id(uint8_t id[3]) {
    const uint8_t cmd = CMD_JEDEC_ID;
    transmit_receive(&cmd, 1, id, 3);
    return 0;
}

static int erase(uint8_t cmd, uint32_t address) {
    uint8_t head[4];
    command(CMD_WRITE_ENABLE);
    address_command(cmd, address, head);
    transmit(head, 4, 0, 0);
    wait_ready();
    return 0;
}

int stub_flash_erase_4k(uint32_t address) {
    return erase(CMD_ERASE_4K, address);
}

int stub_flash_erase_64k(uint32_t address) {
    return erase(CMD_ERASE_64K, address);
}

int stub_flash_erase_chip(void) {
    command(CMD_WRITE_ENABLE);
    command(CMD_ERASE_CHIP);
    wait_ready();
    return 0;
}

int stub_flash_program_page(uint32_t address, const uint8_t* data, uint32_t length) {
    uint8_t head[4];
    command(CMD_WRITE_ENABLE);
    address_command(CMD_PAGE_PROGRAM, address, head);
    transmit(head, 4, data, length);
    wait_ready();
    return 0;
}

int stub_flash_read(uint32_t address, uint8_t* data, uint32_t length) {
    uint8_t head[4];
    address_command(CMD_READ_DATA, address, head);
    transmit_receive(head, 4, data, length);
    return 0;
}
