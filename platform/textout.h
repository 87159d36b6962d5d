#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

// Text for standard output or error. A Windows console shows the characters themselves
// (its code page is neither the ANSI one nor UTF-8 by default); a pipe, a file or a POSIX
// terminal gets the bytes of the encoding named. Each write is flushed.
namespace textout {

// In the platform's default 8-bit encoding when the text goes to bytes.
void write_local(std::FILE* stream, const QString& text);
// In UTF-8 when the text goes to bytes.
void write_utf8(std::FILE* stream, const QString& text);

// Shows `text` on the console behind `stream` and returns true, or returns false when `stream`
// is no console that takes text (always, outside Windows). Flushes `stream` first, so that
// earlier bytes stay in order.
bool write_console(std::FILE* stream, const QString& text);

// Lets a program without a console of its own (a Windows GUI program) print its answers to
// the console it was started from; standard output and error already going to a pipe or a
// file are left alone. Does nothing elsewhere.
void use_parent_console();

}  // namespace textout
