/*
 * Checks the ELF parser on intact files of both classes, using readelf's output as the reference,
 * and on files damaged in one place each. The reader parses when it is constructed, from bytes or
 * through fromDevice(), and reports damage by throwing ElfError; the entry, segments and segment
 * data are then queried from the finished object. The intact files come from the shared fixture,
 * and the damaged ones are cut or patched copies of them.
 */
#include "elffiles.h"
#include "flasher/image/elfreader.h"

#include <QBuffer>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

class ElfReaderTest : public ElfFilesTest {};

TEST_F(ElfReaderTest, HeadersAgreeWithReadelfForBothClasses) {
    for (const QString name : {"prog32.elf", "prog64.elf"}) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray bytes = files->bytes(name);
        const ElfReader elf(bytes);
        EXPECT_EQ(elf.is64(), name == "prog64.elf");
        EXPECT_EQ(elf.entry(), files->readelfEntry(name));
        // A fixed value as well, so that the check does not rest on readelf's parsed output alone.
        EXPECT_EQ(elf.entry(), 0x80000010u);
        const QList<ReadelfSegment> expected = files->readelfSegments(name);
        // Both counts are asserted before the loop, because it indexes the two lists in parallel
        // and a mismatch would read past the shorter one.
        ASSERT_EQ(elf.segments().size(), expected.size());
        ASSERT_EQ(expected.size(), 5);
        for (int i = 0; i < expected.size(); ++i) {
            const ElfSegment& s = elf.segments()[i];
            EXPECT_EQ(ElfReader::segmentTypeName(s.type), expected[i].type) << i;
            EXPECT_EQ(s.vaddr, expected[i].vaddr) << i;
            EXPECT_EQ(s.filesz, expected[i].filesz) << i;
            if (s.filesz) {
                EXPECT_EQ(elf.segmentData(s), bytes.mid(int(expected[i].offset), int(s.filesz)));
            }
        }
        // The code segment starts with the four marker words.
        EXPECT_EQ(elf.segmentData(elf.segments()[0]).left(4), QByteArray("\x04\x03\x02\x01", 4));
    }
}

TEST_F(ElfReaderTest, ReadsFromADeviceFromItsStart) {
    QByteArray bytes = files->bytes("prog64.elf");
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    // The position is now past the 64-byte ELF header, so parsing from here would miss the magic.
    buffer.read(100);  // a caller that already peeked at the file
    EXPECT_EQ(ElfReader::fromDevice(buffer).entry(), 0x80000010u);
}

// A type without a name comes back as its hexadecimal number, as in the last row.
TEST(ElfTypeNames, StandardAndUnknown) {
    const QList<QPair<quint32, QString>> rows = {
        {0, "NULL"},         {1, "LOAD"}, {2, "DYNAMIC"},
        {3, "INTERP"},       {4, "NOTE"}, {5, "SHLIB"},
        {6, "PHDR"},         {7, "TLS"},  {0x6474e551, "GNU_STACK"},
        {0x12345, "0x12345"}};
    for (const auto& [type, name] : rows) EXPECT_EQ(ElfReader::segmentTypeName(type), name);
}

// Every damaged file fails with a clear error and never reads past its end.
TEST_F(ElfReaderTest, DamagedFilesFailClearly) {
    const QByteArray good64 = files->bytes("prog64.elf");
    const QByteArray good32 = files->bytes("prog32.elf");
    // The array is taken by value, so the good file stays intact for the next row. As many bytes
    // are replaced as inserted, which keeps all later offsets valid.
    const auto patched = [](QByteArray b, int at, QByteArray with) {
        b.replace(at, with.size(), with);
        return b;
    };
    const auto le16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    // Used with values near 2^64 to make sums wrap: offset ~0 - 8 plus a table of 5 x 56 = 280
    // bytes comes out as 271, which would pass a plain end check.
    const auto le64 = [](quint64 v) {
        QByteArray b(8, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    // The cuts are placed by the header sizes, 64 bytes for 64-bit files and 52 for 32-bit ones.
    // 64 + 56 x 2 keeps two of the five program headers, so the table itself is short.
    struct Row {
        const char* label;
        QByteArray data;
        const char* message;  // a part of the message
    } rows[] = {
        {"empty file", QByteArray(), "Not an ELF file"},
        {"not ELF", QByteArray("MZ\x90\x00 this is something else"), "Not an ELF file"},
        {"ident only", good64.left(12), "truncated in its header"},
        {"64-bit header cut", good64.left(40), "truncated in its header"},
        {"32-bit header cut", good32.left(50), "truncated in its header"},
        {"big-endian", patched(good64, 5, "\x02"), "not little-endian"},
        {"unknown class", patched(good64, 4, "\x03"), "unknown class"},
        {"program headers cut", good64.left(64 + 56 * 2), "program header table"},
        {"program header offset huge", patched(good64, 32, le64(~0ull - 8)),
         "program header table"},
        {"program header entry too small", patched(good64, 54, le16(8)), "too small"},
        {"segment beyond the end", good64.left(0x2000 + 4), "beyond the end of the file"},
        {"segment size wraps", patched(good64, 64 + 32, le64(~0ull)), "beyond the end of the file"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        try {
            ElfReader elf(r.data);
            ADD_FAILURE() << "parsed";
        } catch (const ElfError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
