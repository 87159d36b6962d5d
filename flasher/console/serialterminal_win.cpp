#include "flasher/console/serialterminal.h"
#include "platform/textout.h"

#include <windows.h>

#include <cstdio>

namespace {
// Up to `most` bytes from `in`; sets `*ended` at the end of the input or on a failed read.
QByteArray readSome(HANDLE in, DWORD most, bool* ended) {
    QByteArray bytes(int(most), Qt::Uninitialized);
    DWORD got = 0;
    if (!ReadFile(in, bytes.data(), most, &got, nullptr) || got == 0) {
        *ended = true;
        return {};
    }
    bytes.resize(int(got));
    return bytes;
}
}  // namespace

struct RawConsole::State {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool console = false;
    DWORD savedMode = 0;
};

RawConsole::RawConsole() : state_(new State) {
    state_->in = GetStdHandle(STD_INPUT_HANDLE);
    state_->out = GetStdHandle(STD_OUTPUT_HANDLE);
    // GetConsoleMode fails on a handle that is not a console, which leaves console false and sends
    // readKeys down the pipe path.
    if (GetConsoleMode(state_->in, &state_->savedMode)) {
        // No line editing, no echo and no Ctrl-C handling: every key goes to the board.
        const DWORD raw =
            state_->savedMode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
        state_->console = SetConsoleMode(state_->in, raw) != 0;
    }
}

RawConsole::~RawConsole() {
    if (state_->console) SetConsoleMode(state_->in, state_->savedMode);
    delete state_;
}

QByteArray RawConsole::readKeys(int timeoutMs, bool* ended) {
    *ended = false;
    QByteArray keys;
    if (state_->console) {
        if (WaitForSingleObject(state_->in, DWORD(timeoutMs)) != WAIT_OBJECT_0) return keys;
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputA(state_->in, records, 64, &count)) {
            *ended = true;
            return keys;
        }
        for (DWORD i = 0; i < count; ++i) {
            const INPUT_RECORD& r = records[i];
            if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
            const char c = r.Event.KeyEvent.uChar.AsciiChar;
            for (WORD n = 0; c != 0 && n < r.Event.KeyEvent.wRepeatCount; ++n) keys += c;
        }
        return keys;
    }
    // A file (or the null device) never makes a read wait: read it as it comes, up to its end.
    if (GetFileType(state_->in) != FILE_TYPE_PIPE) return readSome(state_->in, 256, ended);
    // Input from a pipe: take what is there, without blocking past the time-out.
    DWORD available = 0;
    if (!PeekNamedPipe(state_->in, nullptr, 0, nullptr, &available, nullptr)) {
        *ended = true;
        return keys;
    }
    if (available == 0) {
        Sleep(DWORD(timeoutMs));
        return keys;
    }
    return readSome(state_->in, available, ended);
}

void RawConsole::write(const QByteArray& bytes) {
    DWORD written = 0;
    const char* p = bytes.constData();
    DWORD left = DWORD(bytes.size());
    // A write that succeeds with zero bytes also stops the loop, which would otherwise spin
    // forever.
    while (left > 0 && WriteFile(state_->out, p, left, &written, nullptr) && written > 0) {
        p += written;
        left -= written;
    }
}

void RawConsole::note(const QString& text) {
    textout::write_local(stderr, text + QStringLiteral("\r\n"));
}

void RawConsole::error(const QString& text) {
    textout::write_local(stderr, text + QStringLiteral("\r\n"));
}
