/*
 * Backs the stub core's line and flash functions with two in-memory objects, so tests can drive
 * the core without hardware. Bytes sent and rates set are logged in the line object, while erases
 * and programs change the cell array as NOR flash would. Breaking a flash rule does not make the
 * call fail: it leaves a description in misuse, which a test has to check. Both objects last for
 * the whole process, so state carries over between tests until resetStubWorld() runs.
 */
#include "tests/firmware/stubfakes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "firmware/flash-stub/stub_core.h"
#include "firmware/flash-stub/stub_flash.h"
#include "firmware/flash-stub/stub_io.h"
}

namespace {
FakeLine line;
FakeFlash flash;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}
}  // namespace

FakeLine& fakeLine() {
    return line;
}
FakeFlash& fakeFlash() {
    return flash;
}

void FakeFlash::fillPattern() {
    for (uint32_t a = 0; a < kSize; ++a) cells[a] = patternAt(a);
}

void resetStubWorld() {
    // Assigning in place keeps references from fakeLine() and fakeFlash() valid.
    line = FakeLine{};
    flash = FakeFlash{};
    stub_reset();
}

extern "C" {

void stub_io_init(void) {}
uint8_t stub_io_get_byte(void) {
    // The tests feed the core directly; the loop that would call this never runs.
    std::abort();
}
void stub_io_put_byte(uint8_t byte) {
    line.sent.append(char(byte));
    ++line.queued;
}
int stub_io_tx_full(void) {
    if (line.fullEvery == 0 || line.queued < line.fullEvery) return 0;
    // With fullEvery 4, the fourth byte makes two polls answer full; the second also clears
    // queued, so the third answers 0.
    if (++line.fullPolls % 2 == 0) line.queued = 0;
    return 1;
}
int stub_io_tx_empty(void) {
    return line.runsDry;
}
void stub_io_flush(void) {
    line.flushedBytes = line.sent.size();
}
void stub_io_poll(void) {}
uint32_t stub_io_micros(void) {
    return line.micros;
}
int stub_io_rx_ready(void) {
    return 0;
}
uint32_t stub_io_overruns(void) {
    return line.overruns;
}
int stub_io_set_rate(uint32_t baudrate) {
    // Checked before the refusal, so a refused switch also records unflushed bytes.
    if (line.flushedBytes != line.sent.size()) line.unflushedAtRateChange = true;
    if (line.refuseRates) return -1;
    line.rates.push_back(baudrate);
    return 0;
}

int stub_flash_init(uint32_t chip_type) {
    if (chip_type > 1) return -1;
    flash.initType = chip_type;
    return 0;
}
int stub_flash_read_id(uint8_t id[3]) {
    std::memcpy(id, flash.id, 3);
    return 0;
}
int stub_flash_quad_enabled(void) {
    return flash.quadEnabled;
}

// A flash that is busy programming or erasing answers only its status.
static void checkIdle(const char* what, uint32_t address) {
    // Keeps the first misuse, since later ones may only follow from it.
    if (flash.busy && flash.misuse.empty())
        flash.misuse = std::string(what) + " while busy at " + hex(address);
}

static int eraseRange(uint32_t address, uint32_t size, const char* name) {
    checkIdle("erase", address);
    if (!flash.sentAtFirstErase) flash.sentAtFirstErase = line.sent.size();
    if (address % size != 0) flash.misuse = "unaligned erase at " + hex(address);
    flash.erases.push_back(std::string(name) + " " + hex(address));
    std::memset(flash.cells.data() + address, 0xFF, size);
    return 0;
}
int stub_flash_erase_4k(uint32_t address) {
    return eraseRange(address, 4096, "4k");
}
int stub_flash_erase_64k(uint32_t address) {
    return eraseRange(address, 65536, "64k");
}
int stub_flash_erase_64k_start(uint32_t address) {
    eraseRange(address, 65536, "64k");
    // Set after the erase, whose own idle check must see the state left by the previous operation.
    flash.busy = true;
    return 0;
}
int stub_flash_wait(void) {
    flash.busy = false;
    return 0;
}
int stub_flash_erase_chip(void) {
    checkIdle("chip erase", 0);
    flash.erases.push_back("chip");
    std::fill(flash.cells.begin(), flash.cells.end(), 0xFF);
    return 0;
}

int stub_flash_program_page(uint32_t address, const uint8_t* data, uint32_t length) {
    // From 0x1F0, 16 bytes end at 0x1FF and fit; 17 reach 0x200, the next page. Length 0 is tested
    // first because the end address would fall before the start.
    if (length == 0 || length > 256 || address / 256 != (address + length - 1) / 256)
        flash.misuse = "page program crossing a page at " + hex(address);
    checkIdle("page program", address);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t& cell = flash.cells[address + i];
        if (cell != 0xFF && flash.misuse.empty())
            flash.misuse = "programming a cell that was not erased at " + hex(address + i);
        cell &= data[i];  // NOR: programming only clears bits
        // Shows only where the data has bit 0 set.
        if (flash.weakCell == address + i) cell &= 0xFE;
    }
    return 0;
}

int stub_flash_program_page_start(uint32_t address, const uint8_t* data, uint32_t length) {
    stub_flash_program_page(address, data, length);
    flash.busy = true;
    return 0;
}

int stub_flash_read(uint32_t address, uint8_t* data, uint32_t length) {
    checkIdle("read", address);
    ++flash.reads;
    // The first comparison keeps the unsigned subtraction from wrapping. With failReadAt 0x1005, a
    // read at 0x1000 fails for 6 bytes but not for 5.
    if (flash.failReadAt && *flash.failReadAt >= address && *flash.failReadAt - address < length)
        return -1;
    std::memcpy(data, flash.cells.data() + address, length);
    return 0;
}
}
