#pragma once

#include <functional>

// Termination requests to the bridge (Ctrl-C and SIGTERM where there is no tray to choose Exit
// from). Each platform has its own file (stopsignals_linux.cpp, stopsignals_other.cpp).

// From now on the first SIGINT or SIGTERM calls `first` with the signal's number on the GUI
// thread's event loop; a second one, while the first is being dealt with, ends the process at
// once as the signal's default action does. Call once, with the application object built.
void watchStopSignals(std::function<void(int)> first);

// Ends the process as `signal` would have without a handler (its default action), so that the
// exit status tells the caller what ended the program.
[[noreturn]] void endBySignal(int signal);
