/* Back end for QEMU's sifive_u machine, so that the protocol core runs end to end in
 * emulation. The UART at 0x10010000 is the same SiFive UART as the K210's UARTHS; the flash is
 * 16 MiB of RAM at QEMU_FLASH_BASE with NOR semantics (erase sets bytes to 0xFF, programming
 * can only clear bits), so a missing erase shows up as wrong content. Tests preload and read
 * that RAM through QEMU itself (a loader device and the machine monitor), not through the
 * stub. Chip type 0 has this flash; chip type 1 has none and answers no id. */
#include <stdint.h>
#include "stub_string.h"

#include "stub_flash.h"
#include "stub_io.h"

#define QEMU_UART_BASE 0x10010000u
#define QEMU_FLASH_BASE 0x81000000u
#define QEMU_FLASH_SIZE (16u * 1024u * 1024u)

#define UART_TXDATA 0x00
#define UART_RXDATA 0x04
#define UART_TXCTRL 0x08
#define UART_RXCTRL 0x0C
#define UART_DIV 0x18
#define UART_FIFO_FLAG 0x80000000u

static volatile uint32_t* uart_reg(uint32_t offset) {
    return (volatile uint32_t*)(uintptr_t)(QEMU_UART_BASE + offset);
}

static uint8_t* flash_at(uint32_t address) {
    return (uint8_t*)(uintptr_t)(QEMU_FLASH_BASE + (address % QEMU_FLASH_SIZE));
}

void stub_io_init(void) {
    *uart_reg(UART_TXCTRL) = 1;
    *uart_reg(UART_RXCTRL) = 1;
}

/* A byte read from the FIFO while asking whether one waits; reading pops it. */
static int pending_byte = -1;

int stub_io_rx_ready(void) {
    if (pending_byte < 0) {
        const uint32_t value = *uart_reg(UART_RXDATA);
        if (!(value & UART_FIFO_FLAG)) pending_byte = (int)(value & 0xFFu);
    }
    return pending_byte >= 0;
}

uint8_t stub_io_get_byte(void) {
    while (!stub_io_rx_ready()) {
    }
    const uint8_t byte = (uint8_t)pending_byte;
    pending_byte = -1;
    return byte;
}

/* The emulated line has no rate, so there is nothing a rate change could lose and nothing to
 * go back from: time stands still for the way back. */
uint32_t stub_io_micros(void) {
    return 0;
}

/* The line holds the sender back: nothing is ever lost. */
uint32_t stub_io_overruns(void) {
    return 0;
}

void stub_io_put_byte(uint8_t byte) {
    while (*uart_reg(UART_TXDATA) & UART_FIFO_FLAG) {
    }
    *uart_reg(UART_TXDATA) = byte;
}

int stub_io_tx_full(void) {
    return (*uart_reg(UART_TXDATA) & UART_FIFO_FLAG) != 0;
}

/* QEMU sends each byte as it is written: the FIFO is always empty. */
int stub_io_tx_empty(void) {
    return 1;
}

/* QEMU sends each byte as it is written. */
void stub_io_flush(void) {}

/* QEMU's UART holds the sender back while its FIFO is full, so no byte can be lost. */
void stub_io_poll(void) {}

/* The emulated line has no rate; the divisor is written only to mirror the K210 back end. */
int stub_io_set_rate(uint32_t baudrate) {
    if (baudrate == 0) return -1;
    *uart_reg(UART_DIV) = 0;
    return 0;
}

static uint32_t chip_type;

int stub_flash_init(uint32_t type) {
    if (type > 1) return -1;
    chip_type = type;
    return 0;
}

int stub_flash_read_id(uint8_t id[3]) {
    static const uint8_t present[3] = {0xEF, 0x40, 0x18}; /* a 16 MiB W25Q128 */
    static const uint8_t absent[3] = {0xFF, 0xFF, 0xFF};
    memcpy(id, chip_type == 0 ? present : absent, 3);
    return 0;
}

/* The RAM flash has no status registers: the bit reads clear, as on a new part. */
int stub_flash_quad_enabled(void) {
    return 0;
}

int stub_flash_erase_4k(uint32_t address) {
    memset(flash_at(address), 0xFF, 4096);
    return 0;
}

int stub_flash_erase_64k(uint32_t address) {
    memset(flash_at(address), 0xFF, 65536);
    return 0;
}

/* The emulated flash is done at once: starting an operation finishes it. */
int stub_flash_erase_64k_start(uint32_t address) {
    return stub_flash_erase_64k(address);
}

int stub_flash_program_page_start(uint32_t address, const uint8_t* data, uint32_t length) {
    return stub_flash_program_page(address, data, length);
}

int stub_flash_wait(void) {
    return 0;
}

int stub_flash_erase_chip(void) {
    memset(flash_at(0), 0xFF, QEMU_FLASH_SIZE);
    return 0;
}

int stub_flash_program_page(uint32_t address, const uint8_t* data, uint32_t length) {
    uint8_t* cell = flash_at(address);
    for (uint32_t i = 0; i < length; ++i) cell[i] &= data[i];
    return 0;
}

int stub_flash_read(uint32_t address, uint8_t* data, uint32_t length) {
    memcpy(data, flash_at(address), length);
    return 0;
}
