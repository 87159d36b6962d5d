#include "tests/firmware/k210model.h"

#include "tests/firmware/hostwire.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

extern "C" {
#include "firmware/flash-stub/stub_core.h"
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
uint64_t runaway = 0;

constexpr uint32_t kRxData = 0x38000004;

struct Runaway : std::runtime_error {
    Runaway() : std::runtime_error("the stub is still busy past the test's limit") {}
};

void checkRunaway() {
    if (model->now() > runaway) throw Runaway();
}
}  // namespace

k210regs::Chip& boot(const k210regs::Chip::Config& config) {
    model = std::make_unique<k210regs::Chip>(config);
    vector = 0;
    taken = 0;
    emptyPolls = 0;
    runaway = ~uint64_t(0);
    stub_reset();
    stub_io_init();
    return *model;
}

k210regs::Chip& chip() {
    return *model;
}

uintptr_t trapVector() {
    return vector;
}

double seconds() {
    return double(model->now()) / model->aclkHz();
}

void run(double limitSeconds) {
    runaway = model->now() + uint64_t(limitSeconds * model->aclkHz());
    emptyPolls = 0;
    try {
        for (;;) stub_feed(stub_io_get_byte());
    } catch (const Idle&) {
    }
    runaway = ~uint64_t(0);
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
    const uint32_t value = model->read(address);
    if (address != k210model::kRxData || !(value & 0x80000000u)) {
        k210model::emptyPolls = 0;
        return value;
    }
    if (++k210model::emptyPolls > 16) {
        if (model->rxIdle()) throw k210model::Idle();
        // Nothing changes while the stub only polls: skip to the next byte's arrival.
        if (model->nextArrival() > model->now())
            model->advance(model->nextArrival() - model->now());
    }
    return value;
}

void k210_mmio_write(uint32_t address, uint32_t value) {
    k210model::checkRunaway();
    k210model::emptyPolls = 0;
    model->write(address, value);
}

uint64_t k210_mmio_cycles(void) {
    k210model::checkRunaway();
    k210model::emptyPolls = 0;
    return model->readCycles();
}

void k210_mmio_set_trap_vector(uintptr_t address) {
    k210model::vector = address;
}

void k210_mmio_halt(void) {
    throw k210model::Halted();
}

// The assembly trap entry exists only on the chip; here its address is all that is needed.
void k210_trap_entry(void) {}
}
