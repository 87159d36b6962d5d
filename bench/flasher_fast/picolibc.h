#pragma once

// The benchmarks' workload: 2 MiB of real RISC-V code and data, the .text and .rodata of
// picolibc's rv64imac libraries (both builds), made with the cross binutils; as they hold some
// 1.8 MB, the rest is their start again.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace picolibc {

constexpr qint64 kWorkload = 2 * 1024 * 1024;
inline const char* kPicolibc = "/usr/lib/picolibc/riscv64-unknown-elf/lib";

inline bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The .text and .rodata of every rv64imac library of picolibc, each library's objects merged
// into one section of each kind first; cut at 2 MiB.
inline QByteArray picolibcWorkload(const QTemporaryDir& dir) {
    const QString script = dir.filePath("merge.ld");
    QFile f(script);
    f.open(QIODevice::WriteOnly);
    f.write(
        "SECTIONS { .text : { *(.text .text.*) } "
        ".rodata : { *(.rodata .rodata.* .srodata .srodata.*) } }\n");
    f.close();
    QStringList archives;
    for (const QString& variant : {QString("rv64imac/lp64"), QString("release/rv64imac/lp64")})
        for (const QString& lib : QDir(QString(kPicolibc) + "/" + variant).entryList({"*.a"}))
            archives << QString(kPicolibc) + "/" + variant + "/" + lib;
    QByteArray out;
    int n = 0;
    for (const QString& archive : archives) {
        const QString merged = dir.filePath(QString("merged%1.o").arg(n++));
        if (!run("riscv64-unknown-elf-ld",
                 {"-r", "-T", script, "--whole-archive", archive, "-o", merged}))
            continue;
        for (const char* section : {".text", ".rodata"}) {
            const QString bin = merged + section;
            if (!run("riscv64-unknown-elf-objcopy", {"-O", "binary", "-j", section, merged, bin}))
                continue;
            QFile b(bin);
            if (b.open(QIODevice::ReadOnly)) out += b.readAll();
        }
        if (out.size() >= kWorkload) break;
    }
    // Debian's rv64imac libraries hold about 1.8 MB of code and data: the rest is filled from the
    // start again, far beyond deflate's 32 KiB window, so the repeat compresses no better.
    const QByteArray material = out;
    while (!material.isEmpty() && out.size() < kWorkload) out += material;
    return out.left(int(kWorkload));
}

}  // namespace picolibc
