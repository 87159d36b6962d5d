#pragma once

// Puts something else in place of the test process's standard input for one scope (a pipe
// the test writes, a file), as a program's parent would, and puts the real one back after.

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace stdinswap {
inline int dupFd(int fd) {
    return _dup(fd);
}
inline void moveTo(int from, int to) {
    _dup2(from, to);
    // The Windows API reads the standard handle, not the C library's descriptor.
    if (to == 0) SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(0)));
}
inline void closeFd(int fd) {
    _close(fd);
}
inline bool makePipe(int fds[2]) {
    return _pipe(fds, 4096, _O_BINARY) == 0;
}
inline long writeFd(int fd, const char* p, unsigned n) {
    return _write(fd, p, n);
}
inline int openForReading(const char* path) {
    return _open(path, _O_RDONLY | _O_BINARY);
}
}  // namespace stdinswap
#else
#include <fcntl.h>
#include <unistd.h>

namespace stdinswap {
inline int dupFd(int fd) {
    return dup(fd);
}
inline void moveTo(int from, int to) {
    dup2(from, to);
}
inline void closeFd(int fd) {
    close(fd);
}
inline bool makePipe(int fds[2]) {
    return pipe(fds) == 0;
}
inline long writeFd(int fd, const char* p, unsigned n) {
    return long(write(fd, p, n));
}
inline int openForReading(const char* path) {
    return open(path, O_RDONLY);
}
}  // namespace stdinswap
#endif

// Standard input reads from descriptor `fd` (taken over) while this object lives.
class StdinSwap {
  public:
    explicit StdinSwap(int fd) : saved_(stdinswap::dupFd(0)) {
        stdinswap::moveTo(fd, 0);
        stdinswap::closeFd(fd);
        std::clearerr(stdin);
    }
    ~StdinSwap() {
        stdinswap::moveTo(saved_, 0);
        stdinswap::closeFd(saved_);
        std::clearerr(stdin);
    }
    StdinSwap(const StdinSwap&) = delete;
    StdinSwap& operator=(const StdinSwap&) = delete;

  private:
    int saved_;
};
