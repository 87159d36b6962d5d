#include "platform/textout.h"

#include <windows.h>

#include <io.h>

namespace {
// Where `stream` writes: its descriptor's handle or, for a GUI program's standard streams,
// which have no descriptor, the process's standard handle.
HANDLE handleOf(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd >= 0) {
        const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) return handle;
    }
    if (stream == stdout) return GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == stderr) return GetStdHandle(STD_ERROR_HANDLE);
    return nullptr;
}

// The console screen behind `stream`, or null when it goes to a pipe, a file or nowhere.
HANDLE consoleOf(std::FILE* stream) {
    const HANDLE handle = handleOf(stream);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return nullptr;
    return handle;
}

bool hasHandle(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}
}  // namespace

bool textout::write_console(std::FILE* stream, const QString& text) {
    const HANDLE console = consoleOf(stream);
    if (!console) return false;
    std::fflush(stream);
    // WriteConsoleW takes characters, not bytes: no code page stands between the text and
    // what the console shows.
    const auto* p = reinterpret_cast<const wchar_t*>(text.utf16());
    DWORD left = DWORD(text.size());
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, p, left, &written, nullptr) || written == 0) break;
        p += written;
        left -= written;
    }
    return true;
}

void textout::use_parent_console() {
    const bool out = hasHandle(STD_OUTPUT_HANDLE);
    const bool err = hasHandle(STD_ERROR_HANDLE);
    if (out && err) return;
    // Started from the Start menu there is no parent console, and nothing is shown.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    const HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return;
    // Text goes to the console through the standard handles (write_console); the C streams
    // follow where the C library lets them be reopened.
    if (!out) {
        SetStdHandle(STD_OUTPUT_HANDLE, screen);
        (void)std::freopen("CONOUT$", "w", stdout);
    }
    if (!err) {
        SetStdHandle(STD_ERROR_HANDLE, screen);
        (void)std::freopen("CONOUT$", "w", stderr);
    }
}
