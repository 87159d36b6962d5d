#include "stopsignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

// The Windows bridge is a program without a console: no Ctrl-C or termination signal reaches
// it, so there is nothing to watch.
void watchStopSignals(std::function<void(int)>) {}

void endBySignal(int signal) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(128 + signal);
}
