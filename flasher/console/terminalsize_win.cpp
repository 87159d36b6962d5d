#include "flasher/console/terminalsize.h"

#include <windows.h>

#include <cstring>

std::optional<TermSize> TerminalSize::_getTerminalSize_windows() {
    try {
        // Standard error, standard-handle number -12.
        HANDLE handle = GetStdHandle(static_cast<DWORD>(-12));
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info))
            return std::nullopt;
        // The 22-byte record: eleven little-endian 16-bit fields, the fifth unsigned.
        unsigned char raw[22];
        static_assert(sizeof(info) == sizeof(raw), "screen-buffer record is 22 bytes");
        std::memcpy(raw, &info, sizeof(raw));
        auto field = [&raw](int index) {
            return static_cast<qint16>(raw[2 * index] | (raw[2 * index + 1] << 8));
        };
        const int left = field(5), top = field(6), right = field(7), bottom = field(8);
        return TermSize{right - left + 1, bottom - top + 1};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<TermSize> TerminalSize::ioctl_GWINSZ(int) {
    return std::nullopt;
}

// Windows has no window-size request on descriptors; only the variables can answer.
std::optional<TermSize> TerminalSize::_getTerminalSize_linux() const {
    return fromEnvironment();
}
