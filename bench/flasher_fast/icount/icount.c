/* Counts the instructions the stub's computing takes on the chip's instruction set: its own
 * inflater, SHA-256, CRC-32, SLIP decoder and copy loops, built as for the chip and run in
 * QEMU with an exact instruction count (-icount shift=0, read back through minstret). The
 * chip model charges computing time from these figures. Input at 0x81000000: the number of
 * packets, then for each its stream and output lengths, then the streams back to back. */
#include <stdint.h>

#include "crc32.h"
#include "inflate.h"
#include "sha256.h"
#include "stub_core.h"
#include "stub_string.h"

#define UART_BASE 0x10010000u
#define INPUT_BASE 0x81000000u

static uint8_t out[65536];
static uint8_t copy[65536];
static struct inflate_state inflater;

static void put(char c) {
    volatile uint32_t* tx = (volatile uint32_t*)(uintptr_t)UART_BASE;
    while (*tx & 0x80000000u) {
    }
    *tx = (uint8_t)c;
}

static void text(const char* s) {
    while (*s) put(*s++);
}

static void number(uint64_t v) {
    char digits[24];
    int n = 0;
    do digits[n++] = (char)('0' + v % 10u);
    while (v /= 10u);
    while (n) put(digits[--n]);
}

static uint64_t instret(void) {
    uint64_t v;
    __asm__ volatile("csrr %0, minstret" : "=r"(v));
    return v;
}

static void line(const char* name, uint64_t bytes, uint64_t instructions) {
    text(name);
    put(' ');
    number(bytes);
    put(' ');
    number(instructions);
    put('\n');
}

static uint32_t word(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void count_main(void) {
    *(volatile uint32_t*)(uintptr_t)(UART_BASE + 8) = 1;
    const uint8_t* input = (const uint8_t*)(uintptr_t)INPUT_BASE;
    const uint32_t packets = word(input);
    const uint8_t* stream = input + 4 + 8 * packets;
    stub_inflate_init(&inflater);
    for (uint32_t i = 0; i < packets; ++i) {
        const uint32_t in_length = word(input + 4 + 8 * i);
        const uint32_t out_length = word(input + 8 + 8 * i);
        uint32_t produced = 0;
        const uint64_t start = instret();
        const int status =
            stub_inflate_feed(&inflater, stream, in_length, out, out_length, &produced);
        const uint64_t spent = instret() - start;
        if (status < 0 || produced != out_length) text("inflate failed\n");
        text("inflate ");
        number(in_length);
        put(' ');
        line("", out_length, spent);
        stream += in_length;
    }
    struct sha256_state hash;
    stub_sha256_init(&hash);
    uint64_t start = instret();
    stub_sha256_update(&hash, out, sizeof out);
    line("sha256", sizeof out, instret() - start);
    start = instret();
    uint8_t digest[32];
    stub_sha256_final(&hash, digest);
    line("sha256-final", 0, instret() - start);
    start = instret();
    const uint32_t crc = stub_crc32(out, sizeof out);
    line("crc32", sizeof out, instret() - start + (crc & 0));
    start = instret();
    memcpy(copy, out, sizeof out);
    line("memcpy", sizeof out, instret() - start);
    start = instret();
    const int same = memcmp(copy, out, sizeof out);
    line("memcmp", sizeof out, instret() - start + (uint64_t)(same & 0));
    /* The SLIP decoder on a frame body with nothing to unescape, then one escaped pair per
     * byte, the worst case. */
    stub_reset();
    stub_feed(0xC0);
    start = instret();
    for (uint32_t i = 0; i < 32768; ++i) stub_feed(0x55);
    line("slip", 32768, instret() - start);
    stub_reset();
    stub_feed(0xC0);
    start = instret();
    for (uint32_t i = 0; i < 16384; ++i) {
        stub_feed(0xDB);
        stub_feed(0xDD);
    }
    line("slip-escaped", 32768, instret() - start);
    text("done\n");
    for (;;) __asm__ volatile("wfi");
}
