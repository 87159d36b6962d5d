#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace k210regs {

// UARTHS's receiver as the UART block's public RTL builds it, cycle by cycle of the clock that
// drives it, fed with the characters a host puts on the line.
//
// Current revision (since January 2018): while idle, a start is taken on the fourth
// consecutive cycle that sees the line low. A prescaler then gives sixteen sample pulses per
// bit; it reloads with div >> 4 and the last (div % 16) pulses of every bit wait one cycle
// more, so that a bit lasts exactly `div` cycles. Which pulses wait is decided by the sample
// counter, and the first pulse after a start decides it from the counter the previous frame
// left (state carried from byte to byte). Each bit is the majority of pulses 6, 7 and 8 of its
// sixteen; the byte is taken at pulse 9 of the stop bit, which is not checked, and the
// receiver is idle again from the next cycle: a receiver slower than the line looks for the
// next start edge late, and the delay adds up over characters sent back to back.
//
// Older revision (before January 2018): the prescaler reloads with div >> 4 on every pulse,
// so a bit lasts 16 * (div / 16 + 1) cycles; the rest is the same.
//
// Which revision the K210 carries is documented nowhere. The value of the sample counter
// after reset is not given by the RTL (a register without a reset value); 0 is a guess.
class UartReceiver {
  public:
    explicit UartReceiver(bool older = false) : older_(older) {}

    // A character on the line: its start edge at `start` seconds, bits of `bit` seconds, one
    // stop bit. Characters come in the order they are sent.
    void send(double start, double bit, uint8_t byte);

    struct Frame {
        double at;      // when the receiver hands the byte on
        uint8_t byte;   // what it read
        bool spurious;  // began anywhere but in a start bit
    };
    // Takes the next frame the receiver completes at or before `until`, running with divisor
    // `div` on a clock of `hz`; false when none does.
    bool next(double until, uint32_t div, double hz, Frame* frame);
    // When the next frame is complete, or, with no start on the line, when the last character
    // has passed; infinity when the line is idle.
    double nextDone(uint32_t div, double hz) const;
    // Characters not yet fully passed.
    bool busy() const { return !line_.empty(); }
    // Characters sent that were not read as sent: read wrongly, or lost to a receiver out of
    // step (no frame began in their start bit).
    uint64_t wrong = 0;

  private:
    struct Character {
        double start, bit;
        uint8_t byte;
        bool matched;  // a frame began in its start bit
    };
    // Where the receiver finds its next start: cycle, character, and whether it is that
    // character's start bit.
    struct Start {
        int64_t cycle;
        size_t index;
        bool startBit;
    };
    bool findStart(double hz, Start* start) const;
    // The next start and the cycle its frame completes, kept until the line, the state or the
    // divisor and clock change.
    bool upcoming(uint32_t div, double hz, Start* start, int64_t* done) const;
    // Cycles from the start to sample pulse `n` (1 = the first pulse of the start bit).
    int64_t pulseAt(int n, uint32_t div) const;
    void prune(double until);

    bool older_;
    std::deque<Character> line_;
    double idleFrom_ = 0;       // seconds from which the receiver looks for a start
    uint32_t sampleCount_ = 0;  // the sample counter the last frame left
    mutable struct {
        bool valid = false, found = false;
        uint32_t div = 0;
        double hz = 0;
        Start start{};
        int64_t done = 0;
    } cache_;
};

}  // namespace k210regs
