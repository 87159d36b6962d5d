/*
 * Puts real and virtual time behind one interface: sleepUntil() turns a time into a duration for
 * the clock's own sleepFor(), which blocks on the steady clock and only adds seconds on the
 * virtual one.
 */
#include "clock.h"

#include <chrono>
#include <thread>

void Clock::sleepUntil(double t) {
    const double d = t - now();
    if (d > 0) sleepFor(d);
}

double SteadyClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::sleepFor(double seconds) {
    if (seconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

double VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::sleepFor(double seconds) {
    if (seconds <= 0) return;
    std::lock_guard lock(mutex_);
    now_ += seconds;
}

double Deadline::remaining() const {
    const double r = end_ - clock_->now();
    // A deadline of 12 read at 15 gives 0, not -3.
    return r > 0 ? r : 0.0;
}
