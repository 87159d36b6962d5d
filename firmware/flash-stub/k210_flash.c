/* SPI NOR flash on one of the K210's DesignWare SSI controllers, in standard one-bit SPI.
 * Every wait is bounded on the cycle counter; the serial line is served by its interrupt
 * meanwhile. */
#include "k210_hw.h"
#include "stub_flash.h"

#define CMD_WRITE_ENABLE 0x06
#define CMD_READ_STATUS1 0x05
#define CMD_READ_STATUS2 0x35
#define CMD_READ_DATA 0x03
#define CMD_PAGE_PROGRAM 0x02
#define CMD_ERASE_4K 0x20
#define CMD_ERASE_64K 0xD8
#define CMD_ERASE_CHIP 0x60
#define CMD_JEDEC_ID 0x9F
#define CMD_RESET_ENABLE 0x66
#define CMD_RESET 0x99
/* Clocked out as the first bytes of a command, 0xFF takes a flash out of continuous-read
 * mode (one byte ends it after a quad read, two after a dual read); a flash in normal mode
 * ignores it. */
#define CMD_MODE_RESET 0xFF
#define STATUS_BUSY 1u
#define STATUS2_QUAD_ENABLE 2u

static const struct k210_ssi* ssi = &K210_FLASH_SSI[0];
static uint32_t sclk_hz = FLASH_SCLK_MAX_HZ;

static uint32_t ssi_read(uint32_t offset) {
    return k210_read(ssi->base, offset);
}

static void ssi_write(uint32_t offset, uint32_t value) {
    k210_write(ssi->base, offset, value);
}

/* Cycle budget for a transfer of `bytes` frames: their line time, doubled, plus slack. */
static uint64_t transfer_budget(uint32_t bytes) {
    const uint64_t line_us = (uint64_t)bytes * 8u * 2u * 1000000u / sclk_hz;
    return k210_us_to_cycles(SSI_TRANSFER_SLACK_US) + k210_us_to_cycles(1) * line_us;
}

/* Control registers may be written only while the controller is off. */
static void set_mode(uint32_t tmod, uint32_t rx_frames) {
    ssi_write(SSI_SSIENR, 0);
    ssi_write(SSI_CTRLR0, (7u << ssi->dfs_shift) | (tmod << ssi->tmod_shift));
    ssi_write(SSI_CTRLR1, rx_frames ? rx_frames - 1u : 0u);
    ssi_write(SSI_SSIENR, 1);
}

/* Waits until the transfer has ended (transmit FIFO empty, controller not busy), then drops
 * chip select; -1 when that takes longer than `budget` cycles from `start`. */
static int finish(uint64_t start, uint64_t budget) {
    while ((ssi_read(SSI_SR) & (SSI_SR_BUSY | SSI_SR_TFE)) != SSI_SR_TFE) {
        if (k210_cycles() - start > budget) {
            ssi_write(SSI_SER, 0);
            return -1;
        }
    }
    ssi_write(SSI_SER, 0);
    return 0;
}

/* Sends `head` then `data` in one chip-select period. The hardware drops chip select when the
 * transmit FIFO runs empty, so the FIFO is filled before the chip is selected and then topped
 * up by its free space: one level read per refill, not per byte, keeps it ahead of the line
 * even on the 26 MHz clock. */
static int transmit(const uint8_t* head, uint32_t head_length, const uint8_t* data,
                    uint32_t length) {
    set_mode(SSI_TMOD_TX_ONLY, 0);
    ssi_write(SSI_SER, 0);
    const uint32_t total = head_length + length;
    const uint64_t start = k210_cycles();
    const uint64_t budget = transfer_budget(total);
    uint32_t sent = 0;
    int selected = 0;
    while (sent < total) {
        const uint32_t level = ssi_read(SSI_TXFLR);
        uint32_t room = level < SSI_FIFO_LIMIT ? SSI_FIFO_LIMIT - level : 0u;
        for (; room > 0 && sent < total; --room, ++sent)
            ssi_write(SSI_DR0, sent < head_length ? head[sent] : data[sent - head_length]);
        if (!selected) {
            ssi_write(SSI_SER, 1);
            selected = 1;
        } else if (k210_cycles() - start > budget) {
            ssi_write(SSI_SER, 0);
            return -1;
        }
    }
    return finish(start, budget);
}

/* Sends `head` (at most the FIFO limit), then clocks in `length` bytes. */
static int transmit_receive(const uint8_t* head, uint32_t head_length, uint8_t* data,
                            uint32_t length) {
    uint8_t cont[4];
    while (length > 0) {
        const uint32_t frames = length < SSI_MAX_RX_FRAMES ? length : SSI_MAX_RX_FRAMES;
        set_mode(SSI_TMOD_EEPROM_READ, frames);
        ssi_write(SSI_SER, 0);
        for (uint32_t i = 0; i < head_length; ++i) ssi_write(SSI_DR0, head[i]);
        const uint64_t start = k210_cycles();
        const uint64_t budget = transfer_budget(head_length + frames);
        ssi_write(SSI_SER, 1);
        for (uint32_t got = 0; got < frames;) {
            uint32_t waiting = ssi_read(SSI_RXFLR);
            if (waiting > frames - got) waiting = frames - got;
            for (; waiting > 0; --waiting) data[got++] = (uint8_t)ssi_read(SSI_DR0);
            if (got == frames) break;
            /* A dead controller or lost frames: no more will come. */
            if (k210_cycles() - start > budget) {
                ssi_write(SSI_SER, 0);
                return -1;
            }
        }
        if (finish(start, budget) != 0) return -1;
        data += frames;
        length -= frames;
        if (length > 0 && head_length == 4) {
            /* A read longer than one transfer continues at the next address. */
            const uint32_t next =
                ((uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3]) + frames;
            cont[0] = head[0];
            cont[1] = (uint8_t)(next >> 16);
            cont[2] = (uint8_t)(next >> 8);
            cont[3] = (uint8_t)next;
            head = cont;
        }
    }
    return 0;
}

static int command(uint8_t cmd) {
    return transmit(&cmd, 1, 0, 0);
}

static void address_command(uint8_t cmd, uint32_t address, uint8_t out[4]) {
    out[0] = cmd;
    out[1] = (uint8_t)(address >> 16);
    out[2] = (uint8_t)(address >> 8);
    out[3] = (uint8_t)address;
}

/* The program or erase started last: when, its worst case, and how often to look. */
static struct {
    uint64_t start;
    uint32_t max_us;
    uint32_t poll_us;
} pending;

/* Notes that a program or erase has just been started. */
static void started(uint32_t max_us, uint32_t poll_us) {
    pending.start = k210_cycles();
    pending.max_us = max_us;
    pending.poll_us = poll_us;
}

int stub_flash_wait(void) {
    const uint8_t cmd = CMD_READ_STATUS1;
    const uint64_t budget = k210_us_to_cycles(pending.max_us);
    for (;;) {
        uint8_t status;
        if (transmit_receive(&cmd, 1, &status, 1) != 0) return -1;
        if (!(status & STATUS_BUSY)) return 0;
        if (k210_cycles() - pending.start > budget) return -1;
        k210_delay_us(pending.poll_us);
    }
}

static int pll0_running(void) {
    const uint32_t lock = k210_read(K210_SYSCTL_BASE, SYSCTL_PLL_LOCK);
    const uint32_t pll = k210_read(K210_SYSCTL_BASE, SYSCTL_PLL0);
    return (lock & PLL_LOCK_PLL0) == PLL_LOCK_PLL0 && (pll & PLL_OUT_EN);
}

/* SPI3 runs from PLL0 when PLL0 runs, else from the 26 MHz input; SPI0 always from PLL0.
 * Returns the source clock, 0 when there is none. */
static uint32_t ssi_source_hz(void) {
    if (ssi->source_is_pll0_always) return pll0_running() ? k210_pll0_hz() : 0u;
    if (pll0_running()) {
        k210_set_bits(K210_SYSCTL_BASE, SYSCTL_CLK_SEL0, CLK_SEL0_SPI3_FROM_PLL0);
        return k210_pll0_hz();
    }
    k210_clear_bits(K210_SYSCTL_BASE, SYSCTL_CLK_SEL0, CLK_SEL0_SPI3_FROM_PLL0);
    return K210_IN0_HZ;
}

/* Sets the controller's input divider for at most SSI_CLK_MAX_HZ; returns the clock, 0 when
 * the controller has no source. */
static uint32_t setup_ssi_clock(void) {
    const uint32_t source = ssi_source_hz();
    if (source == 0) return 0;
    const uint32_t th = k210_ssi_threshold(source, SSI_CLK_MAX_HZ);
    const uint32_t th1 = k210_read(K210_SYSCTL_BASE, SYSCTL_CLK_TH1);
    k210_write(K210_SYSCTL_BASE, SYSCTL_CLK_TH1,
               (th1 & ~(0xFFu << ssi->th_shift)) | (th << ssi->th_shift));
    return source / ((th + 1u) * 2u);
}

/* Maps `function` to `io` alone: an IO left carrying the same function (by the boot ROM or
 * earlier firmware) would fight over the line. */
static void map_pin(const struct k210_pin* pin) {
    for (uint32_t io = 0; io < K210_FPIOA_IO_COUNT; ++io) {
        if (io == pin->io) continue;
        if ((k210_read(K210_FPIOA_BASE, 4u * io) & FPIOA_FUNCTION_MASK) == pin->function)
            k210_write(K210_FPIOA_BASE, 4u * io, FPIOA_PAD_UNUSED);
    }
    k210_write(K210_FPIOA_BASE, 4u * pin->io, pin->function | pin->pad_bits);
}

/* Ties `function`'s input high: value first, then enable. */
static void tie_high(uint32_t function) {
    const uint32_t word = 4u * (function / 32u), bit = 1u << (function % 32u);
    k210_set_bits(K210_FPIOA_BASE, FPIOA_TIE_VAL + word, bit);
    k210_set_bits(K210_FPIOA_BASE, FPIOA_TIE_EN + word, bit);
}

/* SCLK for the controller's input clock: at most the flash's limit, and slow enough for the
 * CPU to keep the FIFOs fed and drained. */
static uint32_t sclk_limit(void) {
    const uint32_t cpu_bound = k210_aclk_hz() / FLASH_SCLK_ACLK_RATIO;
    return cpu_bound < FLASH_SCLK_MAX_HZ ? cpu_bound : FLASH_SCLK_MAX_HZ;
}

int stub_flash_init(uint32_t chip_type) {
    if (chip_type > 1) return -1;
    ssi = &K210_FLASH_SSI[chip_type];

    if (ssi->cent_enables) k210_set_bits(K210_SYSCTL_BASE, SYSCTL_CLK_EN_CENT, ssi->cent_enables);
    k210_set_bits(K210_SYSCTL_BASE, SYSCTL_CLK_EN_PERI, 1u << ssi->peri_bit);
    const uint32_t ssi_hz = setup_ssi_clock();
    if (ssi_hz == 0) return -1;
    k210_set_bits(K210_SYSCTL_BASE, SYSCTL_PERI_RESET, 1u << ssi->peri_bit);
    k210_delay_us(PERI_RESET_US);
    k210_clear_bits(K210_SYSCTL_BASE, SYSCTL_PERI_RESET, 1u << ssi->peri_bit);

    if (ssi->use_fpioa) {
        /* The pads keep their words only while the FPIOA has its clock. */
        k210_set_bits(K210_SYSCTL_BASE, SYSCTL_CLK_EN_CENT, CLK_EN_CENT_APB0);
        k210_set_bits(K210_SYSCTL_BASE, SYSCTL_CLK_EN_PERI, CLK_EN_PERI_FPIOA);
        for (unsigned i = 0; i < sizeof K210_SPI0_PINS / sizeof K210_SPI0_PINS[0]; ++i)
            map_pin(&K210_SPI0_PINS[i]);
        /* The controller's arbitration input, high: no other master on the bus. */
        tie_high(FUNC_SPI0_ARB);
    }

    const uint32_t baudr = k210_ssi_baudr(ssi_hz, sclk_limit());
    sclk_hz = ssi_hz / baudr;
    ssi_write(SSI_SSIENR, 0);
    ssi_write(SSI_IMR, 0);
    ssi_write(SSI_DMACR, 0);
    ssi_write(SSI_SER, 0);
    ssi_write(SSI_CTRLR0, 7u << ssi->dfs_shift);
    ssi_write(SSI_SPI_CTRLR0, 0);
    ssi_write(SSI_BAUDR, baudr);
    ssi_write(SSI_ENDIAN, 0);
    ssi_write(SSI_SSIENR, 1);

    /* Earlier firmware may have left the flash in continuous-read mode, where it takes the
     * first bytes of every command as an address, or in QPI mode, where it would not
     * understand one-bit commands: the mode reset first, then the reset pair. */
    static const uint8_t mode_reset[2] = {CMD_MODE_RESET, CMD_MODE_RESET};
    if (transmit(mode_reset, sizeof mode_reset, 0, 0) != 0 || command(CMD_RESET_ENABLE) != 0 ||
        command(CMD_RESET) != 0)
        return -1;
    k210_delay_us(FLASH_RESET_US);
    return 0;
}

int stub_flash_read_id(uint8_t id[3]) {
    const uint8_t cmd = CMD_JEDEC_ID;
    return transmit_receive(&cmd, 1, id, 3);
}

int stub_flash_quad_enabled(void) {
    const uint8_t cmd = CMD_READ_STATUS2;
    uint8_t status;
    if (transmit_receive(&cmd, 1, &status, 1) != 0) return -1;
    return (status & STATUS2_QUAD_ENABLE) ? 1 : 0;
}

static int start_erase(uint8_t cmd, uint32_t address, uint32_t max_us) {
    uint8_t head[4];
    address_command(cmd, address, head);
    if (command(CMD_WRITE_ENABLE) != 0 || transmit(head, 4, 0, 0) != 0) return -1;
    started(max_us, FLASH_ERASE_POLL_US);
    return 0;
}

int stub_flash_erase_4k(uint32_t address) {
    if (start_erase(CMD_ERASE_4K, address, FLASH_ERASE_4K_MAX_US) != 0) return -1;
    return stub_flash_wait();
}

int stub_flash_erase_64k_start(uint32_t address) {
    return start_erase(CMD_ERASE_64K, address, FLASH_ERASE_64K_MAX_US);
}

int stub_flash_erase_64k(uint32_t address) {
    if (stub_flash_erase_64k_start(address) != 0) return -1;
    return stub_flash_wait();
}

int stub_flash_erase_chip(void) {
    if (command(CMD_WRITE_ENABLE) != 0 || command(CMD_ERASE_CHIP) != 0) return -1;
    started(FLASH_ERASE_CHIP_MAX_US, FLASH_ERASE_POLL_US);
    return stub_flash_wait();
}

int stub_flash_program_page_start(uint32_t address, const uint8_t* data, uint32_t length) {
    uint8_t head[4];
    address_command(CMD_PAGE_PROGRAM, address, head);
    if (command(CMD_WRITE_ENABLE) != 0 || transmit(head, 4, data, length) != 0) return -1;
    started(FLASH_PROGRAM_MAX_US, FLASH_POLL_US);
    return 0;
}

int stub_flash_program_page(uint32_t address, const uint8_t* data, uint32_t length) {
    if (stub_flash_program_page_start(address, data, length) != 0) return -1;
    return stub_flash_wait();
}

int stub_flash_read(uint32_t address, uint8_t* data, uint32_t length) {
    uint8_t head[4];
    address_command(CMD_READ_DATA, address, head);
    return transmit_receive(head, 4, data, length);
}
