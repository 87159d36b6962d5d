#pragma once

// Small RISC-V ELF programs built by the cross compiler at test time, and readelf's view of
// them as the independent oracle.

#include "tools.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

struct ReadelfSegment {
    QString type;
    quint64 offset = 0, vaddr = 0, filesz = 0;
};

// Four loadable segments and a GNU_STACK header: code with the entry 16 bytes in
// (0x80000010), data at 0x80001000, zero-filled data at 0x80002000 with no file bytes, and
// data at 0x10000, outside SRAM.
class ElfFiles {
  public:
    ElfFiles() {
        write("start.S",
              ".section .text\n.globl _start\n"
              "    .word 0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10\n"
              "_start:\n    nop\n    j _start\n"
              ".section .data\n    .word 0xcafef00d\n"
              ".section .bss\n    .space 64\n"
              ".section .lowdata, \"aw\"\n    .word 0x11111111, 0x22222222\n");
        write("link.ld",
              "ENTRY(_start)\n"
              "PHDRS { text PT_LOAD; data PT_LOAD; bss PT_LOAD; low PT_LOAD; stack 0x6474e551; }\n"
              "SECTIONS {\n  . = 0x80000000;\n  .text : { *(.text*) } :text\n"
              "  . = 0x80001000;\n  .data : { *(.data*) } :data\n"
              "  . = 0x80002000;\n  .bss (NOLOAD) : { *(.bss*) } :bss\n"
              "  .lowdata 0x10000 : AT(0x10000) { *(.lowdata) } :low\n"
              "  /DISCARD/ : { *(.riscv.attributes) }\n}\n");
        build("prog64.elf", {"-march=rv64imac", "-mabi=lp64", "-mcmodel=medany"});
        build("prog32.elf", {"-march=rv32i", "-mabi=ilp32"});
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    QByteArray bytes(const QString& name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // readelf's program headers of `name`, in file order.
    QList<ReadelfSegment> readelfSegments(const QString& name) const {
        const QString out =
            QString::fromUtf8(runTool("riscv64-unknown-elf-readelf", {"-lW", path(name)}));
        static const QRegularExpression row(
            QStringLiteral("^\\s+([A-Z_]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+"
                           "0x([0-9a-f]+)\\s"),
            QRegularExpression::MultilineOption);
        QList<ReadelfSegment> rows;
        for (auto it = row.globalMatch(out); it.hasNext();) {
            const auto m = it.next();
            rows.append({m.captured(1), m.captured(2).toULongLong(nullptr, 16),
                         m.captured(3).toULongLong(nullptr, 16),
                         m.captured(4).toULongLong(nullptr, 16)});
        }
        return rows;
    }

    quint64 readelfEntry(const QString& name) const {
        const QString out =
            QString::fromUtf8(runTool("riscv64-unknown-elf-readelf", {"-h", path(name)}));
        static const QRegularExpression entry(
            QStringLiteral("Entry point address:\\s+0x([0-9a-f]+)"));
        return entry.match(out).captured(1).toULongLong(nullptr, 16);
    }

  private:
    void write(const QString& name, const QByteArray& text) {
        QFile f(path(name));
        if (f.open(QIODevice::WriteOnly)) f.write(text);
    }
    void build(const QString& out, QStringList flags) {
        flags << "-nostdlib"
              << "-nostartfiles"
              << "-Wl,--no-warn-rwx-segments"
              << "-T" << path("link.ld") << path("start.S") << "-o" << path(out);
        runTool("riscv64-unknown-elf-gcc", flags);
    }

    QTemporaryDir dir_;
};

// A test suite that compiles the ELF files once and shares them among its tests.
class ElfFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { files = new ElfFiles; }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    static inline ElfFiles* files = nullptr;
};
