#include "sim/k210regs/norflash.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace k210regs {

namespace {
constexpr uint32_t kPage = 256;
constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
}  // namespace

NorFlash::NorFlash(uint32_t size, std::vector<uint8_t> jedec)
    : memory(size, 0xFF), id(std::move(jedec)) {}

void NorFlash::select(uint64_t, double sclkHz) {
    selected_ = true;
    sclkHz_ = sclkHz;
    in_.clear();
}

double NorFlash::readLimitHz() const {
    // fR, the clock limit of 03h: 80 MHz on the GD25Q128B, 50 MHz on the W25Q128JV (the
    // lower figure for any other part). The other reads go faster; the model does not use them
    // above 50 MHz.
    return !id.empty() && id[0] == 0xC8 ? 80e6 : 50e6;
}

// Needs at least four bytes in in_, so callers check the count first. The modulo wraps addresses
// beyond a smaller memory.
uint32_t NorFlash::address() const {
    return (uint32_t(in_[1]) << 16 | uint32_t(in_[2]) << 8 | in_[3]) % memory.size();
}

uint8_t NorFlash::exchange(uint8_t in, uint64_t now) {
    in_.push_back(in);
    const size_t n = in_.size();  // this byte is in_[n - 1]
    if (continuousRead) {
        // The first three bytes are an address and the fourth the mode bits; data follows.
        if (n <= 4 || in_[0] == 0xFF) return 0xFF;
        const uint32_t a = uint32_t(in_[0]) << 16 | uint32_t(in_[1]) << 8 | in_[2];
        return memory[(a + n - 5) % memory.size()];
    }
    const uint8_t cmd = in_[0];
    if (n == 1) return 0xFF;
    if (busy(now)) {
        // While busy only the status registers answer.
        return cmd == 0x05 ? uint8_t(0x01 | (writeEnabled_ ? 0x02 : 0)) : 0xFF;
    }
    switch (cmd) {
        case 0x9F:
            return n - 2 < id.size() ? id[n - 2] : 0xFF;
        case 0x05:
            return writeEnabled_ ? 0x02 : 0x00;
        case 0x35:
            return status2;
        case 0x15:
            return 0x00;
        case 0x03: {
            if (n <= 4) return 0xFF;
            const uint8_t data = memory[(address() + (n - 5)) % memory.size()];
            if (sclkHz_ <= readLimitHz()) return data;
            // Above fR the flash's output comes too late for the edge that samples it. How it
            // goes wrong is not documented: here every bit is taken one bit late (a guess).
            const uint8_t before = n == 5 ? 0xFF : memory[(address() + (n - 6)) % memory.size()];
            return uint8_t(data >> 1 | (before & 1) << 7);
        }
        case 0x0B:
            if (n <= 5) return 0xFF;
            return memory[(address() + (n - 6)) % memory.size()];
        default:
            return 0xFF;
    }
}

void NorFlash::deselect(uint64_t now) {
    if (!selected_) return;
    selected_ = false;
    if (log.size() < kLogLimit) log.push_back(periodText());
    commit(now);
}

std::string NorFlash::periodText() const {
    char text[4];
    std::string line;
    for (size_t i = 0; i < in_.size(); ++i) {
        std::snprintf(text, sizeof text, i ? " %02x" : "%02x", in_[i]);
        line += text;
    }
    return line;
}

void NorFlash::commit(uint64_t now) {
    if (in_.empty()) return;
    if (continuousRead) {
        if (in_[0] == 0xFF) continuousRead = false;
        return;
    }
    if (busy(now)) return;  // commands other than status reads are ignored while busy
    const uint8_t cmd = in_[0];
    // Saved before clearing, so 99h resets only if 66h was the command handled just before it.
    const bool wasResetEnabled = resetEnabled_;
    resetEnabled_ = false;
    auto startOperation = [&](uint64_t duration) {
        writeEnabled_ = false;
        // With kForever the busy check at the top of commit() turns away later commands, 99h
        // included.
        busyUntil_ = hangOnNextOperation ? kForever : now + duration;
        hangOnNextOperation = false;
    };
    auto erase = [&](uint32_t size, uint64_t duration) {
        if (!writeEnabled_ || in_.size() != 4) return;
        if (writeProtected) {
            writeEnabled_ = false;
            return;
        }
        // Rounds down to the block: 0x012345 with size 4096 erases 0x012000 to 0x012FFF.
        const uint32_t start = address() / size * size;
        std::fill(memory.begin() + start, memory.begin() + start + size, 0xFF);
        startOperation(duration);
    };
    switch (cmd) {
        case 0x06:
            writeEnabled_ = true;
            break;
        case 0x04:
            writeEnabled_ = false;
            break;
        case 0x66:
            resetEnabled_ = in_.size() == 1;
            break;
        case 0x99:
            if (wasResetEnabled && in_.size() == 1) {
                writeEnabled_ = false;
                busyUntil_ = now + timing.reset;
            }
            break;
        case 0x02: {
            if (!writeEnabled_ || in_.size() < 5) break;
            if (writeProtected) {
                writeEnabled_ = false;
                break;
            }
            // Bytes past the end of the page wrap to its start; only the last 256 count.
            const uint32_t start = address();
            const uint32_t page = start / kPage * kPage;
            const size_t count = in_.size() - 4;
            // Of 300 data bytes the first 44 are skipped: later ones land on the same cells, and
            // the AND below, which can only clear bits, would mix both. From start 0x1FE, four
            // bytes go to 0x1FE, 0x1FF, 0x100 and 0x101.
            const size_t skip = count > kPage ? count - kPage : 0;
            for (size_t i = skip; i < count; ++i)
                memory[page + (start - page + i) % kPage] &= in_[4 + i];
            startOperation(timing.pageProgram);
            break;
        }
        case 0x20:
            erase(4096, timing.erase4k);
            break;
        case 0x52:
            erase(32768, timing.erase32k);
            break;
        case 0xD8:
            erase(65536, timing.erase64k);
            break;
        case 0x60:
        case 0xC7:
            if (!writeEnabled_ || in_.size() != 1) break;
            // A refused erase still uses up the write enable but does not make the chip busy.
            if (writeProtected) {
                writeEnabled_ = false;
                break;
            }
            std::fill(memory.begin(), memory.end(), 0xFF);
            startOperation(timing.eraseChip);
            break;
        default:
            break;
    }
}

}  // namespace k210regs
