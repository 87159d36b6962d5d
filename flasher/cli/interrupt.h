#pragma once

#include <functional>

// Ctrl-C and termination requests while a job runs (SIGINT and SIGTERM; on Windows the
// console's Ctrl-C, Ctrl-Break and close events) become a cancel of that job, so that it closes
// its port and removes its temporary folder before the program ends the way the request asked.
// Outside a job, at a second request, or when the job has not ended `graceSeconds` after the
// cancel, the program ends at once, as it would without this object. A signal that was ignored
// when the object was made stays ignored (a program started in the background keeps its
// immunity). One object per process; the implementation is per platform (interrupt_posix.cpp,
// interrupt_win.cpp).
class JobInterrupt {
  public:
    // `jobRunning` and `cancel` are called from a thread of this object's own.
    JobInterrupt(std::function<bool()> jobRunning, std::function<void()> cancel,
                 double graceSeconds = 30);
    ~JobInterrupt();
    JobInterrupt(const JobInterrupt&) = delete;
    JobInterrupt& operator=(const JobInterrupt&) = delete;

    // True once a request has cancelled the job.
    bool interrupted() const;
    // Ends the program the way the request would have; for after the job has cleaned up.
    [[noreturn]] void endAsRequested();

  private:
    struct State;
    State* state_;
};
