#include "sim/k210regs/k210regs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace k210regs {

namespace {

constexpr uint32_t kIn0Hz = 26000000;

constexpr uint32_t kSysctl = 0x50440000, kUarths = 0x38000000, kFpioa = 0x502B0000,
                   kPlic = 0x0C000000;
constexpr uint32_t kSpi0 = 0x52000000, kSpi3 = 0x54000000;

// sysctl
constexpr uint32_t kCentApb0 = 1u << 3, kCentApb2 = 1u << 5;
constexpr uint32_t kPeriSpi0 = 1u << 6, kPeriSpi3 = 1u << 9, kPeriFpioa = 1u << 20;

// pll0
constexpr uint32_t kPllReset = 1u << 20, kPllPowered = 1u << 21, kPllBypass = 1u << 23,
                   kPllOutEn = 1u << 25;

// FPIOA pad word
constexpr uint32_t kOe = 1u << 12, kOeInv = 1u << 13, kIe = 1u << 20, kIeInv = 1u << 21;
constexpr uint32_t kFuncSpi0D0 = 4, kFuncSpi0D1 = 5, kFuncSpi0D7 = 11, kFuncSpi0Ss0 = 12,
                   kFuncSpi0Arb = 16, kFuncSpi0Sclk = 17;
constexpr uint32_t kTieEn = 0xC0, kTieVal = 0xE0;

constexpr size_t kUartFifo = 8;
// Both SSI FIFOs are 32 deep, but this chip's controller reports a receive overrun when the
// receive level reaches 32: the 32nd unread entry is lost.
constexpr size_t kSsiFifo = 32;
constexpr size_t kSsiRxLimit = 31;
constexpr uint32_t kUarthsSource = 33;

// One character as the host's receiver reads it: a generic 16x-oversampling UART (no document
// says how a given USB adapter samples) that finds the start edge at the first sample that sees
// the line low and takes each bit as the majority of its samples 7, 8 and 9. The sender's start
// edge is at `start` with bits of `bit` seconds; the receiver's samples are `sample` seconds
// apart on a grid that runs from time 0. Returns the byte read.
uint8_t sampleCharacter(uint8_t sent, double start, double bit, double sample) {
    const double first = std::ceil(start / sample) * sample;
    auto line = [&](double t) {
        const double k = std::floor((t - start) / bit);
        if (k < 1) return 0;  // start bit (a sample before the edge cannot happen here)
        if (k > 8) return 1;  // stop bit and idle
        return (sent >> (int(k) - 1)) & 1;
    };
    uint8_t out = 0;
    for (int k = 1; k <= 8; ++k) {
        int ones = 0;
        for (int j = 7; j <= 9; ++j) ones += line(first + (16 * k + j) * sample);
        if (ones >= 2) out |= uint8_t(1u << (k - 1));
    }
    return out;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

bool isDataFunction(uint32_t function) {
    return function >= kFuncSpi0D0 && function <= kFuncSpi0D7;
}

}  // namespace

Chip::Chip(const Config& config)
    : config_(config),
      pll0_(config.pll0),
      clkSel0_(config.clkSel0),
      clkEnCent_(config.clkEnCent),
      clkEnPeri_(config.clkEnPeri),
      pllPoweredAt_(-1.0),
      pllLockAt_(config.pllNeverLocks ? INFINITY : -1.0),
      receiver_(config.olderReceiver),
      hostBaud_(config.romBaud),
      plic_(config.romPlic) {
    ssi_[0].base = kSpi0;
    ssi_[0].index = 0;
    ssi_[1].base = kSpi3;
    ssi_[1].index = 1;
    if (config.flashOnSpi0) ssi_[0].flash = std::make_unique<NorFlash>();
    if (config.flashOnSpi3) ssi_[1].flash = std::make_unique<NorFlash>();
    clocksChanged();
    checkCpuClock();
    for (uint32_t source : config.romPlic.raised)
        if (source >= 1 && source <= kPlicSources && source != kUarthsSource)
            plicRaised_.push_back(source);
    for (uint32_t source : config.romPlic.inService)
        if (source >= 1 && source <= kPlicSources)
            plicInService_[source / 32] |= 1u << (source % 32);
    uartDiv_ = uint32_t(std::lround(double(aclkHz()) / config.romBaud)) - 1;
    txctrl_ = 1;
    rxctrl_ = 1;
    // W25Q128JV, typical and maximum times from its datasheet.
    const bool max = config.maxFlashTiming;
    for (auto& s : ssi_) {
        if (!s.flash) continue;
        auto& t = s.flash->timing;
        const double us = 1e6;  // picoseconds
        t.pageProgram = uint64_t((max ? 3000 : 700) * us);
        t.erase4k = uint64_t((max ? 400000 : 45000) * us);
        t.erase32k = uint64_t((max ? 1600000 : 120000) * us);
        t.erase64k = uint64_t((max ? 2000000 : 150000) * us);
        t.eraseChip = uint64_t((max ? 200e6 : 40e6) * us);
        t.reset = uint64_t(30 * us);
    }
}

// --- time ---

void Chip::tick(uint64_t cycles) {
    cycles_ += cycles;
    t_ += double(cycles) / aclkHz();
}

void Chip::advance(uint64_t cycles) {
    tick(cycles);
    catchUp();
}

void Chip::advanceTo(double seconds) {
    if (seconds <= t_) return;
    const uint64_t cycles = uint64_t(std::ceil((seconds - t_) * aclkHz()));
    advance(cycles);
}

uint64_t Chip::readCycles() {
    tick(1);
    catchUp();
    return cycles_;
}

void Chip::catchUp() {
    uartRun();
    ssiRun(ssi_[0]);
    ssiRun(ssi_[1]);
    plicGateways();
}

// --- bus ---

uint32_t Chip::read(uint32_t address) {
    tick(config_.busCycles);
    catchUp();
    if (address >= kSysctl && address < kSysctl + 0x100) return sysctlRead(address - kSysctl);
    if (address >= kFpioa && address < kFpioa + 0x100 && address % 4 == 0) {
        if (!fpioaAlive())
            throw std::runtime_error("read of " + hex(address) +
                                     " while the FPIOA has no clock: the bus hangs (a guess)");
        const uint32_t offset = address - kFpioa;
        if (offset < 4 * pads_.size()) return pads_[offset / 4];
        if (offset >= kTieEn && offset < kTieEn + 0x20) return tieEn_[(offset - kTieEn) / 4];
        if (offset >= kTieVal && offset < kTieVal + 0x20) return tieVal_[(offset - kTieVal) / 4];
        return 0;
    }
    for (auto& s : ssi_)
        if (address >= s.base && address < s.base + 0x120 && address % 4 == 0) {
            if (!ssiAlive(s))
                throw std::runtime_error("read of " + hex(address) +
                                         " while its block has no clock: the bus hangs");
            return ssiRead(s, address - s.base);
        }
    if (address >= kPlic && address < kPlic + 0x4000000 && address % 4 == 0)
        return plicRead(address - kPlic);
    if (address >= kUarths && address < kUarths + 0x1C) {
        switch (address - kUarths) {
            case 0x00:
                return txFifo_.size() >= kUartFifo ? 0x80000000u : 0;
            case 0x04: {
                if (rxFifo_.empty()) return 0x80000000u;
                const uint8_t byte = rxFifo_.front();
                rxFifo_.pop_front();
                return byte;
            }
            case 0x08:
                return txctrl_;
            case 0x0C:
                return rxctrl_;
            case 0x10:
                return ie_;
            case 0x14: {
                // Pending bits follow the watermarks whatever ie says; ie only gates the
                // interrupt.
                const uint32_t txcnt = (txctrl_ >> 16) & 7, rxcnt = (rxctrl_ >> 16) & 7;
                return (txFifo_.size() < txcnt ? 1u : 0u) | (rxFifo_.size() > rxcnt ? 2u : 0u);
            }
            case 0x18:
                return uartDiv_;
        }
    }
    throw std::out_of_range("read of unmapped address " + hex(address));
}

void Chip::write(uint32_t address, uint32_t value) {
    tick(config_.busCycles);
    catchUp();
    if (address >= kSysctl && address < kSysctl + 0x100)
        return sysctlWrite(address - kSysctl, value);
    if (address >= kFpioa && address < kFpioa + 0x100 && address % 4 == 0) {
        // What the FPIOA does without its clock is not documented (the SDK always enables it
        // first): here, as for the other blocks, the bus hangs (a guess).
        if (!fpioaAlive())
            throw std::runtime_error("write of " + hex(address) +
                                     " while the FPIOA has no clock: the bus hangs (a guess)");
        const uint32_t offset = address - kFpioa;
        if (offset < 4 * pads_.size())
            pads_[offset / 4] = value;
        else if (offset >= kTieEn && offset < kTieEn + 0x20)
            tieEn_[(offset - kTieEn) / 4] = value;
        else if (offset >= kTieVal && offset < kTieVal + 0x20)
            tieVal_[(offset - kTieVal) / 4] = value;
        return;
    }
    for (auto& s : ssi_)
        if (address >= s.base && address < s.base + 0x120 && address % 4 == 0) {
            if (!ssiAlive(s))
                throw std::runtime_error("write of " + hex(address) +
                                         " while its block has no clock: the bus hangs");
            ssiWrite(s, address - s.base, value);
            return;
        }
    if (address >= kPlic && address < kPlic + 0x4000000 && address % 4 == 0)
        return plicWrite(address - kPlic, value);
    if (address >= kUarths && address < kUarths + 0x1C) {
        switch (address - kUarths) {
            case 0x00:
                if (txFifo_.size() < kUartFifo) txFifo_.push_back(uint8_t(value));
                uartRun();
                return;
            case 0x08:
                txctrl_ = value;
                return;
            case 0x0C:
                rxctrl_ = value;
                return;
            case 0x10:
                ie_ = value;
                return;
            case 0x18:
                uartDiv_ = value & 0xFFFF;
                rxCheckAt_ = -INFINITY;
                return;
            default:
                return;
        }
    }
    throw std::out_of_range("write of unmapped address " + hex(address));
}

// --- PLIC ---

bool Chip::uartRxLevel() const {
    // ip.rxwm (more than rxcnt entries wait) reaches the PLIC only when ie.rxwm is set.
    return (ie_ & 2) && rxFifo_.size() > ((rxctrl_ >> 16) & 7);
}

namespace {
bool bitOf(const std::array<uint32_t, 3>& words, uint32_t source) {
    return words[source / 32] & (1u << (source % 32));
}
}  // namespace

void Chip::plicGateway(uint32_t source, bool request) {
    // A level gateway passes a new request on once the last one is completed.
    if (request && !bitOf(plicInService_, source)) plicPending_[source / 32] |= 1u << (source % 32);
}

void Chip::plicGateways() {
    plicGateway(kUarthsSource, uartRxLevel());
    for (uint32_t source : plicRaised_) plicGateway(source, true);
}

uint32_t Chip::plicBest() const {
    uint32_t best = 0, bestPriority = plic_.threshold;
    for (uint32_t word = 0; word < 3; ++word) {
        for (uint32_t bits = plicPending_[word] & plic_.enable[word]; bits; bits &= bits - 1) {
            const uint32_t source = 32 * word + uint32_t(std::countr_zero(bits));
            if (plic_.priority[source] > bestPriority) {
                best = source;
                bestPriority = plic_.priority[source];
            }
        }
    }
    return best;
}

bool Chip::externalInterrupt() const {
    return plicBest() != 0;
}

uint32_t Chip::plicRead(uint32_t offset) {
    if (offset >= 4 && offset <= 4 * kPlicSources) return plic_.priority[offset / 4];
    if (offset >= 0x1000 && offset < 0x100C) {
        uint32_t word = 0;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t source = (offset - 0x1000) / 4 * 32 + bit;
            if (source >= 1 && source <= kPlicSources && bitOf(plicPending_, source))
                word |= 1u << bit;
        }
        return word;
    }
    if (offset >= 0x2000 && offset < 0x200C) return plic_.enable[(offset - 0x2000) / 4];
    if (offset == 0x200000) return plic_.threshold;
    if (offset == 0x200004) {
        // A claim hands out the best pending source and holds it back until it is completed.
        const uint32_t source = plicBest();
        if (source == 0) return 0;
        plicPending_[source / 32] &= ~(1u << (source % 32));
        plicInService_[source / 32] |= 1u << (source % 32);
        ++claims;
        return source;
    }
    return 0;
}

void Chip::plicWrite(uint32_t offset, uint32_t value) {
    if (offset >= 4 && offset <= 4 * kPlicSources) {
        plic_.priority[offset / 4] = value & 7;
    } else if (offset >= 0x2000 && offset < 0x200C) {
        // Source 0 does not exist, and neither do the bits above 65.
        const uint32_t word = (offset - 0x2000) / 4;
        plic_.enable[word] = value & (word == 0 ? ~1u : word == 2 ? 3u : ~0u);
    } else if (offset == 0x200000) {
        plic_.threshold = value & 7;
    } else if (offset == 0x200004 && value >= 1 && value <= kPlicSources) {
        // A completion for a source not enabled for this target is ignored.
        if (!(plic_.enable[value / 32] & (1u << (value % 32)))) return;
        plicInService_[value / 32] &= ~(1u << (value % 32));
        catchUp();
    }
}

// --- sysctl ---

bool Chip::pllLocked() const {
    return (pll0_ & kPllPowered) && !(pll0_ & kPllReset) && t_ >= pllLockAt_;
}

// PLL0 as the SDK, Linux and U-Boot drive it: output off, power down, dividers, power up, at
// least 1 us, reset set for at least 1 us and cleared; lock follows the reset pulse. What the
// PLL does when driven any other way is not documented: here it does not lock until it is
// given the sequence again (a guess), so that a back end out of order shows.
void Chip::pllWrite(uint32_t value) {
    constexpr uint32_t kDividers = 0xFFFFF;
    constexpr double kMinWait = 1e-6;
    const uint32_t old = pll0_;
    pll0_ = value;
    const bool powered = value & kPllPowered, wasPowered = old & kPllPowered;
    const bool reset = value & kPllReset, wasReset = old & kPllReset;
    const auto fault = [&](const char* why) {
        pllFault_ = why;
        pllLockAt_ = INFINITY;
        pllResetAt_ = INFINITY;
    };
    if ((value & kPllOutEn) && ((old ^ value) & (kDividers | kPllPowered | kPllReset)))
        return fault("PLL0 changed with its output enabled");
    if (wasPowered && ((old ^ value) & kDividers))
        return fault("PLL0's dividers changed while it was powered");
    if (!powered) {
        pllLockAt_ = INFINITY;
        pllResetAt_ = INFINITY;
        pllPoweredAt_ = INFINITY;
        return;
    }
    if (!wasPowered) {
        pllPoweredAt_ = t_;
        pllLockAt_ = INFINITY;
        if (reset) return fault("PLL0 powered up while held in reset");
        return;
    }
    if (reset && !wasReset) {
        pllLockAt_ = INFINITY;
        if (t_ < pllPoweredAt_ + kMinWait) return fault("PLL0 reset less than 1 us after power-up");
        pllResetAt_ = t_;
        return;
    }
    if (!reset && wasReset) {
        if (pllResetAt_ == INFINITY) return fault("PLL0 released from a reset it was held in");
        if (t_ < pllResetAt_ + kMinWait) return fault("PLL0 reset pulse shorter than 1 us");
        pllResetAt_ = INFINITY;
        // Limits of the PLL: the reference after the input divider at least 13.67 MHz, the VCO
        // (reference x (clkf + 1)) from 350 MHz to 1.75 GHz, the bandwidth adjust equal to clkf.
        const uint32_t clkr = value & 0xF, clkf = (value >> 4) & 0x3F, bwadj = (value >> 14) & 0x3F;
        const double reference = double(kIn0Hz) / (clkr + 1), vco = reference * (clkf + 1);
        if (reference < 13.67e6) return fault("PLL0's reference below 13.67 MHz");
        if (vco < 350e6 || vco > 1750e6) return fault("PLL0's VCO outside 350 MHz to 1.75 GHz");
        if (bwadj != clkf) return fault("PLL0's bandwidth adjust differs from clkf");
        pllFault_ = nullptr;
        pllLockAt_ = config_.pllNeverLocks ? INFINITY : t_ + config_.pllLockSeconds;
    }
}

bool Chip::pllRunning() const {
    return pllLocked() && (pll0_ & kPllOutEn);
}

uint32_t Chip::pll0Hz() const {
    if (pll0_ & kPllBypass) return kIn0Hz;
    const uint32_t clkr = pll0_ & 0xF, clkf = (pll0_ >> 4) & 0x3F, clkod = (pll0_ >> 10) & 0xF;
    return uint32_t(uint64_t(kIn0Hz) * (clkf + 1) / ((clkr + 1) * (clkod + 1)));
}

void Chip::clocksChanged() {
    aclk_ = (clkSel0_ & 1) ? pll0Hz() / (2u << ((clkSel0_ >> 1) & 3)) : kIn0Hz;
    rxCheckAt_ = -INFINITY;
}

void Chip::checkCpuClock() const {
    // The SDK moves the CPU to the 26 MHz input before it touches PLL0 and back only once
    // PLL0 has locked and its output is on: a CPU on a PLL that does not run stops.
    if ((clkSel0_ & 1) && !pllRunning())
        throw std::logic_error("the CPU clock comes from PLL0 while PLL0 does not run");
}

uint32_t Chip::sysctlRead(uint32_t offset) const {
    switch (offset) {
        case 0x08:
            return pll0_;
        case 0x18:
            // The lock field reads low after the PLL acquires lock until its slip flag is
            // cleared (bit 2), which is why the SDK, Linux and U-Boot clear it on every poll
            // that does not see lock. That the flag is set at every acquisition is a guess.
            return pllLocked() && pllSlipClearedAt_ >= pllLockAt_ ? 3u : 0u;
        case 0x20:
            return clkSel0_;
        case 0x28:
            return clkEnCent_;
        case 0x2C:
            return clkEnPeri_;
        case 0x34:
            return periReset_;
        case 0x3C:
            return clkTh1_;
        default:
            return 0;
    }
}

void Chip::sysctlWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x08:
            pllWrite(value);
            clocksChanged();
            checkCpuClock();
            break;
        case 0x18:
            if ((value & 4) && pllLocked()) pllSlipClearedAt_ = t_;
            break;
        case 0x20:
            clkSel0_ = value;
            clocksChanged();
            checkCpuClock();
            break;
        case 0x28:
            clkEnCent_ = value;
            break;
        case 0x2C:
            clkEnPeri_ = value;
            break;
        case 0x34:
            periReset_ = value;
            if (value & kPeriSpi0) ssiReset(ssi_[0]);
            if (value & kPeriSpi3) ssiReset(ssi_[1]);
            break;
        case 0x3C:
            clkTh1_ = value;
            break;
        default:
            break;
    }
}

bool Chip::fpioaAlive() const {
    return (clkEnCent_ & kCentApb0) && (clkEnPeri_ & kPeriFpioa);
}

bool Chip::tiedHigh(uint32_t function) const {
    const uint32_t bit = 1u << (function % 32);
    return (tieEn_[function / 32] & bit) && (tieVal_[function / 32] & bit);
}

bool Chip::ssiAlive(const Ssi& s) const {
    if (s.index == 0)
        return (clkEnCent_ & kCentApb2) && (clkEnPeri_ & kPeriSpi0) && !(periReset_ & kPeriSpi0);
    return (clkEnPeri_ & kPeriSpi3) && !(periReset_ & kPeriSpi3);
}

uint32_t Chip::ssiClockHz(const Ssi& s) const {
    const bool fromPll = s.index == 0 || (clkSel0_ & (1u << 12));
    if (fromPll && !pllRunning()) return 0;
    const uint32_t source = fromPll ? pll0Hz() : kIn0Hz;
    const uint32_t th = s.index == 0 ? clkTh1_ & 0xFF : (clkTh1_ >> 24) & 0xFF;
    return source / ((th + 1) * 2);
}

double Chip::sclkHz(int controller) const {
    const Ssi& s = ssi_[controller];
    const uint32_t baudr = s.baudr & 0xFFFE;
    return baudr < 2 ? 0.0 : double(ssiClockHz(s)) / baudr;
}

double Chip::frameSeconds(const Ssi& s) const {
    return 8.0 / sclkHz(s.index);
}

// --- SSI ---

uint32_t Chip::tmod(const Ssi& s) const {
    return s.index == 0 ? (s.ctrlr0 >> 8) & 3 : (s.ctrlr0 >> 10) & 3;
}

bool Chip::ssiFormatOk(const Ssi& s) const {
    // 8-bit frames, Motorola SPI, standard (one-bit) transfers, and an SPI mode the flash
    // takes: the W25Q and GD25Q parts sample and drive in mode 0 or 3 only (SCPOL = SCPH).
    if (s.index == 0) {
        const uint32_t scph = (s.ctrlr0 >> 6) & 1, scpol = (s.ctrlr0 >> 7) & 1;
        return ((s.ctrlr0 >> 16) & 0x1F) == 7 && ((s.ctrlr0 >> 4) & 3) == 0 &&
               ((s.ctrlr0 >> 21) & 3) == 0 && scph == scpol;
    }
    const uint32_t scph = (s.ctrlr0 >> 8) & 1, scpol = (s.ctrlr0 >> 9) & 1;
    return (s.ctrlr0 & 0x1F) == 7 && ((s.ctrlr0 >> 6) & 3) == 0 && ((s.ctrlr0 >> 22) & 3) == 0 &&
           scph == scpol;
}

uint32_t Chip::ssiRead(Ssi& s, uint32_t offset) {
    switch (offset) {
        case 0x00:
            return s.ctrlr0;
        case 0x04:
            return s.ctrlr1;
        case 0x08:
            return s.ssienr;
        case 0x10:
            return s.ser;
        case 0x14:
            return s.baudr;
        case 0x20:
            return uint32_t(s.tx.size());
        case 0x24:
            return uint32_t(s.rx.size());
        case 0x28:
            return (s.active ? 1u : 0u) | (s.tx.size() < kSsiFifo ? 2u : 0u) |
                   (s.tx.empty() ? 4u : 0u) | (s.rx.empty() ? 0u : 8u) |
                   (s.rx.size() >= kSsiRxLimit ? 16u : 0u);
        case 0x60: {
            if (s.rx.empty()) return 0;
            const uint8_t byte = s.rx.front();
            s.rx.pop_front();
            return byte;
        }
        default:
            return s.other[offset / 4];
    }
}

void Chip::ssiWrite(Ssi& s, uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x08:
            s.ssienr = value & 1;
            if (!s.ssienr) {
                // Disabling ends any transfer and empties both FIFOs.
                if (s.active) ssiEnd(s, t_);
                s.tx.clear();
                s.rx.clear();
            }
            break;
        case 0x10:
            // The SDK changes the chip-select mask only once busy has dropped; what the
            // controller does with a write while it shifts is not documented (a guess: the
            // write is not taken, so that a back end relying on it shows).
            if (s.active) break;
            s.ser = value;
            break;
        case 0x60:
            if (s.ssienr && s.tx.size() < kSsiFifo) s.tx.push_back(uint8_t(value));
            break;
        case 0x00:
        case 0x04:
        case 0x14:
        case 0x18:
        case 0x1C:
        case 0xF4:
        case 0x118:
            // Control registers take writes only while the controller is off.
            if (s.ssienr) break;
            if (offset == 0x00)
                s.ctrlr0 = value;
            else if (offset == 0x04)
                s.ctrlr1 = value & 0xFFFF;
            else if (offset == 0x14)
                s.baudr = value & 0xFFFF;
            else
                s.other[offset / 4] = value;
            break;
        default:
            s.other[offset / 4] = value;
            break;
    }
    ssiRun(s);
}

void Chip::ssiReset(Ssi& s) {
    if (s.active) ssiEnd(s, t_);
    s.ctrlr0 = s.ctrlr1 = s.ssienr = s.ser = s.baudr = 0;
    for (auto& r : s.other) r = 0;
    s.tx.clear();
    s.rx.clear();
}

bool Chip::padDrives(unsigned io, uint32_t function) const {
    const uint32_t w = pads_[io];
    if ((w & 0xFF) != function) return false;
    // A data line's own output enable from the controller is active low; the other
    // functions drive whenever the pad's enable is set.
    return isDataFunction(function) ? (w & kOe) && (w & kOeInv) : (w & kOe) && !(w & kOeInv);
}

bool Chip::flashSelected(const Ssi& s) const {
    if (!s.flash) return false;
    if (s.index == 1) return true;  // dedicated pins
    // SPI0 masters the bus only while its arbitration input is high; the SDK ties it so.
    if (!tiedHigh(kFuncSpi0Arb)) return false;
    return padDrives(config_.spi0Cs, kFuncSpi0Ss0) && padDrives(config_.spi0Sclk, kFuncSpi0Sclk);
}

bool Chip::readsFlash(const Ssi& s) const {
    if (s.index == 1) return true;
    // The controller's D1 input comes from the one pad that samples it; with none, or with
    // several, it reads a floating line.
    int sampling = 0;
    bool fromMiso = false;
    for (unsigned io = 0; io < pads_.size(); ++io) {
        const uint32_t w = pads_[io];
        if ((w & 0xFF) != kFuncSpi0D1 || !(w & kIe) || !(w & kIeInv)) continue;
        ++sampling;
        fromMiso = io == config_.spi0Miso;
    }
    return sampling == 1 && fromMiso;
}

uint8_t Chip::flashExchange(Ssi& s, uint8_t out, double at) {
    // Nobody answers a controller whose flash is absent or not reached: the line floats high.
    if (!s.flash || !s.flash->selected()) return 0xFF;
    const bool ok = ssiFormatOk(s);
    const bool mosi = s.index == 1 || padDrives(config_.spi0Mosi, kFuncSpi0D0);
    const uint8_t in = s.flash->exchange(ok && mosi ? out : 0xFF, uint64_t(at * 1e12));
    return ok && readsFlash(s) ? in : 0xFF;
}

void Chip::ssiStart(Ssi& s, double at) {
    s.active = true;
    ++s.transfers;
    if (flashSelected(s)) s.flash->select(uint64_t(at * 1e12), sclkHz(s.index));
    s.current = s.tx.front();
    s.tx.pop_front();
    s.receiving = tmod(s) == 2;
    if (s.receiving) s.rxLeft = s.ctrlr1 + 1;
    s.frameEnd = at + frameSeconds(s);
}

void Chip::ssiEnd(Ssi& s, double at) {
    s.active = false;
    s.receiving = false;
    if (s.flash && s.flash->selected()) s.flash->deselect(uint64_t(at * 1e12));
}

void Chip::ssiRun(Ssi& s) {
    if (!ssiAlive(s)) return;
    for (;;) {
        if (!s.active) {
            if (!s.ssienr || !(s.ser & 1) || s.tx.empty() || sclkHz(s.index) <= 0) return;
            ssiStart(s, t_);
            continue;
        }
        if (s.frameEnd > t_) return;
        const double at = s.frameEnd;
        const uint8_t in = flashExchange(s, s.receiving ? 0x00 : s.current, at);
        const uint32_t mode = tmod(s);
        if (s.receiving || mode == 0) {
            if (s.rx.size() < kSsiRxLimit)
                s.rx.push_back(in);
            else
                ++s.rxOverflows;
        }
        const double next = at + frameSeconds(s);
        if (s.receiving) {
            if (--s.rxLeft > 0) {
                s.frameEnd = next;
            } else {
                ssiEnd(s, at);
            }
        } else if (!s.tx.empty()) {
            s.current = s.tx.front();
            s.tx.pop_front();
            s.frameEnd = next;
        } else if (mode == 3) {
            s.receiving = true;
            s.rxLeft = s.ctrlr1 + 1;
            s.frameEnd = next;
        } else {
            // The transmit FIFO ran empty: the transfer is over and chip select rises, even
            // if the CPU meant to send more.
            ssiEnd(s, at);
        }
    }
}

// --- UARTHS ---

void Chip::hostSend(const std::vector<uint8_t>& bytes) {
    const double bit = 1.0 / (hostBaud_ * (1 + hostClockError_));
    double t = std::max(t_, hostLineFree_);
    for (uint8_t b : bytes) {
        receiver_.send(t, bit, b);
        t += 10 * bit;
    }
    hostLineFree_ = t;
    rxCheckAt_ = -INFINITY;
}

void Chip::uartRun() {
    // Nothing changes on the receiving side before its next frame is due (or the line, the
    // divisor or the clock changes, which resets the check).
    if (t_ >= rxCheckAt_) receiveFrames();
    // The transmitter shifts each bit for `div + 1` cycles.
    transmitRun();
}

void Chip::receiveFrames() {
    UartReceiver::Frame frame;
    while (receiver_.next(t_, uartDiv_, aclkHz(), &frame)) {
        if (frame.spurious) ++rxSpurious;
        if (!(rxctrl_ & 1)) continue;
        // The ninth unread byte is lost.
        if (rxFifo_.size() >= kUartFifo) {
            ++rxOverruns;
            continue;
        }
        rxFifo_.push_back(frame.byte);
    }
    garbled += receiver_.wrong - receiverWrong_;
    receiverWrong_ = receiver_.wrong;
    rxCheckAt_ = receiver_.nextDone(uartDiv_, aclkHz());
}

void Chip::transmitRun() {
    for (;;) {
        if (txShifting_) {
            if (txShiftEnd_ > t_) return;
            // The host's receiver samples 16 times per bit of its own rate, on a grid of its
            // own that runs from time 0, like the chip's.
            const double hostSample = 1.0 / (hostBaud_ * (1 + hostClockError_)) / 16.0;
            const uint8_t byte = sampleCharacter(txShift_, txShiftStart_, txShiftBit_, hostSample);
            if (byte != txShift_) ++garbled;
            hostReceived.push_back(byte);
            txShifting_ = false;
            if (txFifo_.empty()) return;
            txShiftStart_ = txShiftEnd_;
        } else {
            if (txFifo_.empty() || !(txctrl_ & 1)) return;
            txShiftStart_ = t_;
        }
        txShiftBit_ = double(uartDiv_ + 1) / aclkHz();
        txShiftEnd_ = txShiftStart_ + (10 + ((txctrl_ >> 1) & 1)) * txShiftBit_;
        txShift_ = txFifo_.front();
        txFifo_.pop_front();
        txShifting_ = true;
    }
}

}  // namespace k210regs
