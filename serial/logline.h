#pragma once

#include <QString>

#include <functional>

// Diagnostic lines of the bridge and the board link: one line per write to standard output,
// flushed at once so that a reader on a pipe sees it immediately. Thread-safe.
namespace logline {

// Writes `text` and a line feed.
void write(const QString& text);

// `text` with every control character (C0, DEL, C1) written as \xNN, and a backslash doubled
// where it could be read as the start of such an escape (before `x`, another backslash or an
// escaped character), so that text from outside (a request's Host or Origin, a server's reason)
// cannot break a log line, forge one, or send a terminal escape sequence, while a Windows path
// reads as it is written.
QString printable(const QString& text);

// The same for bytes that may not be UTF-8: each byte outside printable ASCII becomes \xNN.
QString printable(const QByteArray& bytes);

// Sends lines to `sink` instead of standard output (tests); an empty function restores
// standard output. Returns the previous sink.
std::function<void(const QString&)> setSink(std::function<void(const QString&)> sink);

}  // namespace logline
