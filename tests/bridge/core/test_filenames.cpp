#include "bridge/firmwarefetch.h"

#include <gtest/gtest.h>

TEST(FirmwareFileName, IsTheTextAfterTheLastSlash) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://h/fw/maixpy.bin", "maixpy.bin"},
        {"http://h/fw.bin?v=2", "fw.bin?v=2"},  // a query stays part of the name
        {"http://h/a/b#frag", "b#frag"},
        {"https://h:8080/x%2F..", "x%2F.."},  // no decoding: the text is taken unchanged
        {"http://h/...", "..."},
    };
    for (const auto& [url, name] : rows) {
        EXPECT_EQ(FirmwareFetch::fileNameFor(QString::fromUtf8(url)), QString::fromUtf8(name))
            << url;
    }
}

TEST(FirmwareFileName, RefusedNamesGiveNothing) {
    for (const char* url : {"http://h/fw/", "http://h/.", "http://h/..", "http://h/a\\b.bin",
                            "http://h/c:fw.bin", "http://h/..\\..\\x"}) {
        EXPECT_TRUE(FirmwareFetch::fileNameFor(QString::fromUtf8(url)).isEmpty()) << url;
    }
    EXPECT_TRUE(
        FirmwareFetch::fileNameFor(QStringLiteral("http://h/a") + QChar(0) + "b").isEmpty());
}
