// Names shown in questions: characters that hide or reorder text are written out.
#include "bridge/consent/plaintext.h"

#include <gtest/gtest.h>

TEST(VisibleText, HiddenAndDirectionChangingCharactersAreWrittenOut) {
    const struct {
        const char* label;
        QString in;
        QString out;
    } rows[] = {
        {"plain ASCII", QStringLiteral("https://a.example:8080"),
         QStringLiteral("https://a.example:8080")},
        {"blanks and markup stay text", QStringLiteral("a <b>&amp; b"),
         QStringLiteral("a <b>&amp; b")},
        {"letters of other scripts",
         QString::fromUtf8("caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"),
         QString::fromUtf8("caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D")},
        {"right-to-left override", QString::fromUtf8("evil\xE2\x80\xAEnib.exe"),
         QStringLiteral("evil\\u{202E}nib.exe")},
        {"isolates and marks", QString::fromUtf8("\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F"),
         QStringLiteral("\\u{2066}x\\u{2069}\\u{200F}")},
        {"zero width and BOM",
         QString::fromUtf8("a\xE2\x80\x8B"
                           "b\xEF\xBB\xBF"),
         QStringLiteral("a\\u{200B}b\\u{FEFF}")},
        {"controls and line breaks", QStringLiteral("a\nb\tc") + QChar(0x7f),
         QStringLiteral("a\\u{000A}b\\u{0009}c\\u{007F}")},
        {"other spaces and separators",
         QString::fromUtf8("a\xC2\xA0"
                           "b\xE2\x80\xA8"),
         QStringLiteral("a\\u{00A0}b\\u{2028}")},
        {"outside the BMP", QString::fromUtf8("\xF0\x9F\x98\x80\xF3\xA0\x80\x81"),
         QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("\\u{E0001}")},
    };
    // The last row needs whole code points: QString holds U+E0001 as two surrogates, yet one
    // escape must come out, and the emoji before it must stay intact.
    for (const auto& r : rows) EXPECT_EQ(visibleText(r.in), r.out) << r.label;
}
