// Standard input as a Qt program (QProcess) hands it to its children on Windows: the client end
// of a named pipe opened for overlapped I/O. A plain synchronous read of such a handle may come
// back with nothing read while the pipe is still open, which the C library takes for the end of
// the input.
#include "platform/stdinlines.h"
#include "stdinswap.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// The parent's writing end and the child's reading end, both overlapped, as QProcess makes them.
struct OverlappedPipe {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;

    OverlappedPipe() {
        const std::wstring name =
            L"\\\\.\\pipe\\zc-stdin-test-" + std::to_wstring(GetCurrentProcessId());
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20, 0, 0, nullptr);
        client = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~OverlappedPipe() { close(); }
    void close() {
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        server = INVALID_HANDLE_VALUE;
    }
    bool write(const char* text) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        BOOL ok = WriteFile(server, text, DWORD(strlen(text)), &done, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(server, &ov, &done, TRUE);
        CloseHandle(ov.hEvent);
        return ok && done == strlen(text);
    }
};

void runEvents(int ms, const std::function<bool()>& until) {
    QElapsedTimer t;
    t.start();
    while (!until() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Quiet spells before and between lines are no end; the lines arrive; the parent closing its
// end is the end.
TEST(StdinLines, OverlappedPipeOfAQtParent) {
    OverlappedPipe pipe;
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipe.client), _O_RDONLY);
    ASSERT_GE(fd, 0);
    StdinSwap swap(fd);
    ASSERT_TRUE(StdinLines::input_is_pipe());
    StdinLines input;
    QStringList lines;
    bool ended = false;
    QObject::connect(&input, &StdinLines::lineRead, [&](const QString& l) { lines << l; });
    QObject::connect(&input, &StdinLines::ended, [&] { ended = true; });
    const QStringList sent = {"plug", "stall-flash", "heal", "unplug"};
    for (const QString& line : sent) {
        runEvents(700, [&] { return ended; });
        ASSERT_FALSE(ended) << "a quiet open pipe was taken for the end, after " << lines.size()
                            << " lines";
        ASSERT_TRUE(pipe.write(qPrintable(line + "\r\n")));
        const int before = int(lines.size());
        runEvents(10000, [&] { return ended || lines.size() > before; });
    }
    EXPECT_EQ(lines, sent);
    pipe.close();
    runEvents(10000, [&] { return ended; });
    EXPECT_TRUE(ended);
}

}  // namespace
