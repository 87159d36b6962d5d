// File saves byte for byte; the digest is checked with OpenSSL's SHA-256, not Qt's.
#include "tests/devlink/linkfixture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Checks the messages that save files on the board, and the status request that follows a save.
// Expected messages are put together by hand from name, zero run and contents, with the digest
// taken from a second SHA-256 implementation, so an error in the link's own hashing cannot hide.
// The scripted device answers nothing during a save, as the link waits for no reply there; the
// outcome is asked for separately.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray sha256(const QByteArray& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), md);
    return QByteArray(reinterpret_cast<const char*>(md), SHA256_DIGEST_LENGTH);
}

}  // namespace

TEST(FileSave, MessagesCarryNameZeroRunContentsAndDigest) {
    struct Row {
        const char* label;
        QString name;
        QByteArray contents;
        QByteArray header;   // the 6 header bytes
        QByteArray payload;  // name and zero run, then the contents
    };
    const QByteArray ten = "0123456789";
    // The zero run is as long as the name's byte count modulo 4, with 4 in place of 0: 5 bytes get
    // 1 zero, 7 get 3, and 8 or none get 4. The header length covers the 32-byte digest as well as
    // the payload, so a.txt with ten bytes gives 32 + 6 + 10 = 48, or 0x30. Names count in UTF-8
    // bytes, so the three-character name has n = 4.
    const QList<Row> rows = {
        {"5-byte name, 1 zero", "a.txt", ten, hex("30 07 30 00 00 00"),
         hex("61 2E 74 78 74 00") + ten},
        {"8-byte name, 4 zeros", "data.bin", "x", hex("30 07 2D 00 00 00"),
         QByteArray("data.bin") + QByteArray(4, '\0') + "x"},
        {"empty name, 4 zeros first", "", "xy", hex("30 07 26 00 00 00"),
         QByteArray(4, '\0') + "xy"},
        {"two-byte character: n = 4", QStringLiteral("a\u00e9b"), "z", hex("30 07 29 00 00 00"),
         hex("61 C3 A9 62 00 00 00 00") + "z"},
        {"empty contents", "ab", "", hex("30 07 24 00 00 00"), hex("61 62 00 00")},
        {"7-byte name, 3 zeros", "abc.txt", "q", hex("30 07 2B 00 00 00"),
         QByteArray("abc.txt") + QByteArray(3, '\0') + "q"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedDevice dev;
        LinkFixture link(&dev);
        link.openDirect();
        link.streamer.write_buf_file(row.name, row.contents);
        const auto writes = link.writes();
        // The two writes are indexed below, so a wrong count has to end the test here.
        ASSERT_EQ(writes.size(), 2);
        EXPECT_EQ(writes[0], row.header);
        // The digest stands before the payload and covers name, zeros and contents, but not the
        // header.
        EXPECT_EQ(writes[1], sha256(row.payload) + row.payload);
        EXPECT_EQ(link.clock.now(), 0);  // no reply is waited for
    }
}

TEST(FileSave, WriteFileSendsTheBaseNameAndTheFileBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkdir("sub");
    const QString path = dir.filePath("sub/x.bin");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The zero and 0xFF bytes show that the file is sent as binary, without ending at a zero or
    // being converted as text.
    f.write(hex("00 01 02 FF"));
    // Closing flushes the bytes to disk before write_file opens the same path.
    f.close();

    ScriptedDevice dev;
    LinkFixture link(&dev);
    link.openDirect();
    link.streamer.write_file(path);
    const QByteArray payload = QByteArray("x.bin") + QByteArray(1, '\0') + hex("00 01 02 FF");
    // The folder is not part of the name. The length is 32 + 5 + 1 + 4 = 42, or 0x2A.
    EXPECT_EQ(link.bus.written(link.name), hex("30 07 2A 00 00 00") + sha256(payload) + payload);

    link.bus.clearEvents(link.name);
    EXPECT_THROW(link.streamer.write_file(dir.filePath("missing.bin")), LinkError);
    // The file is read before anything is sent, so a missing one leaves no half message on the
    // line.
    EXPECT_TRUE(link.bus.written(link.name).isEmpty());
}

TEST(FileSave, SaveStatusReadsOneWord) {
    ScriptedDevice dev;
    dev.replies = {hex("01 00 00 00")};
    LinkFixture link(&dev);
    link.openDirect();
    EXPECT_EQ(link.streamer.save_file_status(), 1u);
    EXPECT_EQ(link.writes(), QList<QByteArray>{hex("30 88 04 00 00 00")});
}
