#include "platform/stdinlines.h"

#include <windows.h>

#include <io.h>

bool StdinLines::input_is_pipe() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    return in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE;
}

bool StdinLines::input_is_terminal() {
    return _isatty(_fileno(stdin)) != 0;
}

// A pipe is read with an OVERLAPPED of its own: the pipes a Qt program (QProcess) gives its
// children are opened for overlapped I/O, and a read of such a handle without one, as the C
// library makes, may come back with nothing read while the pipe is still open (seen under Wine
// on a busy machine: a simulator took it for the end of its input and stopped). The same read
// serves pipes opened without overlapped I/O. Consoles, files and the null device are read
// through the C library, with its line-end handling.
long StdinLines::read_some(std::FILE* input, char* buffer, unsigned size) {
    const int fd = _fileno(input);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return 0;
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        const int n = _read(fd, buffer, size);
        return n > 0 ? n : 0;
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return 0;
    long result = 0;
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD got = 0;
        BOOL ok = ReadFile(handle, buffer, size, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(handle, &overlapped, &got, TRUE);
        if (!ok) break;  // the writer closed its end (ERROR_BROKEN_PIPE), or the pipe failed
        if (got > 0) {
            result = long(got);
            break;
        }
        // A write of nothing: wait for the next one.
    }
    CloseHandle(event);
    return result;
}
