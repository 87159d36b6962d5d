#pragma once

#include "sim/k210regs/norflash.h"
#include "sim/k210regs/uartrx.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace k210regs {

// A register-level model of the K210 peripherals the flash-mode stub drives: sysctl (PLL0 with
// its power-up, reset pulse, limits, lock and slip flag; clock selects, dividers, enables,
// resets), the FPIOA pads and input ties, UARTHS (its receiver cycle by cycle, uartrx.h) with
// its receive interrupt through the PLIC (65 sources, hart 0), and the two DesignWare SSI
// controllers SPI0 and SPI3, each with an optional NOR flash behind it.
//
// Time runs in seconds. The CPU side advances it in cycles of the clock in force: every
// register access costs `busCycles`, a cycle-counter read one cycle, and computing what the
// caller charges with advance(). The serial line, the SPI clock and the flash run on that
// time, so bytes keep arriving while the CPU computes.
//
// The rules come from the chip vendor's SDK, the Linux and U-Boot drivers for this chip, the
// UART block's public RTL, the RISC-V PLIC's documentation and the flash's datasheet; where
// one had to be guessed it says so beside it.
class Chip {
  public:
    struct Config {
        // sysctl as the boot ROM is assumed to leave it (not documented): PLL0 at 780 MHz and
        // locked, the CPU on PLL0 / 2, SPI3 on the 26 MHz input, no peripheral clock enabled.
        uint32_t pll0 = (1u << 25) | (1u << 21) | (1u << 10) | (59u << 4);
        uint32_t clkSel0 = 1u;
        uint32_t clkEnCent = 0;
        uint32_t clkEnPeri = 0;
        // CPU cycles one uncached load or store to a peripheral takes. No document gives it:
        // 10 is a guess. The access leaves the core through its memory-mapped port and
        // crosses the interconnect both ways, and sysctl and the FPIOA sit behind a bridge to
        // APB, where one access alone is two APB cycles (setup, then access), 2 to 16 CPU
        // cycles at APB = ACLK / (sel + 1). A test runs a job at 40 as well.
        uint32_t busCycles = 10;
        // PLL0 locks this long after its reset pulse (a guess: no document of the chip gives
        // the lock time), or never, as a failing part.
        double pllLockSeconds = 50e-6;
        bool pllNeverLocks = false;
        // Which flashes are fitted; SPI0's is wired to these IOs.
        bool flashOnSpi3 = true;
        bool flashOnSpi0 = false;
        uint8_t spi0Cs = 30, spi0Sclk = 32, spi0Mosi = 34, spi0Miso = 13;
        // The W25Q128JV's maximum program and erase times instead of the typical ones.
        bool maxFlashTiming = false;
        // Rate the boot ROM left on UARTHS, and the host's rate at the start.
        uint32_t romBaud = 115200;
        // The PLIC as the boot ROM may leave it for hart 0 (not documented): enable words,
        // priorities (index = source), threshold, sources whose level request stays raised
        // (a peripheral left with its interrupt pending), and claims never completed.
        struct Plic {
            std::array<uint32_t, 3> enable{};
            std::array<uint32_t, 66> priority{};
            uint32_t threshold = 0;
            std::vector<uint32_t> raised;
            std::vector<uint32_t> inService;
        } romPlic;
        // UARTHS's receiver as it was before January 2018 (bit 16 * (div / 16 + 1) cycles)
        // instead of the current one (bit `div` cycles); which one the chip has is unknown.
        bool olderReceiver = false;
    };

    explicit Chip(const Config& config);

    // --- the CPU's side ---
    // A 32-bit load from `address`; an address no modelled block decodes throws, as the bus
    // would fault, and so does a block without its clock, where the bus would hang.
    uint32_t read(uint32_t address);
    // A 32-bit store to `address`; throws like read.
    void write(uint32_t address, uint32_t value);
    // The mcycle counter, one cycle later than the last access.
    uint64_t readCycles();
    // CPU cycles since the model started.
    uint64_t now() const { return cycles_; }
    // Time since the model started, in seconds.
    double seconds() const { return t_; }
    // Lets `cycles` CPU cycles pass without any access (computing, or a pause in a test).
    void advance(uint64_t cycles);
    // Lets time pass up to `seconds` without any access.
    void advanceTo(double seconds);
    // The PLIC's interrupt request to hart 0 (machine external interrupt pending).
    bool externalInterrupt() const;

    // --- the host's side of UARTHS ---
    // Queues bytes on the line towards the chip, sent back to back at the host's rate.
    void hostSend(const std::vector<uint8_t>& bytes);
    void setHostBaud(uint32_t baud) { hostBaud_ = baud; }
    // The host's clock runs `fraction` fast (negative: slow), for what it sends and samples.
    void setHostClockError(double fraction) { hostClockError_ = fraction; }
    // Everything that has reached the host so far.
    std::vector<uint8_t> hostReceived;
    // Bytes that arrived while the receive FIFO was full, and characters either side sampled
    // wrongly or lost (rates that do not match, or a divisor too small for the receiver).
    uint64_t rxOverruns = 0;
    uint64_t garbled = 0;
    // Bytes the chip's receiver made up from a line it was out of step with.
    uint64_t rxSpurious = 0;
    // True when no byte is on its way to the chip and the receive FIFO is empty.
    bool rxIdle() const { return !receiver_.busy() && rxFifo_.empty(); }
    // Bytes waiting in the receive FIFO.
    size_t rxWaiting() const { return rxFifo_.size(); }
    // True while a byte is on its way to the chip.
    bool rxOnTheWay() const { return receiver_.busy(); }
    // When the receiver next has a byte, or the line next changes, in seconds (only while a
    // byte is on its way).
    double nextArrival() const { return receiver_.nextDone(uartDiv_, aclkHz()); }

    // --- introspection for tests ---
    // The CPU clock that sysctl gives now.
    uint32_t aclkHz() const { return aclk_; }
    // Whether PLL0 has locked (whatever its lock field reads).
    bool pllLocked() const;
    // Why PLL0 will not lock after the last reset pulse, or nullptr.
    const char* pllFault() const { return pllFault_; }
    uint32_t uartDivisor() const { return uartDiv_; }
    // FPIOA pad word of `io`; setPad presets one as earlier firmware would have left it.
    uint32_t pad(unsigned io) const { return pads_[io]; }
    void setPad(unsigned io, uint32_t word) { pads_[io] = word; }
    // Whether the input of FPIOA function `function` is tied high.
    bool tiedHigh(uint32_t function) const;
    // Chip-select periods each controller started.
    uint64_t transfers(int controller) const { return ssi_[controller].transfers; }
    // Frames a controller received while its receive FIFO was at its limit (lost).
    uint64_t rxOverflows(int controller) const { return ssi_[controller].rxOverflows; }
    NorFlash* flash(int controller) { return ssi_[controller].flash.get(); }
    // The SCLK the controller runs at now, in Hz (0 when it cannot run).
    double sclkHz(int controller) const;
    // Interrupts the PLIC has handed out (claims that returned a source).
    uint64_t claims = 0;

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
        uint8_t current = 0;  // frame being shifted out
        double frameEnd = 0;  // when the current frame completes
        uint64_t transfers = 0;
        uint64_t rxOverflows = 0;
        std::unique_ptr<NorFlash> flash;
    };

    void tick(uint64_t cycles);
    // Brings the UART and both controllers up to now.
    void catchUp();
    uint64_t ps() const { return uint64_t(t_ * 1e12); }
    // Throws when the CPU would run from a PLL that does not run.
    void checkCpuClock() const;

    uint32_t sysctlRead(uint32_t offset) const;
    void sysctlWrite(uint32_t offset, uint32_t value);
    bool ssiAlive(const Ssi& s) const;
    bool fpioaAlive() const;
    bool pllRunning() const;
    uint32_t pll0Hz() const;
    uint32_t ssiClockHz(const Ssi& s) const;
    double frameSeconds(const Ssi& s) const;

    uint32_t ssiRead(Ssi& s, uint32_t offset);
    void ssiWrite(Ssi& s, uint32_t offset, uint32_t value);
    void ssiReset(Ssi& s);
    void ssiRun(Ssi& s);
    void ssiStart(Ssi& s, double at);
    void ssiEnd(Ssi& s, double at);
    bool ssiFormatOk(const Ssi& s) const;
    uint32_t tmod(const Ssi& s) const;
    // The pads decide what reaches the flash and what comes back.
    bool padDrives(unsigned io, uint32_t function) const;
    bool flashSelected(const Ssi& s) const;
    uint8_t flashExchange(Ssi& s, uint8_t out, double at);
    bool readsFlash(const Ssi& s) const;

    void uartRun();
    void receiveFrames();
    void transmitRun();
    // Recomputes the CPU clock after sysctl changed.
    void clocksChanged();
    bool uartRxLevel() const;
    uint32_t plicRead(uint32_t offset);
    void plicWrite(uint32_t offset, uint32_t value);

    Config config_;
    double t_ = 0;
    uint64_t cycles_ = 0;
    uint32_t pll0_, clkSel0_, clkEnCent_, clkEnPeri_, periReset_ = 0, clkTh1_ = 0;
    // PLL0: when it was powered up and its reset last set (infinity when not), when it locks,
    // and when its slip flag was last cleared.
    double pllPoweredAt_ = 0, pllResetAt_ = INFINITY, pllLockAt_ = 0, pllSlipClearedAt_ = 0;
    const char* pllFault_ = nullptr;
    void pllWrite(uint32_t value);
    std::array<uint32_t, 48> pads_{};
    std::array<uint32_t, 8> tieEn_{}, tieVal_{};
    std::array<Ssi, 2> ssi_;

    // UARTHS
    uint32_t uartDiv_, txctrl_ = 0, rxctrl_ = 0, ie_ = 0;
    std::deque<uint8_t> txFifo_, rxFifo_;
    bool txShifting_ = false;
    uint8_t txShift_ = 0;
    double txShiftStart_ = 0, txShiftBit_ = 0, txShiftEnd_ = 0;
    uint32_t aclk_ = 0;
    UartReceiver receiver_;
    // The receiver has nothing to hand on before this time.
    double rxCheckAt_ = -INFINITY;
    uint64_t receiverWrong_ = 0;
    double hostLineFree_ = 0;
    uint32_t hostBaud_;
    double hostClockError_ = 0;

    // PLIC, hart 0 machine mode: sources 1 to 65, each with a level gateway. UARTHS is
    // source 33; the others raise their request only as the configuration says.
    static constexpr uint32_t kPlicSources = 65;
    Config::Plic plic_;
    // One bit per source, in words of 32 as the PLIC's registers have them.
    std::array<uint32_t, 3> plicPending_{}, plicInService_{};
    std::vector<uint32_t> plicRaised_;
    void plicGateway(uint32_t source, bool request);
    void plicGateways();
    // The enabled pending source of highest priority above the threshold (lowest id first), or 0.
    uint32_t plicBest() const;
};

}  // namespace k210regs
