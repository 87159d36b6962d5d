/*
 * Classifies standard input by its descriptor and reads raw bytes beneath the stdio buffer.
 */
#include "platform/stdinlines.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

bool StdinLines::input_is_pipe() {
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool StdinLines::input_is_terminal() {
    return isatty(STDIN_FILENO) != 0;
}

long StdinLines::read_some(std::FILE* input, char* buffer, unsigned size) {
    for (;;) {
        const ssize_t n = ::read(fileno(input), buffer, size);
        if (n >= 0) return long(n);
        // A read interrupted by a signal is retried; other errors return 0, just like end of
        // input.
        if (errno != EINTR) return 0;
    }
}
