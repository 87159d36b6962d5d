#pragma once

// Helpers shared by the transfer tests: hex literals and external programs used as oracles.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

inline QByteArray hexBytes(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Runs `program` with `args` in `workDir` (optionally feeding `input`) and returns its
// standard output; a failure to start or a non-zero status fails the calling test.
inline QByteArray runTool(const QString& program, const QStringList& args,
                          const QString& workDir = {}, const QByteArray& input = {}) {
    QProcess p;
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForStarted(30000)) {
        ADD_FAILURE() << "cannot start " << program.toStdString();
        return {};
    }
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString()
                      << " failed: " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

// SHA-256 by the system's sha256sum, as raw bytes.
inline QByteArray sha256sum(const QByteArray& data) {
    const QByteArray out = runTool(QStringLiteral("sha256sum"), {QStringLiteral("-")}, {}, data);
    return QByteArray::fromHex(out.left(64));
}
