#pragma once

// Outputs of the independent programs the tests compare against (zip, openssl, cjpeg, djpeg,
// sha256sum, the RISC-V tools, Python's zipfile). The fixture scripts beside the tests make them
// on the build machine before any test runs, since a test built for Windows cannot start these
// Linux programs; each test target gets the folder as ZC_FIXTURE_DIR.
//
// A request is named by everything that goes into it: the program, its arguments, the files it
// is handed and its standard input. The scripts (tests/common/toolstore.py) name their outputs
// by the same digest, so a test whose inputs drift from its script's finds no fixture and says
// which request it looked for.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#ifndef ZC_FIXTURE_DIR
#error "the test target is missing zc_use_fixtures() in its CMakeLists.txt"
#endif

namespace fixture {

struct Request {
    QString program;
    QStringList args;
    QList<QPair<QString, QByteArray>> files;  // written into the program's working folder
    QByteArray input;                         // its standard input
};

// The request's name: SHA-256 over its parts, each as a netstring ("<length>:<bytes>,").
inline QString digest(const Request& r) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    const auto part = [&h](const QByteArray& b) {
        h.addData(QByteArray::number(b.size()) + ':' + b + ',');
    };
    part(r.program.toUtf8());
    part(QByteArray::number(r.args.size()));
    for (const QString& a : r.args) part(a.toUtf8());
    part(QByteArray::number(r.files.size()));
    for (const auto& [name, bytes] : r.files) {
        part(name.toUtf8());
        part(bytes);
    }
    part(r.input);
    return QString::fromLatin1(h.result().toHex());
}

// A file a fixture script wrote, by its path below the fixture folder.
inline QString path(const QString& relative) {
    return QStringLiteral(ZC_FIXTURE_DIR "/") + relative;
}

// The bytes of such a file; a missing one fails the calling test.
inline QByteArray bytes(const QString& relative) {
    QFile f(path(relative));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no fixture " << f.fileName().toStdString();
        return {};
    }
    return f.readAll();
}

// What the program wrote for `request` (its standard output, or the archive it made); a
// request no script made fails the calling test.
inline QByteArray output(const Request& request) {
    QFile f(path(QStringLiteral("tools/") + digest(request)));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no fixture for `" << request.program.toStdString() << ' '
                      << request.args.join(QLatin1Char(' ')).toStdString() << "` with "
                      << request.files.size() << " files and " << request.input.size()
                      << " input bytes (" << f.fileName().toStdString()
                      << "); the fixture script beside the test makes its requests";
        return {};
    }
    return f.readAll();
}

}  // namespace fixture
