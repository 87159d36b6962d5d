#pragma once

#include <QByteArray>
#include <QString>

// One byte as a byte-string literal, the way error messages show bytes: b'A', b'\xdb',
// b'\\', b"'", b'\n', b'\t', b'\r'.
QString byteRepr(quint8 byte);

// The bytes of `data` as one byte-string literal (b'\xc0\x01').
QString bytesRepr(const QByteArray& data);
