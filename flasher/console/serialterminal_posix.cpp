/*
 * Puts the terminal on standard input into raw mode for the life of a RawConsole and moves bytes
 * between it and the caller. The constructor saves the old settings twice, in the object for the
 * destructor and in a global for the signal handler, so either way out restores them. readKeys
 * waits for input with poll before it reads, while write goes directly to standard output and
 * messages go to standard error.
 */
#include "flasher/console/serialterminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// The settings to put back if the process is ended by a signal while the terminal is raw.
termios g_savedSettings{};

void restoreAndDie(int signal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
    // The default action must be back before the signal is raised again; otherwise this handler
    // would run once more instead of the process ending by that signal.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

struct RawConsole::State {
    bool raw = false;
    termios saved{};
};

RawConsole::RawConsole() : state_(new State) {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &state_->saved) == 0) {
        termios raw = state_->saved;
        // Every key, Ctrl-C and Ctrl-Z included, goes to the board; only Ctrl-] leaves.
        cfmakeraw(&raw);
        // The global is filled before the handlers are installed, because a signal may arrive at
        // once and the handler restores whatever it holds.
        g_savedSettings = state_->saved;
        for (int s : kEndingSignals) std::signal(s, restoreAndDie);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) state_->raw = true;
    }
}

RawConsole::~RawConsole() {
    if (state_->raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &state_->saved);
        for (int s : kEndingSignals) std::signal(s, SIG_DFL);
    }
    delete state_;
}

QByteArray RawConsole::readKeys(int timeoutMs, bool* ended) {
    *ended = false;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    // A time-out and a failed or interrupted poll look the same to the caller: no keys, and ended
    // still false.
    if (ready <= 0) return {};
    // Pending bytes win over a hang-up, so input that arrived before it is still delivered.
    if (!(pfd.revents & POLLIN)) {
        *ended = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        return {};
    }
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero bytes means end of input; an interrupted or would-block read leaves ended false so the
    // caller can try again.
    if (n <= 0) {
        *ended = n == 0 || (errno != EINTR && errno != EAGAIN);
        return {};
    }
    return QByteArray(buffer, int(n));
}

void RawConsole::write(const QByteArray& bytes) {
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= n;
    }
}

void RawConsole::note(const QString& text) {
    // In raw mode a bare line feed does not return the carriage.
    const QByteArray line = text.toLocal8Bit() + (state_->raw ? "\r\n" : "\n");
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
    fflush(stderr);
}

void RawConsole::error(const QString& text) {
    const QByteArray line = text.toLocal8Bit() + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
    fflush(stderr);
}
