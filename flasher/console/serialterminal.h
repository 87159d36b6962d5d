#pragma once

#include "serial/serialport.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>

// The key that leaves the terminal: Ctrl-] (group separator).
inline constexpr char TERMINAL_EXIT_KEY = 0x1d;

// The user's console while the terminal runs: keys come in unprocessed (raw mode on a
// terminal, restored when this object goes away) and port bytes go out unfiltered. The
// implementation is per platform (serialterminal_posix.cpp, serialterminal_win.cpp).
class RawConsole {
  public:
    RawConsole();
    ~RawConsole();
    RawConsole(const RawConsole&) = delete;
    RawConsole& operator=(const RawConsole&) = delete;

    // Keys typed within `timeoutMs` milliseconds (possibly none). Sets `*ended` when the input
    // has reached its end (a closed pipe), after which no key will come.
    QByteArray readKeys(int timeoutMs, bool* ended);
    // Writes bytes to the console as they are and flushes them.
    void write(const QByteArray& bytes);
    // Writes an informational line of the terminal itself (standard error).
    void note(const QString& text);
    // Writes an error line on standard error while no console is in raw mode.
    static void error(const QString& text);

  private:
    struct State;
    State* state_;
};

// The relay loop shared by every platform: runs until the exit key, the end of input or a port
// failure (SerialError propagates).
inline void run_terminal_loop(SerialPort& port, RawConsole& console) {
    for (;;) {
        bool ended = false;
        const QByteArray keys = console.readKeys(10, &ended);
        const auto exitAt = keys.indexOf(TERMINAL_EXIT_KEY);
        const QByteArray toSend = exitAt < 0 ? keys : keys.left(exitAt);
        if (!toSend.isEmpty()) port.write(toSend);
        if (exitAt >= 0) return;
        // Take whatever the port has, waiting a little only when the keyboard was quiet.
        const qint64 waiting = port.bytesWaiting();
        const QByteArray incoming = port.read(waiting > 0 ? waiting : 4096, waiting > 0 ? 0 : 0.01);
        if (!incoming.isEmpty()) console.write(incoming);
        if (ended) return;
    }
}

// Opens `portName` through `ports` at 115,200 baud with DTR and RTS both released when
// `reset` is true (the board has just been restarted into its firmware) and both asserted
// otherwise, then relays keys to the port and port bytes to the console until the exit key
// (or the end of the console's input). Returns the process exit status: 0 when left, 1 when
// the port cannot be opened or fails while in use (the reason is written to standard error).
inline int open_terminal(PortFactory& ports, const QString& portName, bool reset) {
    std::unique_ptr<SerialPort> port;
    try {
        port = ports.create(portName);
        port->setBaudRate(115200);
        port->setDtr(!reset);
        port->setRts(!reset);
        port->open();
    } catch (const std::exception& e) {
        RawConsole::error(QStringLiteral("Could not open port %1: %2")
                              .arg(portName, QString::fromUtf8(e.what())));
        return 1;
    }
    RawConsole console;
    console.note(QStringLiteral("--- Terminal on %1 | 115200 8-N-1 ---").arg(portName));
    console.note(QStringLiteral("--- Quit: Ctrl+] ---"));
    try {
        run_terminal_loop(*port, console);
    } catch (const std::exception& e) {
        console.note(QStringLiteral("--- Port %1 failed: %2 ---")
                         .arg(portName, QString::fromUtf8(e.what())));
        port->close();
        return 1;
    }
    port->close();
    console.note(QStringLiteral("--- exit ---"));
    return 0;
}
