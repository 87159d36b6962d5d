#include "platform/stdinlines.h"

#include <sys/stat.h>
#include <unistd.h>

bool StdinLines::input_is_pipe() {
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool StdinLines::input_is_terminal() {
    return isatty(STDIN_FILENO) != 0;
}
