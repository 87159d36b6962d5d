/*
 * Pins down decodeBase64Strict() with a table of texts it decodes, a table it must refuse with
 * Base64Error, and round trips through Qt's own encoder.
 */
#include "bridge/server/strictbase64.h"

#include <gtest/gtest.h>

TEST(StrictBase64, DecodesWithOrWithoutSkippedCharacters) {
    struct Row {
        const char* text;
        QByteArray bytes;
    };
    const Row rows[] = {
        {"", QByteArray()},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"+/+/", QByteArray::fromHex("fbffbf")},
        {"YW\nJj\r\n", "abc"},                            // line breaks are skipped
        {" Y W J j ", "abc"},                             // so are blanks
        {"YW*J-j_", "abc"},                               // and the URL-safe alphabet's "-" and "_"
        {"AAEC\xc3\xa9", QByteArray::fromHex("000102")},  // a non-ASCII character as well
    };
    for (const Row& r : rows) {
        // Decoding as UTF-8 makes the bytes c3 a9 one non-ASCII character.
        EXPECT_EQ(decodeBase64Strict(QString::fromUtf8(r.text)), r.bytes) << r.text;
    }
}

TEST(StrictBase64, RefusesBadLengthOrPadding) {
    // "YQ==YWJj" has a valid length but data after its padding; "YWJjZA" leaves two characters
    // without padding.
    for (const char* bad :
         {"Y", "YW", "YWJ", "YQ=", "YQ===", "Y===", "====", "YQ==YWJj", "Y=Jj", "YWJjZA"}) {
        EXPECT_THROW(decodeBase64Strict(QString::fromLatin1(bad)), Base64Error) << bad;
    }
}

TEST(StrictBase64, RoundTripsEveryByteValue) {
    QByteArray all;
    for (int i = 0; i < 256; ++i) all.append(char(i));
    // The lengths 256, 255 and 254 leave 1, 0 and 2 bytes over a multiple of three, so the encoded
    // text ends in "==", no padding and "=".
    for (int cut = 0; cut < 3; ++cut) {
        const QByteArray bytes = all.left(all.size() - cut);
        EXPECT_EQ(decodeBase64Strict(QString::fromLatin1(bytes.toBase64())), bytes);
    }
}
