#include "flasher/cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr unsigned char kStop = 0;  // not a signal number: the watcher's cue to end

// The handler only writes the signal's number into this pipe; the watcher thread does the rest
// (nothing else a job's cancel needs is safe inside a signal handler).
int g_pipe[2] = {-1, -1};

void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

[[noreturn]] void dieBy(int signal) {
    ::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
    // Only reached if the signal was blocked somewhere: end with the status a shell would show.
    ::_exit(128 + signal);
}

// The next byte from the pipe within `timeoutMs` (-1: no limit); -1 when none came.
int nextByte(int timeoutMs) {
    pollfd pfd{g_pipe[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

struct JobInterrupt::State {
    std::function<bool()> jobRunning;
    std::function<void()> cancel;
    double grace = 30;
    std::atomic<int> received{0};
    struct sigaction previous[std::size(kSignals)] = {};
    bool installed[std::size(kSignals)] = {};
    std::thread watcher;

    void watch() {
        for (;;) {
            const int signal = nextByte(-1);
            if (signal <= 0) return;  // kStop, or the pipe is gone
            if (!jobRunning()) dieBy(signal);
            received = signal;
            cancel();
            // The job ends at its next check; a second request, or a job that does not end
            // in time, ends the program at once.
            const int again = nextByte(int(grace * 1000));
            if (again == kStop) return;
            dieBy(again > 0 ? again : signal);
        }
    }
};

JobInterrupt::JobInterrupt(std::function<bool()> jobRunning, std::function<void()> cancel,
                           double graceSeconds)
    : state_(new State) {
    state_->jobRunning = std::move(jobRunning);
    state_->cancel = std::move(cancel);
    state_->grace = graceSeconds;
    if (::pipe(g_pipe) != 0) return;  // no pipe: signals keep their default action
    for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe must never block the handler; the first bytes are all that matter.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    state_->watcher = std::thread([state = state_] { state->watch(); });
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        state_->installed[i] = ::sigaction(kSignals[i], &action, &state_->previous[i]) == 0;
    }
}

JobInterrupt::~JobInterrupt() {
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (state_->installed[i]) ::sigaction(kSignals[i], &state_->previous[i], nullptr);
    if (state_->watcher.joinable()) {
        const unsigned char stop = kStop;
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &stop, 1);
        state_->watcher.join();
    }
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    delete state_;
}

bool JobInterrupt::interrupted() const {
    return state_->received != 0;
}

void JobInterrupt::endAsRequested() {
    dieBy(state_->received);
}
