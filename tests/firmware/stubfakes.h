#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Host-side stand-ins for the stub's line and flash seams, with everything the core does to
// them recorded. The seams are free C functions, so there is one of each per test process.
struct FakeLine {
    QByteArray sent;                     // every byte the core put on the line
    std::vector<uint32_t> rates;         // rates switched to, in order
    int flushedBytes = 0;                // bytes sent when the last flush happened
    bool unflushedAtRateChange = false;  // a rate switch came with bytes not yet flushed
    bool refuseRates = false;            // stub_io_set_rate fails
    // The transmit FIFO fills after every this many bytes (0: never) and then reports itself
    // full twice before it has drained, so that a core with work to do does it between bytes.
    int fullEvery = 0;
    int queued = 0;        // bytes put since the FIFO last drained
    int fullPolls = 0;     // times the core found the FIFO full
    bool runsDry = false;  // the FIFO has run empty whenever the core asks
    uint32_t micros = 0;   // what stub_io_micros answers
    uint32_t overruns = 0; // what stub_io_overruns answers
};

struct FakeFlash {
    static constexpr uint32_t kSize = 1u << 20;  // matches the id below
    std::vector<uint8_t> cells = std::vector<uint8_t>(kSize, 0xFF);
    uint8_t id[3] = {0xEF, 0x40, 0x14};
    int quadEnabled = 0;  // what stub_flash_quad_enabled answers
    std::optional<uint32_t> initType;
    std::vector<std::string> erases;  // "4k 0x1000", "64k 0x10000", "chip"
    // Programming this address clears one bit more than asked, as a failing cell would.
    std::optional<uint32_t> weakCell;
    // Bytes on the line when the first erase since the last reset of this field began.
    std::optional<int> sentAtFirstErase;
    // A program or erase was started and not yet waited for.
    bool busy = false;
    // Set when a page program crossed a page or programmed cells that were not erased, or the flash
    // was used while busy.
    std::string misuse;
    int reads = 0;  // read commands
    // A read that covers this address fails, as with a flash that stopped answering.
    std::optional<uint32_t> failReadAt;

    // Fills every cell with a position-dependent pattern that no erase or write produces.
    void fillPattern();
    static uint8_t patternAt(uint32_t address) { return uint8_t(address * 7 + (address >> 8) + 1); }
};

FakeLine& fakeLine();
FakeFlash& fakeFlash();
// Fresh fakes and a core in its power-on state.
void resetStubWorld();
