/*
 * Turns stop signals into a call on the event loop through a pipe. The handler writes the signal's
 * number as one byte, and a socket notifier reads it and calls the callback, where ordinary code
 * may run. SIGTERM, for example, travels as the byte 15.
 */
#include "stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_seen = 0;

// Only what is safe in a signal handler: a write to the pipe, or the default action at once.
extern "C" void onStopSignal(int signal) {
    // g_seen is never reset, so any later signal of either kind ends the process.
    if (g_seen) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The raised signal is blocked while its own handler runs; it takes effect on this return.
        return;
    }
    g_seen = 1;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

void watchStopSignals(std::function<void(int)> first) {
    // A second call, or a failed pipe, changes nothing and installs no handlers.
    if (g_pipe[0] >= 0 || ::pipe(g_pipe) != 0) return;
    ::fcntl(g_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(g_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier =
        new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, first = std::move(first)] {
                         char byte = 0;
                         if (::read(g_pipe[0], &byte, 1) != 1) return;
                         notifier->setEnabled(false);
                         first(int(static_cast<unsigned char>(byte)));
                     });
    // Installed last, when the pipe and its reader are ready.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void endBySignal(int signal) {
    // Death by a signal skips the usual flush at exit.
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    // Not reached for SIGINT and SIGTERM; the conventional status otherwise.
    std::_Exit(128 + signal);
}
