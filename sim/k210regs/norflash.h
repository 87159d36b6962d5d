#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace k210regs {

// A W25Q128/GD25Q128-like SPI NOR flash seen one byte at a time, as a controller clocks it in
// standard one-bit SPI. Times are in picoseconds; the chip model converts datasheet times.
class NorFlash {
  public:
    struct Timing {  // datasheet times, in picoseconds
        uint64_t pageProgram = 0;
        uint64_t erase4k = 0;
        uint64_t erase32k = 0;
        uint64_t erase64k = 0;
        uint64_t eraseChip = 0;
        uint64_t reset = 0;
    };

    explicit NorFlash(uint32_t size = 16u << 20, std::vector<uint8_t> id = {0xEF, 0x40, 0x18});

    // Chip select falls at `now`: a new command begins, clocked at `sclkHz` (0: not known).
    void select(uint64_t now, double sclkHz = 0);
    // One byte clocked in; returns the byte clocked out in the same eight clocks.
    uint8_t exchange(uint8_t in, uint64_t now);
    // Chip select rises at `now`: a program, erase or register command takes effect.
    void deselect(uint64_t now);

    bool busy(uint64_t now) const { return now < busyUntil_; }
    bool selected() const { return selected_; }

    std::vector<uint8_t> memory;
    std::vector<uint8_t> id;
    Timing timing;
    // Status register 2 (35h): bit 1 is the quad-enable bit, which every vendor demo sets.
    uint8_t status2 = 0;
    // The next program or erase starts and never finishes, as a failed part can.
    bool hangOnNextOperation = false;
    // Program and erase commands are taken but change nothing, as with protection bits set.
    bool writeProtected = false;
    // Left in continuous-read mode by earlier firmware: every chip-select period reads from
    // the address in its first three bytes, until a period that starts with FF.
    bool continuousRead = false;
    // The chip-select periods so far (up to kLogLimit), as the bytes clocked in ("9f 00 00").
    std::vector<std::string> log;
    static constexpr size_t kLogLimit = 100000;

  private:
    void commit(uint64_t now);
    uint32_t address() const;
    std::string periodText() const;

    // Highest SCLK for the standard read (03h) by the manufacturer byte of the id.
    double readLimitHz() const;

    std::vector<uint8_t> in_;  // bytes of the current chip-select period
    double sclkHz_ = 0;
    bool selected_ = false;
    bool writeEnabled_ = false;
    bool resetEnabled_ = false;
    uint64_t busyUntil_ = 0;
};

}  // namespace k210regs
