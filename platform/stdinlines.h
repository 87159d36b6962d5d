#pragma once

#include <QObject>
#include <QString>

#include <cstdio>
#include <memory>

// Reads lines from standard input (or another stream) without blocking the event loop: a
// thread of its own waits for them, which works for a console, a pipe or a file on every
// platform. Each complete line is delivered, without its line end, on the thread that owns
// this object. The reading thread is left behind when the object goes, blocked in its read
// until the input ends or the process does.
class StdinLines : public QObject {
    Q_OBJECT
  public:
    explicit StdinLines(QObject* parent = nullptr, std::FILE* input = stdin);
    ~StdinLines() override;

    // True when standard input is a pipe: its end means that whoever started the program
    // closed it, where a terminal, a file or the null device ending means nothing.
    static bool input_is_pipe();
    // True when standard input is a terminal (a console on Windows).
    static bool input_is_terminal();
    // Waits for some bytes of `input` and puts up to `size` of them in `buffer`: how many, or 0
    // once the input has ended (or cannot be read). Bypasses the stream's own buffer.
    static long read_some(std::FILE* input, char* buffer, unsigned size);

  signals:
    // One line of input, trimmed of surrounding blanks.
    void lineRead(const QString& line);
    // The input has ended (after its last line, an unterminated one included).
    void ended();

  private:
    struct Relay;
    std::shared_ptr<Relay> relay_;
};
