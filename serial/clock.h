#pragma once

#include <atomic>
#include <mutex>

// Time source for every wait and time-out in the system. Production code runs on the steady
// clock; tests run on a virtual clock whose sleeps advance time at once, so minutes of the
// protocols' pauses cost nothing and can be asserted exactly.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary, fixed epoch; never goes backwards.
    virtual double now() const = 0;
    // Blocks the caller for `seconds` (virtual clocks advance instead).
    virtual void sleepFor(double seconds) = 0;
    // True when sleeping only moves the clock's own time.
    virtual bool isVirtual() const { return false; }
    // Blocks until now() >= t.
    void sleepUntil(double t);
};

class SteadyClock : public Clock {
public:
    double now() const override;
    void sleepFor(double seconds) override;
    // The process-wide steady clock.
    static SteadyClock& instance();
};

// A clock for tests: time moves only through sleepFor() and advance(). Safe to share between
// threads; concurrent sleepers simply add up their time.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(double start = 1000.0) : now_(start) {}
    double now() const override;
    void sleepFor(double seconds) override;
    bool isVirtual() const override { return true; }
    void advance(double seconds) { sleepFor(seconds); }

private:
    mutable std::mutex mutex_;
    double now_;
};

// A point in time on a given clock, for "wait at most this long" loops.
class Deadline {
public:
    Deadline(const Clock& clock, double seconds) : clock_(&clock), end_(clock.now() + seconds) {}
    bool expired() const { return clock_->now() >= end_; }
    // Seconds left, never negative.
    double remaining() const;
    double end() const { return end_; }

private:
    const Clock* clock_;
    double end_;
};
