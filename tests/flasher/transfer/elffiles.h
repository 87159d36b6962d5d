#pragma once

// Small RISC-V ELF programs built by the cross compiler from elf/start.S and elf/link.ld, and
// readelf's view of them as the independent oracle; both are made before the tests run
// (fixtures.py).

#include "tools.h"

#include <QFile>
#include <QRegularExpression>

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
    QString path(const QString& name) const { return fixture::path("elf/" + name); }

    QByteArray bytes(const QString& name) const { return fixture::bytes("elf/" + name); }

    // readelf's program headers of `name`, in file order.
    QList<ReadelfSegment> readelfSegments(const QString& name) const {
        const QString out = QString::fromUtf8(bytes(name + ".readelf-lW"));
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
        const QString out = QString::fromUtf8(bytes(name + ".readelf-h"));
        static const QRegularExpression entry(
            QStringLiteral("Entry point address:\\s+0x([0-9a-f]+)"));
        return entry.match(out).captured(1).toULongLong(nullptr, 16);
    }
};

// A test suite whose tests share the ELF files.
class ElfFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { files = new ElfFiles; }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    static inline ElfFiles* files = nullptr;
};
