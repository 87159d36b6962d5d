#pragma once

#include <QString>

#include <functional>

// Diagnostic lines of the bridge and the board link: one line per write to standard output,
// flushed at once so that a reader on a pipe sees it immediately. Thread-safe.
namespace logline {

// Writes `text` and a line feed.
void write(const QString& text);

// Sends lines to `sink` instead of standard output (tests); an empty function restores
// standard output. Returns the previous sink.
std::function<void(const QString&)> setSink(std::function<void(const QString&)> sink);

}  // namespace logline
