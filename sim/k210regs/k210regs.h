#pragma once

#include "sim/k210regs/norflash.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace k210regs {

// A register-level model of the K210 peripherals the flash-mode stub drives: sysctl (PLL0,
// clock selects, dividers, enables, resets), the FPIOA pads, UARTHS and the two DesignWare SSI
// controllers SPI0 and SPI3, each with an optional NOR flash behind it. Time is counted in CPU
// cycles: every register access costs `busCycles`, a cycle-counter read one cycle, and the
// serial line, the SPI clock and the flash run on that count.
class Chip {
  public:
    struct Config {
        // sysctl as the boot ROM is assumed to leave it: PLL0 at 780 MHz, the CPU on PLL0 / 2,
        // SPI3 on the 26 MHz input, no peripheral clock enabled.
        uint32_t pll0 = (1u << 25) | (1u << 21) | (1u << 10) | (59u << 4);
        uint32_t clkSel0 = 1u;
        uint32_t clkEnCent = 0;
        uint32_t clkEnPeri = 0;
        uint32_t busCycles = 10;
        // Which flashes are fitted; SPI0's is wired to these IOs.
        bool flashOnSpi3 = true;
        bool flashOnSpi0 = false;
        uint8_t spi0Cs = 30, spi0Sclk = 32, spi0Mosi = 34, spi0Miso = 13;
        // Rate the boot ROM left on UARTHS, and the host's rate at the start.
        uint32_t romBaud = 115200;
    };

    explicit Chip(const Config& config);

    // --- the CPU's side ---
    // A 32-bit load from `address`; an address no modelled block decodes throws, as the bus
    // would fault.
    uint32_t read(uint32_t address);
    // A 32-bit store to `address`; throws like read for an address nothing decodes.
    void write(uint32_t address, uint32_t value);
    // The mcycle counter, one cycle later than the last access.
    uint64_t readCycles();
    // CPU cycles since the model started.
    uint64_t now() const { return now_; }
    // Lets `cycles` pass without any access.
    void advance(uint64_t cycles);

    // --- the host's side of UARTHS ---
    // Queues bytes on the line towards the chip, sent back to back at the host's rate.
    void hostSend(const std::vector<uint8_t>& bytes);
    void setHostBaud(uint32_t baud) { hostBaud_ = baud; }
    // Everything that has reached the host so far.
    std::vector<uint8_t> hostReceived;
    // Bytes that arrived while the receive FIFO was full, and characters either side read
    // wrongly because the rates did not match or the divisor was too small to sample.
    uint64_t rxOverruns = 0;
    uint64_t garbled = 0;
    // True when no byte is on its way to the chip and the receive FIFO is empty.
    bool rxIdle() const { return rxArrivals_.empty() && rxFifo_.empty(); }
    // When the next byte on its way completes (only valid while one is).
    uint64_t nextArrival() const { return rxArrivals_.front().first; }

    // --- introspection for tests ---
    // The CPU clock that sysctl gives now.
    uint32_t aclkHz() const;
    uint32_t uartDivisor() const { return uartDiv_; }
    // FPIOA pad word of `io`; setPad presets one as earlier firmware would have left it.
    uint32_t pad(unsigned io) const { return pads_[io]; }
    void setPad(unsigned io, uint32_t word) { pads_[io] = word; }
    // Chip-select periods each controller started.
    uint64_t transfers(int controller) const { return ssi_[controller].transfers; }
    NorFlash* flash(int controller) { return ssi_[controller].flash.get(); }
    // The SCLK the controller runs at now, in Hz (0 when it cannot run).
    double sclkHz(int controller) const;

  private:
    struct Ssi {
        uint32_t base;
        int index;  // 0: SPI0, 1: SPI3
        uint32_t ctrlr0 = 0, ctrlr1 = 0, ssienr = 0, ser = 0, baudr = 0;
        uint32_t other[0x120 / 4] = {};
        std::deque<uint8_t> tx, rx;
        bool active = false;     // a transfer runs and chip select is low
        bool receiving = false;  // in the receive part of an EEPROM read
        uint32_t rxLeft = 0;
        uint8_t current = 0;    // frame being shifted out
        uint64_t frameEnd = 0;  // when the current frame completes
        uint64_t transfers = 0;
        uint64_t rxOverflows = 0;
        std::unique_ptr<NorFlash> flash;
    };

    void tick(uint64_t cycles);
    // Brings the UART and both controllers up to now_.
    void catchUp();

    uint32_t sysctlRead(uint32_t offset) const;
    void sysctlWrite(uint32_t offset, uint32_t value);
    bool ssiAlive(const Ssi& s) const;
    bool fpioaAlive() const;
    uint32_t pll0Hz() const;
    uint32_t ssiClockHz(const Ssi& s) const;
    uint64_t frameCycles(const Ssi& s) const;

    uint32_t ssiRead(Ssi& s, uint32_t offset);
    void ssiWrite(Ssi& s, uint32_t offset, uint32_t value);
    void ssiReset(Ssi& s);
    void ssiRun(Ssi& s);
    void ssiStart(Ssi& s, uint64_t at);
    void ssiEnd(Ssi& s, uint64_t at);
    bool ssiFormatOk(const Ssi& s) const;
    uint32_t tmod(const Ssi& s) const;
    // The pads decide what reaches the flash and what comes back.
    bool padDrives(unsigned io, uint32_t function) const;
    bool flashSelected(const Ssi& s) const;
    uint8_t flashExchange(Ssi& s, uint8_t out, uint64_t at);
    bool readsFlash(const Ssi& s) const;

    void uartRun();
    bool ratesMatch(double a, double b) const;

    Config config_;
    uint64_t now_ = 0;
    uint32_t pll0_, clkSel0_, clkEnCent_, clkEnPeri_, periReset_ = 0, clkTh1_ = 0;
    std::array<uint32_t, 48> pads_{};
    std::array<Ssi, 2> ssi_;

    // UARTHS
    uint32_t uartDiv_, txctrl_ = 0, rxctrl_ = 0, ie_ = 0;
    std::deque<uint8_t> txFifo_, rxFifo_;
    bool txShifting_ = false;
    uint8_t txShift_ = 0;
    double txShiftRate_ = 0;  // the line rate the character being sent started at
    uint64_t txShiftEnd_ = 0;
    std::deque<std::pair<uint64_t, uint8_t>> rxArrivals_;  // completion time, byte
    std::deque<uint32_t> rxBauds_;                         // the rate each was sent at
    uint64_t hostLineFree_ = 0;
    uint32_t hostBaud_;
};

}  // namespace k210regs
