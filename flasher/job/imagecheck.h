#pragma once

#include <QByteArray>
#include <QString>

class Burnlet;

// The checks a job makes before it opens a port: what can be known wrong about the firmware
// file and the key without a chip. A refusal throws RefusedError with an ERROR-tagged message
// that names the file and the reason; nothing has been sent to the board then. A key given
// with a package draws a warning. A file that does not exist passes: the job reports it in
// its turn.
void check_before_port(Burnlet& job);
// The same checks for the file at `path` (the firmware to write, or the file to verify).
void check_firmware_file(Burnlet& job, const QString& path);

// Hexadecimal text to bytes; blanks between byte pairs are allowed. Anything else throws
// FlasherError naming the position of the first character that is not a hexadecimal digit.
QByteArray decode_hex_key(const QString& text);

// True when a file with the first bytes `head` is taken as a package: a ZIP archive whose name
// ends in ".kfpkg", in any letter case. Any other ZIP archive is written as a plain image.
bool is_package(const QString& path, const QByteArray& head);
// True when the name of `path` ends in ".kfpkg", in any letter case.
bool named_package(const QString& path);

// True when `head` (the first bytes of a file) is a web page: after blanks and a byte-order
// mark it begins with "<!DOCTYPE html" or "<html", in any case.
bool looks_like_web_page(const QByteArray& head);
