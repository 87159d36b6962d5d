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
