#include "sim/k210regs/uartrx.h"

#include <algorithm>
#include <cmath>

namespace k210regs {

namespace {
constexpr int kSamplesPerBit = 16;
// Bits of a frame: start, eight data bits, stop.
constexpr int kStopBit = 9;
// The prescaler is 13 bits wide (16 divisor bits less the 4 of the oversampling, plus one).
constexpr int64_t kPrescalerWrap = 1 << 13;
// The sample counter as the byte is taken (pulse 9 of the stop bit counts it from 7 to 6).
constexpr uint32_t kCountAfterFrame = 6;

int bitOf(uint8_t byte, int k) {
    if (k == 0) return 0;
    if (k > 8) return 1;
    return (byte >> (k - 1)) & 1;
}
}  // namespace

void UartReceiver::send(double start, double bit, uint8_t byte) {
    line_.push_back({start, bit, byte, false});
    // A start found before stays the next one; only a line that had none may now have one.
    if (cache_.valid && !cache_.found) cache_.valid = false;
}

bool UartReceiver::upcoming(uint32_t div, double hz, Start* start, int64_t* done) const {
    if (!cache_.valid || cache_.div != div || cache_.hz != hz) {
        cache_.valid = true;
        cache_.div = div;
        cache_.hz = hz;
        cache_.found = findStart(hz, &cache_.start);
        if (cache_.found)
            cache_.done = cache_.start.cycle + pulseAt(kStopBit * kSamplesPerBit + 9, div);
    }
    *start = cache_.start;
    *done = cache_.done;
    return cache_.found;
}

int64_t UartReceiver::pulseAt(int n, uint32_t div) const {
    const int64_t d = div >> 4;
    if (older_) return n * (d + 1);
    const int64_t rem = div & 15;
    if (d == 0) {
        // Below 16 the prescaler's reload underflows on pulses that do not wait: the wrap
        // decides those intervals.
        int64_t at = 0;
        uint32_t count = sampleCount_;
        for (int m = 0; m < n; ++m) {
            const int64_t reload =
                (d - 1 + (count < rem ? 1 : 0) + kPrescalerWrap) % kPrescalerWrap;
            at += reload + 1;
            count = m == 0 ? kSamplesPerBit - 1 : (count + kSamplesPerBit - 1) % kSamplesPerBit;
        }
        return at;
    }
    // The first pulse waits by the counter the last frame left; after that, of the pulses
    // 1..n-1 those whose counter (15 down to 0 in each bit) is below the remainder.
    const int64_t first = d + (sampleCount_ < rem ? 1 : 0);
    const int64_t m = n - 1, part = m % kSamplesPerBit;
    const int64_t extra = (m / kSamplesPerBit) * rem + std::max<int64_t>(0, part - (16 - rem));
    return first + m * d + extra;
}

bool UartReceiver::findStart(double hz, Start* start) const {
    const int64_t idle = int64_t(std::ceil(idleFrom_ * hz));
    auto it = std::upper_bound(line_.begin(), line_.end(), idleFrom_,
                               [](double v, const Character& c) { return v < c.start; });
    size_t index = it == line_.begin() ? 0 : size_t(it - line_.begin()) - 1;
    for (; index < line_.size(); ++index) {
        const Character& c = line_[index];
        for (int k = 0; k < kStopBit;) {
            if (bitOf(c.byte, k)) {
                ++k;
                continue;
            }
            int j = k;
            while (j + 1 < kStopBit && !bitOf(c.byte, j + 1)) ++j;
            const double low = c.start + k * c.bit, high = c.start + (j + 1) * c.bit;
            // Four cycles that each see the line low, the first of them while idle.
            const int64_t first = std::max(idle, int64_t(std::ceil(low * hz)));
            if (double(first + 3) < high * hz) {
                *start = {first + 3, index, k == 0};
                return true;
            }
            k = j + 1;
        }
    }
    return false;
}

void UartReceiver::prune(double until) {
    while (!line_.empty() && line_.front().start + 10 * line_.front().bit <= until) {
        if (!line_.front().matched) ++wrong;
        line_.pop_front();
        if (cache_.valid && cache_.found) --cache_.start.index;
    }
}

bool UartReceiver::next(double until, uint32_t div, double hz, Frame* frame) {
    Start s;
    int64_t done;
    if (!upcoming(div, hz, &s, &done)) {
        prune(until);
        return false;
    }
    if (double(done) / hz > until) {
        prune(std::min(double(s.cycle) / hz, until));
        return false;
    }
    // The votes come in time order, from the frame's start on.
    size_t at = s.index;
    auto level = [&](double t) {
        while (at + 1 < line_.size() && line_[at + 1].start <= t) ++at;
        const Character& c = line_[at];
        return bitOf(c.byte, int(std::floor((t - c.start) / c.bit)));
    };
    uint8_t byte = 0;
    for (int b = 1; b <= 8; ++b) {
        int ones = 0;
        for (int p = 6; p <= 8; ++p)
            ones += level(double(s.cycle + pulseAt(b * kSamplesPerBit + p, div)) / hz);
        if (ones >= 2) byte |= uint8_t(1u << (b - 1));
    }
    Character& c = line_[s.index];
    frame->at = double(done) / hz;
    frame->byte = byte;
    frame->spurious = !s.startBit;
    if (s.startBit) {
        c.matched = true;
        if (byte != c.byte) ++wrong;
    }
    sampleCount_ = kCountAfterFrame;
    idleFrom_ = double(done + 1) / hz;
    cache_.valid = false;
    prune(std::min(idleFrom_, until));
    return true;
}

double UartReceiver::nextDone(uint32_t div, double hz) const {
    Start s;
    int64_t done;
    if (upcoming(div, hz, &s, &done)) return double(done) / hz;
    if (line_.empty()) return INFINITY;
    return line_.back().start + 10 * line_.back().bit;
}

}  // namespace k210regs
