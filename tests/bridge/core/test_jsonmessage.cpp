#include "bridge/server/jsonmessage.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

// JSON allows numbers of any size; a double does not hold them all.
TEST(JsonMessage, NumbersBeyondADoubleAreRead) {
    const QJsonObject o =
        jsonmsg::parse(R"({"a": 1e400, "b": -1.5E+999, "c": 1e-400, "d": -2e-999, "e": 1e308,)"
                       R"( "s": "1e400", "t": "x\"1e400"})")
            .toObject();
    EXPECT_TRUE(std::isinf(o["a"].toDouble()) && o["a"].toDouble() > 0);
    EXPECT_TRUE(std::isinf(o["b"].toDouble()) && o["b"].toDouble() < 0);
    EXPECT_EQ(o["c"].toDouble(), 0.0);
    EXPECT_EQ(o["d"].toDouble(), 0.0);
    EXPECT_EQ(o["e"].toDouble(), 1e308);
    EXPECT_EQ(o["s"].toString(), "1e400");  // strings are left alone
    EXPECT_EQ(o["t"].toString(), "x\"1e400");
    // 0.000...01e401 is 1e400 written another way.
    EXPECT_TRUE(std::isinf(jsonmsg::parse("0.00000001e408").toDouble()));
    EXPECT_EQ(jsonmsg::parse("123000e-403").toDouble(), 0.0);
}

TEST(JsonMessage, InvalidJsonStillFails) {
    for (const char* bad : {"{\"cmd\": ", "1e", "01", "-", "1e400x", "[1e400", "1 2", ""})
        EXPECT_THROW(jsonmsg::parse(bad), jsonmsg::JsonError) << bad;
}

TEST(JsonMessage, RenderIsCompactAndCutShort) {
    EXPECT_EQ(jsonmsg::render(jsonmsg::parse(R"({"cmd": "run", "x": [1, 2.5, true, null]})"), 40),
              R"({"cmd":"run","x":[1,2.5,true,null]})");
    EXPECT_EQ(jsonmsg::render(jsonmsg::parse("[1e400, -1e400]"), 15), "[Infinity,-Infinity]");
    EXPECT_EQ(jsonmsg::render(QJsonValue("ping"), 6, true), "ping");

    // A message of megabytes: its first 1000 characters, then its size on the wire.
    const QString big(5 * 1024 * 1024, QLatin1Char('A'));
    const QJsonObject msg{{"cmd", "save_file"}, {"file_data", big}, {"file_name", "a.py"}};
    const QString line = jsonmsg::render(msg, 5300000);
    const QString expected = (R"({"cmd":"save_file","file_data":")" + big).left(1000);
    EXPECT_EQ(line, expected + "... (5300000 bytes)");
    // Exactly 1000 characters are not cut.
    const QString fits(998, QLatin1Char('b'));
    EXPECT_EQ(jsonmsg::render(QJsonValue(fits), 1000), '"' + fits + '"');
    EXPECT_EQ(jsonmsg::render(QJsonValue(fits + 'b'), 1001),
              ('"' + fits + 'b').left(1000) + "... (1001 bytes)");
}
