#include "tests/firmware/k210model.h"

#include "tests/firmware/hostwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

extern "C" {
#include "firmware/flash-stub/crc32.h"
#include "firmware/flash-stub/inflate.h"
#include "firmware/flash-stub/k210_hw.h"
#include "firmware/flash-stub/sha256.h"
#include "firmware/flash-stub/stub_core.h"
#include "firmware/flash-stub/stub_flash.h"
#include "firmware/flash-stub/stub_io.h"
}

namespace k210model {

namespace {
std::unique_ptr<k210regs::Chip> model;
uintptr_t vector = 0;
size_t taken = 0;
// Consecutive reads of an empty receive FIFO with nothing else in between: the stub is
// waiting in stub_io_get_byte rather than in a flash or transfer loop.
int emptyPolls = 0;
// Consecutive cycle-counter reads with nothing else in between: a busy-wait.
int cycleReads = 0;
double runaway = 0;
// The hart's interrupt state: mie.MEIE, mstatus.MIE, and whether the handler runs.
bool meie = false, mie = false, inHandler = false;
uint64_t interruptsTaken = 0;
double busyComputing = 0;

// Computing time. Instruction counts of the stub's own code, built as for the chip, measured
// in QEMU with an exact instruction count (bench/flasher_fast/icount/count-stub-instructions,
// 512 KiB of picolibc code deflated at level 1 and 4, 64 KiB blocks):
//   inflate: 92 to 115 instructions per output byte; charged at 120;
//   SHA-256: 5,479,462 per 64 KiB (84 per byte), 6,013 for the final block;
//   CRC-32: 1,245,196 per 64 KiB (19 per byte);
//   memcpy / memcmp: 7 per byte; the erased-page scan, a loop of the same shape, likewise;
//   SLIP decoding and storing one received byte (stub_feed): 42.
// Counted from the disassembly of the stub as built for the chip (-Os), register accesses
// included (the model charges their bus time on top):
//   the receive interrupt: trap entry and exit with 16 registers saved and restored, 40;
//   k210_interrupt with one claim, its completion and the claim that returns 0, 24;
//   k210_uart_drain's set-up and the read that finds the FIFO empty, 15; each byte moved, 17
//   (96 for the first byte, 17 for each further one);
//   the SPI transmit loop (transmit in k210_flash.c, with its call of ssi_write): 24 per byte,
//   the data register store among them;
//   the SPI receive loop (transmit_receive): 12 per byte, the data register load among them.
// The core has no floating point and runs from cached SRAM; an in-order core of this class
// needs about 1.2 cycles per instruction on such code, and the model charges 2, so that a
// stub that keeps up in the model has margin on the chip.
constexpr uint64_t kCyclesPerInstruction = 2;
constexpr uint64_t kInflatePerByte = 120, kShaPerByte = 84, kShaFinal = 6013, kCrcPerByte = 19,
                   kCopyPerByte = 7, kFeedPerByte = 42, kInterrupt = 79, kInterruptPerByte = 17,
                   kSpiTransmitPerByte = 24, kSpiReceivePerByte = 12;

// The SSI data registers: each access is one round of the stub's transmit or receive loop.
constexpr uint32_t kSpiData[] = {0x52000060, 0x54000060};
bool spiData(uint32_t address) {
    return address == kSpiData[0] || address == kSpiData[1];
}

constexpr uint32_t kRxData = 0x38000004;

struct Runaway : std::runtime_error {
    Runaway() : std::runtime_error("the stub is still busy past the test's limit") {}
};

void serveHost();

void checkRunaway() {
    if (model->seconds() > runaway) throw Runaway();
    serveHost();
}

// Takes the machine external interrupt when the hart would: requested, enabled in mie and
// mstatus, and not already in the handler (the trap clears mstatus.MIE until mret).
void maybeInterrupt() {
    if (inHandler || !meie || !mie || !model->externalInterrupt()) return;
    inHandler = true;
    ++interruptsTaken;
    model->advance(kInterrupt * kCyclesPerInstruction / 2);
    const uint64_t waiting = model->rxWaiting();
    k210_interrupt();
    model->advance((kInterrupt / 2 + kInterruptPerByte * waiting) * kCyclesPerInstruction);
    inHandler = false;
}

std::function<void()> host;
size_t hostSeen = 0;

// Lets the test's host see what the chip sent as soon as it arrives.
void serveHost() {
    if (!host || model->hostReceived.size() == hostSeen) return;
    hostSeen = model->hostReceived.size();
    host();
}
}  // namespace

void setHost(std::function<void()> callback) {
    host = std::move(callback);
    hostSeen = model ? model->hostReceived.size() : 0;
}

// Whether a flash on either controller is busy programming or erasing now.
bool flashBusy() {
    const uint64_t now = uint64_t(model->seconds() * 1e12);
    for (int c = 0; c < 2; ++c)
        if (model->flash(c) && model->flash(c)->busy(now)) return true;
    return false;
}

void compute(uint64_t instructions) {
    uint64_t left = instructions * kCyclesPerInstruction;
    maybeInterrupt();
    while (left > 0) {
        uint64_t step = left;
        if (model->rxOnTheWay()) {
            const double until = model->nextArrival() - model->seconds();
            const uint64_t cycles = until > 0 ? uint64_t(until * model->aclkHz()) + 1 : 1;
            step = std::min(step, cycles);
        }
        // A step counts as overlapped only when the flash is busy at both of its ends.
        const bool busyBefore = flashBusy();
        const double before = model->seconds();
        model->advance(step);
        if (busyBefore && flashBusy()) busyComputing += model->seconds() - before;
        left -= step;
        maybeInterrupt();
        serveHost();
    }
}

uint64_t interrupts() {
    return interruptsTaken;
}

double computedWhileFlashBusy() {
    return busyComputing;
}

k210regs::Chip& boot(const k210regs::Chip::Config& config) {
    model = std::make_unique<k210regs::Chip>(config);
    vector = 0;
    taken = 0;
    emptyPolls = 0;
    cycleReads = 0;
    runaway = INFINITY;
    meie = mie = inHandler = false;
    interruptsTaken = 0;
    busyComputing = 0;
    host = nullptr;
    // A start-up that never ends (an interrupt that keeps coming) fails the test.
    runaway = 1.0;
    stub_reset();
    stub_io_init();
    runaway = INFINITY;
    return *model;
}

k210regs::Chip& chip() {
    return *model;
}

uintptr_t trapVector() {
    return vector;
}

double seconds() {
    return model->seconds();
}

void run(double limitSeconds) {
    runaway = model->seconds() + limitSeconds;
    emptyPolls = 0;
    try {
        for (;;) {
            const uint8_t byte = stub_io_get_byte();
            compute(kFeedPerByte);
            stub_feed(byte);
        }
    } catch (const Idle&) {
        // Left from the middle of stub_io_poll, which holds interrupts back only while it
        // drains the FIFO.
        mie = true;
    }
    runaway = INFINITY;
}

void idle(double seconds) {
    const double until = model->seconds() + seconds;
    runaway = until + 1.0;
    double last = model->seconds();
    for (long still = 0; model->seconds() < until;) {
        // A stub whose wait reads no clock lets no time pass.
        if (model->seconds() == last && ++still > 1000000)
            throw std::runtime_error("the stub waits without reading its clock");
        if (model->seconds() != last) {
            last = model->seconds();
            still = 0;
        }
        // With nothing on the line the stub's polls change nothing: only its clock reads are
        // run, which the glue moves on a microsecond at a time.
        if (!model->rxIdle()) {
            try {
                if (stub_io_rx_ready()) break;
            } catch (const Idle&) {
                mie = true;  // left from inside stub_io_poll, as in run()
            }
        }
        stub_idle();
    }
    runaway = INFINITY;
}

void send(const QByteArray& packet, double limitSeconds) {
    const QByteArray framed = slip(packet);
    model->hostSend(std::vector<uint8_t>(framed.begin(), framed.end()));
    run(limitSeconds);
}

QList<QByteArray> takeReplies() {
    QList<QByteArray> frames;
    QByteArray frame;
    bool inFrame = false, escaped = false;
    const auto& bytes = model->hostReceived;
    size_t consumed = taken;
    for (size_t i = taken; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        if (b == 0xC0) {
            if (inFrame && !frame.isEmpty()) {
                frames.append(frame);
                consumed = i + 1;
            }
            frame.clear();
            inFrame = true;
            escaped = false;
        } else if (escaped) {
            frame.append(char(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b));
            escaped = false;
        } else if (b == 0xDB) {
            escaped = true;
        } else {
            frame.append(char(b));
        }
    }
    taken = consumed;
    return frames;
}

}  // namespace k210model

using k210model::model;

extern "C" {

uint32_t k210_mmio_read(uint32_t address) {
    k210model::checkRunaway();
    k210model::maybeInterrupt();
    k210model::cycleReads = 0;
    // The loop's other instructions (the access itself is the model's).
    if (k210model::spiData(address)) k210model::compute(k210model::kSpiReceivePerByte - 1);
    const uint32_t value = model->read(address);
    if (address != k210model::kRxData || !(value & 0x80000000u)) {
        k210model::emptyPolls = 0;
        return value;
    }
    if (++k210model::emptyPolls > 16) {
        if (model->rxIdle()) throw k210model::Idle();
        // Nothing changes while the stub only polls: skip to the next byte's arrival.
        model->advanceTo(model->nextArrival());
    }
    return value;
}

void k210_mmio_write(uint32_t address, uint32_t value) {
    k210model::checkRunaway();
    k210model::maybeInterrupt();
    k210model::emptyPolls = 0;
    k210model::cycleReads = 0;
    if (k210model::spiData(address)) k210model::compute(k210model::kSpiTransmitPerByte - 1);
    model->write(address, value);
}

uint64_t k210_mmio_cycles(void) {
    k210model::checkRunaway();
    k210model::maybeInterrupt();
    k210model::emptyPolls = 0;
    // A loop that only reads the counter waits for time to pass: after a few rounds it is
    // moved on a microsecond at a time (or to the next byte's arrival), as the chip would spend
    // those cycles in the same loop.
    if (++k210model::cycleReads > 16) {
        uint64_t step = model->aclkHz() / 1000000;
        if (model->rxOnTheWay()) {
            const double until = model->nextArrival() - model->seconds();
            step = std::min<uint64_t>(step, until > 0 ? uint64_t(until * model->aclkHz()) + 1 : 1);
        }
        model->advance(step);
    }
    return model->readCycles();
}

void k210_mmio_external_interrupt_enable(void) {
    k210model::meie = true;
    k210model::maybeInterrupt();
}

void k210_mmio_interrupts(int enabled) {
    k210model::mie = enabled != 0;
    k210model::maybeInterrupt();
}

void k210_mmio_set_trap_vector(uintptr_t address) {
    k210model::vector = address;
}

void k210_mmio_halt(void) {
    throw k210model::Halted();
}

// The assembly trap entry exists only on the chip; here its address is all that is needed.
void k210_trap_entry(void) {}

// The stub's computing, charged at its measured instruction counts (linked with --wrap).
int __real_stub_inflate_feed(struct inflate_state* s, const uint8_t* in, uint32_t in_len,
                             uint8_t* out, uint32_t out_cap, uint32_t* produced);
int __wrap_stub_inflate_feed(struct inflate_state* s, const uint8_t* in, uint32_t in_len,
                             uint8_t* out, uint32_t out_cap, uint32_t* produced) {
    const int status = __real_stub_inflate_feed(s, in, in_len, out, out_cap, produced);
    k210model::compute(k210model::kInflatePerByte * *produced);
    return status;
}

void __real_stub_sha256_update(struct sha256_state* s, const uint8_t* data, uint32_t length);
void __wrap_stub_sha256_update(struct sha256_state* s, const uint8_t* data, uint32_t length) {
    __real_stub_sha256_update(s, data, length);
    k210model::compute(k210model::kShaPerByte * length);
}

void __real_stub_sha256_final(struct sha256_state* s, uint8_t digest[32]);
void __wrap_stub_sha256_final(struct sha256_state* s, uint8_t digest[32]) {
    __real_stub_sha256_final(s, digest);
    k210model::compute(k210model::kShaFinal);
}

uint32_t __real_stub_crc32(const uint8_t* data, size_t length);
uint32_t __wrap_stub_crc32(const uint8_t* data, size_t length) {
    k210model::compute(k210model::kCrcPerByte * length);
    return __real_stub_crc32(data, length);
}

// Every byte the core reads back is compared with what it wrote and was scanned for an
// erased page before programming: two copy-shaped loops per byte.
int __real_stub_flash_read(uint32_t address, uint8_t* data, uint32_t length);
int __wrap_stub_flash_read(uint32_t address, uint8_t* data, uint32_t length) {
    const int status = __real_stub_flash_read(address, data, length);
    k210model::compute(2 * k210model::kCopyPerByte * length);
    return status;
}
}
