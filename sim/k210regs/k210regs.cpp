#include "sim/k210regs/k210regs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace k210regs {

namespace {

constexpr uint32_t kIn0Hz = 26000000;

constexpr uint32_t kSysctl = 0x50440000, kUarths = 0x38000000, kFpioa = 0x502B0000;
constexpr uint32_t kSpi0 = 0x52000000, kSpi3 = 0x54000000;

// sysctl
constexpr uint32_t kCentApb0 = 1u << 3, kCentApb2 = 1u << 5;
constexpr uint32_t kPeriSpi0 = 1u << 6, kPeriSpi3 = 1u << 9, kPeriFpioa = 1u << 20;

// FPIOA pad word
constexpr uint32_t kOe = 1u << 12, kOeInv = 1u << 13, kIe = 1u << 20, kIeInv = 1u << 21;
constexpr uint32_t kFuncSpi0D0 = 4, kFuncSpi0D1 = 5, kFuncSpi0D7 = 11, kFuncSpi0Ss0 = 12,
                   kFuncSpi0Sclk = 17;

constexpr size_t kUartFifo = 8;
constexpr size_t kSsiFifo = 32;
// A receiver still reads a character right when the two ends' rates differ by less than this.
constexpr double kRateTolerance = 0.03;
constexpr uint32_t kUartDivMin = 15;  // 16 samples per bit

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
      hostBaud_(config.romBaud) {
    ssi_[0].base = kSpi0;
    ssi_[0].index = 0;
    ssi_[1].base = kSpi3;
    ssi_[1].index = 1;
    if (config.flashOnSpi0) ssi_[0].flash = std::make_unique<NorFlash>();
    if (config.flashOnSpi3) ssi_[1].flash = std::make_unique<NorFlash>();
    uartDiv_ = uint32_t(std::lround(double(aclkHz()) / config.romBaud)) - 1;
    txctrl_ = 1;
    rxctrl_ = 1;
    // W25Q128 typical times.
    const double perUs = aclkHz() / 1e6;
    for (auto& s : ssi_) {
        if (!s.flash) continue;
        auto& t = s.flash->timing;
        t.pageProgram = uint64_t(700 * perUs);
        t.erase4k = uint64_t(45000 * perUs);
        t.erase32k = uint64_t(120000 * perUs);
        t.erase64k = uint64_t(150000 * perUs);
        t.eraseChip = uint64_t(40e6 * perUs);
        t.reset = uint64_t(30 * perUs);
    }
}

// --- time ---

void Chip::tick(uint64_t cycles) {
    now_ += cycles;
}

void Chip::advance(uint64_t cycles) {
    tick(cycles);
    catchUp();
}

uint64_t Chip::readCycles() {
    tick(1);
    return now_;
}

void Chip::catchUp() {
    uartRun();
    ssiRun(ssi_[0]);
    ssiRun(ssi_[1]);
}

// --- bus ---

uint32_t Chip::read(uint32_t address) {
    tick(config_.busCycles);
    catchUp();
    if (address >= kSysctl && address < kSysctl + 0x100) return sysctlRead(address - kSysctl);
    if (address >= kFpioa && address < kFpioa + 4 * pads_.size() && address % 4 == 0)
        return fpioaAlive() ? pads_[(address - kFpioa) / 4] : 0;
    for (auto& s : ssi_)
        if (address >= s.base && address < s.base + 0x120 && address % 4 == 0)
            return ssiAlive(s) ? ssiRead(s, address - s.base) : 0;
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
    if (address >= kFpioa && address < kFpioa + 4 * pads_.size() && address % 4 == 0) {
        // A pad keeps its word only while the FPIOA has its clock.
        if (fpioaAlive()) pads_[(address - kFpioa) / 4] = value;
        return;
    }
    for (auto& s : ssi_)
        if (address >= s.base && address < s.base + 0x120 && address % 4 == 0) {
            if (ssiAlive(s)) ssiWrite(s, address - s.base, value);
            return;
        }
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
                return;
            default:
                return;
        }
    }
    throw std::out_of_range("write of unmapped address " + hex(address));
}

// --- sysctl ---

uint32_t Chip::pll0Hz() const {
    if (pll0_ & (1u << 23)) return kIn0Hz;
    const uint32_t clkr = pll0_ & 0xF, clkf = (pll0_ >> 4) & 0x3F, clkod = (pll0_ >> 10) & 0xF;
    return uint32_t(uint64_t(kIn0Hz) * (clkf + 1) / ((clkr + 1) * (clkod + 1)));
}

uint32_t Chip::aclkHz() const {
    if (!(clkSel0_ & 1)) return kIn0Hz;
    return pll0Hz() / (2u << ((clkSel0_ >> 1) & 3));
}

uint32_t Chip::sysctlRead(uint32_t offset) const {
    switch (offset) {
        case 0x08:
            return pll0_;
        case 0x18:
            return 3;  // PLL0 locked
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
            pll0_ = value;
            break;
        case 0x20:
            clkSel0_ = value;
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

bool Chip::ssiAlive(const Ssi& s) const {
    if (s.index == 0)
        return (clkEnCent_ & kCentApb2) && (clkEnPeri_ & kPeriSpi0) && !(periReset_ & kPeriSpi0);
    return (clkEnPeri_ & kPeriSpi3) && !(periReset_ & kPeriSpi3);
}

uint32_t Chip::ssiClockHz(const Ssi& s) const {
    const uint32_t source = s.index == 0 || (clkSel0_ & (1u << 12)) ? pll0Hz() : kIn0Hz;
    const uint32_t th = s.index == 0 ? clkTh1_ & 0xFF : (clkTh1_ >> 24) & 0xFF;
    return source / ((th + 1) * 2);
}

double Chip::sclkHz(int controller) const {
    const Ssi& s = ssi_[controller];
    const uint32_t baudr = s.baudr & 0xFFFE;
    return baudr < 2 ? 0.0 : double(ssiClockHz(s)) / baudr;
}

uint64_t Chip::frameCycles(const Ssi& s) const {
    return uint64_t(std::ceil(8.0 * aclkHz() / sclkHz(s.index)));
}

// --- SSI ---

uint32_t Chip::tmod(const Ssi& s) const {
    return s.index == 0 ? (s.ctrlr0 >> 8) & 3 : (s.ctrlr0 >> 10) & 3;
}

bool Chip::ssiFormatOk(const Ssi& s) const {
    // 8-bit frames, Motorola SPI, standard (one-bit) transfers.
    if (s.index == 0)
        return ((s.ctrlr0 >> 16) & 0x1F) == 7 && ((s.ctrlr0 >> 4) & 3) == 0 &&
               ((s.ctrlr0 >> 21) & 3) == 0;
    return (s.ctrlr0 & 0x1F) == 7 && ((s.ctrlr0 >> 6) & 3) == 0 && ((s.ctrlr0 >> 22) & 3) == 0;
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
                   (s.rx.size() >= kSsiFifo ? 16u : 0u);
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
                if (s.active) ssiEnd(s, now_);
                s.tx.clear();
                s.rx.clear();
            }
            break;
        case 0x10:
            s.ser = value;
            if (!(value & 1) && s.active) ssiEnd(s, now_);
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
    if (s.active) ssiEnd(s, now_);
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

uint8_t Chip::flashExchange(Ssi& s, uint8_t out, uint64_t at) {
    // Nobody answers a controller whose flash is absent or not reached: the line floats high.
    if (!s.flash || !s.flash->selected()) return 0xFF;
    const bool ok = ssiFormatOk(s);
    const bool mosi = s.index == 1 || padDrives(config_.spi0Mosi, kFuncSpi0D0);
    const uint8_t in = s.flash->exchange(ok && mosi ? out : 0xFF, at);
    return ok && readsFlash(s) ? in : 0xFF;
}

void Chip::ssiStart(Ssi& s, uint64_t at) {
    s.active = true;
    ++s.transfers;
    if (flashSelected(s)) s.flash->select(at);
    s.current = s.tx.front();
    s.tx.pop_front();
    s.receiving = tmod(s) == 2;
    if (s.receiving) s.rxLeft = s.ctrlr1 + 1;
    s.frameEnd = at + frameCycles(s);
}

void Chip::ssiEnd(Ssi& s, uint64_t at) {
    s.active = false;
    s.receiving = false;
    if (s.flash && s.flash->selected()) s.flash->deselect(at);
}

void Chip::ssiRun(Ssi& s) {
    if (!ssiAlive(s)) return;
    for (;;) {
        if (!s.active) {
            if (!s.ssienr || !(s.ser & 1) || s.tx.empty() || sclkHz(s.index) <= 0) return;
            ssiStart(s, now_);
            continue;
        }
        if (s.frameEnd > now_) return;
        const uint64_t at = s.frameEnd;
        const uint8_t in = flashExchange(s, s.receiving ? 0x00 : s.current, at);
        const uint32_t mode = tmod(s);
        if (s.receiving || mode == 0) {
            if (s.rx.size() < kSsiFifo)
                s.rx.push_back(in);
            else
                ++s.rxOverflows;
        }
        const uint64_t next = at + frameCycles(s);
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

bool Chip::ratesMatch(double a, double b) const {
    return std::fabs(a / b - 1.0) <= kRateTolerance;
}

void Chip::hostSend(const std::vector<uint8_t>& bytes) {
    const uint64_t charCycles = uint64_t(std::llround(10.0 * aclkHz() / hostBaud_));
    uint64_t t = std::max(now_, hostLineFree_);
    for (uint8_t b : bytes) {
        t += charCycles;
        rxArrivals_.push_back({t, b});
        rxBauds_.push_back(hostBaud_);
    }
    hostLineFree_ = t;
}

void Chip::uartRun() {
    const double lineBaud = double(aclkHz()) / (uartDiv_ + 1);
    while (!rxArrivals_.empty() && rxArrivals_.front().first <= now_) {
        uint8_t byte = rxArrivals_.front().second;
        const uint32_t baud = rxBauds_.front();
        rxArrivals_.pop_front();
        rxBauds_.pop_front();
        if (!(rxctrl_ & 1)) continue;
        if (rxFifo_.size() >= kUartFifo) {
            ++rxOverruns;
            continue;
        }
        if (uartDiv_ < kUartDivMin || !ratesMatch(lineBaud, baud)) {
            ++garbled;
            byte ^= 0x5A;
        }
        rxFifo_.push_back(byte);
    }
    const uint64_t charCycles = uint64_t(10 + ((txctrl_ >> 1) & 1)) * (uartDiv_ + 1);
    for (;;) {
        if (txShifting_) {
            if (txShiftEnd_ > now_) return;
            uint8_t byte = txShift_;
            if (!ratesMatch(txShiftRate_, hostBaud_)) {
                ++garbled;
                byte ^= 0x5A;
            }
            hostReceived.push_back(byte);
            txShifting_ = false;
            if (txFifo_.empty()) return;
            txShiftEnd_ += charCycles;
        } else {
            if (txFifo_.empty() || !(txctrl_ & 1)) return;
            txShiftEnd_ = now_ + charCycles;
        }
        txShift_ = txFifo_.front();
        txFifo_.pop_front();
        txShifting_ = true;
        txShiftRate_ = lineBaud;
    }
}

}  // namespace k210regs
