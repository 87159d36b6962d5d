/*
 * Asks the terminal driver for the window size through each descriptor in turn, then through the
 * controlling terminal, and last reads the environment. The first answer wins.
 */
#include "flasher/console/terminalsize.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::optional<TermSize> TerminalSize::_getTerminalSize_windows() {
    return std::nullopt;
}

std::optional<TermSize> TerminalSize::ioctl_GWINSZ(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    // The answer is used whatever its values, zero columns included.
    return TermSize{static_cast<short>(ws.ws_col), static_cast<short>(ws.ws_row)};
}

std::optional<TermSize> TerminalSize::_getTerminalSize_linux() const {
    for (int fd : descriptors)
        if (auto size = ioctl_GWINSZ(fd)) return size;
    // This finds the terminal even when the listed descriptors are all redirected. O_NOCTTY keeps
    // the open from making it the controlling terminal of this process.
    const int fd = ::open(controllingTerminal.toLocal8Bit().constData(), O_RDONLY | O_NOCTTY);
    if (fd >= 0) {
        auto size = ioctl_GWINSZ(fd);
        ::close(fd);
        if (size) return size;
    }
    return fromEnvironment();
}
