#pragma once

// Helpers shared by the transfer tests: hex literals and external programs used as oracles
// (their outputs made before the tests run, by fixtures.py beside this file).

#include "tests/common/fixture.h"

#include <QByteArray>
#include <QString>

inline QByteArray hexBytes(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// AES-128-CBC of whole blocks by `openssl enc`, which adds no padding of its own here.
inline QByteArray opensslCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& data) {
    return fixture::output(
        {QStringLiteral("openssl"),
         {"enc", "-aes-128-cbc", "-nopad", "-K", QString::fromLatin1(key.toHex()), "-iv",
          QString::fromLatin1(iv.toHex())},
         {},
         data});
}

// SHA-256 by the system's sha256sum, as raw bytes.
inline QByteArray sha256sum(const QByteArray& data) {
    const QByteArray out = fixture::output({QStringLiteral("sha256sum"), {"-"}, {}, data});
    return QByteArray::fromHex(out.left(64));
}
