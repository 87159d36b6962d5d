/*
 * Checks the bytes of requests and the parsing of replies, with no device involved. A request from
 * `ispRequest` is an op, a checksum and a payload, all little-endian and not yet framed, while the
 * greetings and the chip erase come complete with their END bytes. Replies are split into op,
 * reason and optional text by one parser for each mode: ISP mode lets an unlisted op through with
 * a warning, flash mode throws. The last test covers the byte literals that appear in framing
 * errors.
 */
#include "fixture.h"

#include "flasher/console/byterepr.h"
#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"

namespace {

TEST(Packets, Crc32CheckValue) {
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(QByteArray()), 0u);
}

// The boot request reads as op c5000000, checksum fb6fc4d4, address 00000080 and a zero word. The
// rate request carries the words 0, 4 and the rate, 1523684 being 0x173FE4 and so sent as
// e43f1700. In the framed greetings and the erase, the bytes after the op are all zero, the
// checksum included.
TEST(Packets, BuilderMatchesWorkedExamples) {
    struct Row {
        const char* name;
        QByteArray request;
        const char* bytes;
    } rows[] = {
        {"boot at 0x80000000", ispRequest(isp_op::ISP_MEMORY_BOOT, wordsPayload({0x80000000, 0})),
         "c5000000fb6fc4d40000008000000000"},
        {"flash init type 1", ispRequest(isp_op::FLASHMODE_FLASH_INIT, wordsPayload({1, 0})),
         "d7000000f7df88a90100000000000000"},
        {"flash init type 0", ispRequest(isp_op::FLASHMODE_FLASH_INIT, wordsPayload({0, 0})),
         "d700000069df22650000000000000000"},
        {"stage-0 rate 1,523,684", ispRequest(isp_op::ISP_CHANGE_BAUDRATE, ratePayload(1523684)),
         "c6000000c138368c0000000004000000e43f1700"},
        {"ISP greeting", ispGreetingRequest(), "c0c2000000000000000000000000c0"},
        {"flash greeting", flashGreetingRequest(), "c0d2000000000000000000000000c0"},
        {"chip erase", flashEraseRequest(), "c0d3000000000000000000000000c0"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.request.toHex(), QByteArray(row.bytes)) << row.name;
}

TEST(Packets, WriteRequestLayout) {
    const QByteArray data(1024, char(0x5A));
    const QByteArray mem = ispRequest(isp_op::ISP_MEMORY_WRITE, writePayload(0x80000400, data));
    // A head of 16 bytes (op, checksum, address and length, four each) and 1024 of data.
    EXPECT_EQ(mem.size(), 1040);
    EXPECT_EQ(mem.left(4).toHex(), QByteArray("c3000000"));
    // The checksum covers address, length and data, but not the op in front of it.
    EXPECT_EQ(mem.mid(4, 4), le32(crc32(mem.mid(8))));
    EXPECT_EQ(mem.mid(8, 8).toHex(), QByteArray("0004008000040000"));

    const QByteArray frame(65536, char(0xC0));
    // The data is all END bytes and still adds only the 16-byte head: escaping is done when the
    // loader writes, not here.
    EXPECT_EQ(ispRequest(isp_op::ISP_FLASH_WRITE, writePayload(0, frame)).size(), 65552);
}

// The last slice holds what is left over, so 2049 gives 1024, 1024 and 1. An exact multiple has no
// empty slice at the end, and empty data has no slices.
TEST(Packets, Chunks) {
    struct Row {
        qint64 length, n;
        QList<int> sizes;
    } rows[] = {
        {2049, 1024, {1024, 1024, 1}},
        {2048, 1024, {1024, 1024}},
        {0, 1024, {}},
        {3, 65536, {3}},
    };
    for (const Row& row : rows) {
        QByteArray data(int(row.length), '\0');
        for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7);
        const QList<QByteArray> parts = chunks(data, row.n);
        QList<int> sizes;
        for (const QByteArray& p : parts) sizes << p.size();
        EXPECT_EQ(sizes, row.sizes) << row.length;
        QByteArray joined;
        for (const QByteArray& p : parts) joined += p;
        EXPECT_EQ(joined, data) << "slices keep order and content";
    }
}

class Parse : public FlasherTest {};

// Op D1 carries text after its two-byte head; other ops drop what follows. Text that isn't strict
// UTF-8, such as the overlong c0af or the cut-off e2, is not repaired: the triple keeps op and
// reason without text, and the op is reported as unknown.
TEST_F(Parse, IspModeRows) {
    struct Row {
        const char* name;
        QByteArray payload;
        ResponseTriple triple;
        const char* warning;  // logged line, or nullptr
    } rows[] = {
        {"greeting answer", hex("c2e0"), {0xC2, 0xE0, {}}, nullptr},
        {"bytes after the head ignored", hex("c300aabb"), {0xC3, 0x00, {}}, nullptr},
        {"unlisted op", hex("05e0"), {5, 224, {}}, "Warning: recv unknown op 5"},
        {"debug text", hex("d100") + "hello", {209, 0, QStringLiteral("hello")}, nullptr},
        {"debug text in UTF-8",
         hex("d100") + QByteArray("gr\xc3\xbc\xc3\x9f"),
         {209, 0, QStringLiteral("gr\u00fc\u00df")},
         nullptr},
        {"debug text not UTF-8", hex("d100ff41"), {209, 0, {}}, "Warning: recv unknown op 209"},
        {"overlong UTF-8", hex("d100c0af"), {209, 0, {}}, "Warning: recv unknown op 209"},
        {"truncated UTF-8", hex("d10041e2"), {209, 0, {}}, "Warning: recv unknown op 209"},
        {"zero bytes kept in debug text",
         hex("d1004100420043"),
         {209, 0, QString::fromUtf16(u"A\0B\0C", 5)},
         nullptr},
    };
    for (const Row& row : rows) {
        out.text.clear();
        EXPECT_EQ(ISPResponse::parse(row.payload, job), row.triple) << row.name;
        EXPECT_EQ(out.text, row.warning ? QString::fromLatin1(row.warning) + "\n" : QString())
            << row.name;
    }
    // Only the text was cleared between rows, so the last recorded call is still the warning from
    // the truncated row.
    ASSERT_FALSE(out.calls.isEmpty());
    // The warning's op is a number piece, logged beside its text.
    EXPECT_TRUE(out.calls.last().pieces.last().isNumber());
}

// What ISP mode answers with a warning is an exception here, undecodable debug text included. C2
// is listed for ISP mode only, so its greeting answer is refused as well.
TEST_F(Parse, FlashModeRows) {
    struct Row {
        const char* name;
        QByteArray payload;
        bool fails;
        ResponseTriple triple;
    } rows[] = {
        {"greeting answer", hex("d2e0"), false, {0xD2, 0xE0, {}}},
        {"debug text", hex("d100") + "hello", false, {209, 0, QStringLiteral("hello")}},
        {"unlisted op", hex("05e0"), true, {}},
        {"ISP-mode op", hex("c2e0"), true, {}},
        {"debug text not UTF-8", hex("d100ff"), true, {}},
        {"zero bytes kept in debug text",
         hex("d100410042"),
         false,
         {209, 0, QString::fromUtf16(u"A\0B", 3)}},
    };
    for (const Row& row : rows) {
        if (row.fails) {
            EXPECT_THROW(FlashModeResponse::parse(row.payload), InvalidValueError) << row.name;
        } else {
            EXPECT_EQ(FlashModeResponse::parse(row.payload), row.triple) << row.name;
        }
    }
    EXPECT_TRUE(out.text.isEmpty()) << "flash-mode parsing logs nothing";
}

// Op and reason take a byte each, so fewer than two bytes can't be parsed in either mode.
TEST_F(Parse, ShortResponsesInBothModes) {
    for (const QByteArray& payload : {QByteArray(), hex("e0")}) {
        EXPECT_THROW(ISPResponse::parse(payload, job), ShortResponseError);
        EXPECT_THROW(FlashModeResponse::parse(payload), ShortResponseError);
    }
}

TEST_F(Parse, InvalidValueNamesTheValue) {
    try {
        FlashModeResponse::parse(hex("05e0"));
        FAIL();
    } catch (const InvalidValueError& e) {
        EXPECT_TRUE(e.message().contains(QLatin1String("5"))) << e.what();
    }
    // The two modes have separate reason tables: E4 belongs to flash mode only.
    EXPECT_NO_THROW(FlashModeResponse::checkErrorCode(0xE4));
    EXPECT_THROW(ISPResponse::checkErrorCode(0xE4), InvalidValueError);
}

// Printable ASCII stands for itself, tab, newline and carriage return have short escapes, and
// other bytes are written as \x with two digits. A lone single quote switches the literal to
// double quotes.
TEST(ByteRepr, RendersLikeAByteLiteral) {
    struct Row {
        quint8 byte;
        const char* text;
    } rows[] = {
        {0xDB, "b'\\xdb'"}, {0x41, "b'A'"},     {0x30, "b'0'"},     {0x5C, "b'\\\\'"},
        {0x27, "b\"'\""},   {0x22, "b'\"'"},    {0x0A, "b'\\n'"},   {0x09, "b'\\t'"},
        {0x0D, "b'\\r'"},   {0x00, "b'\\x00'"}, {0x7F, "b'\\x7f'"}, {0x20, "b' '"},
    };
    for (const Row& row : rows) EXPECT_EQ(byteRepr(row.byte), QString::fromLatin1(row.text));
    // With both kinds of quote present the literal stays in single quotes, and only the single
    // quote inside is escaped.
    EXPECT_EQ(bytesRepr(hex("c0") + "'\""), QStringLiteral("b'\\xc0\\'\"'"));
}

}  // namespace
