#include "flasher/job/errors.h"
#include "flasher/image/package.h"
#include "tools.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kfpkg::parseInteger;

TEST(PackageInteger, AcceptedLiterals) {
    const QList<QPair<const char*, qint64>> rows = {
        {"0", 0},
        {"000", 0},
        {"0_0", 0},
        {"65536", 65536},
        {"1_000_000", 1000000},
        {"+7", 7},
        {"-7", -7},
        {"0x10000", 65536},
        {"0X1_0000", 65536},
        {"0xfF", 255},
        {"0o17", 15},
        {"0O7_7", 63},
        {"0b101", 5},
        {"0B1_0", 2},
        {"  0x10  ", 16},
        {"\t42 ", 42},
        {"-0x10", -16},
        {"0x00010000", 65536},
    };
    for (const auto& [text, value] : rows) EXPECT_EQ(parseInteger(text), value) << text;
}

TEST(PackageInteger, RefusedLiterals) {
    for (const char* text : {"",      " ",
                             "+",     "-",
                             "0x",    "0b",
                             "012",   "0_1",
                             "1__0",  "_1",
                             "1_",    "0x_1",
                             "0b2",   "0o8",
                             "0xg",   "1.0",
                             "1e3",   "\"0x10\"",
                             "0x10,", "+-1",
                             "1 2",   "99999999999999999999"}) {
        try {
            parseInteger(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const InvalidValueError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid integer"), std::string::npos);
        }
    }
}

// The "address" value as the reader hands it on, in any layout.
TEST(PackageFlashList, AddressesInAnyLayout) {
    const QList<QPair<QByteArray, QJsonValue>> rows = {
        {"{\"address\": 0x10000,\n\"bin\": \"a\"}", QJsonValue("0x10000")},
        {"{\"bin\": \"a\", \"address\": 0x10000}", QJsonValue("0x10000")},
        {"{\"address\":0b1_0}", QJsonValue("0b1_0")},
        {"{\"address\" :\r\n  65536 ,\"x\": 1}", QJsonValue("65536")},
        {"{\"address\": \"0x10\"}", QJsonValue("0x10")},
        {"{\"address\":  0x10,\n}", QJsonValue()},  // a trailing comma stays invalid JSON
        // Only the value of an "address" key is touched; a text "address" is no key.
        {"{\"bin\": \"address\", \"address\": 7}", QJsonValue("7")},
    };
    for (const auto& [text, value] : rows) {
        SCOPED_TRACE(text.toStdString());
        if (value.isUndefined() || value.isNull()) {
            EXPECT_THROW(kfpkg::parseFlashList(text), PackageError);
            continue;
        }
        EXPECT_EQ(kfpkg::parseFlashList(text).object().value("address"), value);
    }
    // Other members keep their JSON types.
    const QJsonObject o =
        kfpkg::parseFlashList("{\"address\": 0x1, \"sha256Prefix\": 1, \"n\": 2}").object();
    EXPECT_EQ(o.value("sha256Prefix"), QJsonValue(1));
    EXPECT_EQ(o.value("n"), QJsonValue(2));
}

// The offset of a JSON error is that of the file as written, not of the copy with quotes put
// in: the same error behind a hexadecimal address and behind a decimal one of equal length.
TEST(PackageFlashList, ErrorOffsetIsThatOfTheFile) {
    const auto message = [](const QByteArray& text) {
        try {
            kfpkg::parseFlashList(text);
        } catch (const PackageError& e) {
            return e.message();
        }
        return QString();
    };
    const QString quoted = message("{\"address\": 0x10, \"y\": 0x1}");
    EXPECT_TRUE(quoted.startsWith("flash-list.json is not valid JSON: ")) << quoted.toStdString();
    EXPECT_TRUE(quoted.contains(" at offset ")) << quoted.toStdString();
    EXPECT_EQ(quoted, message("{\"address\": 1234, \"y\": 0x1}"));
    // A string cut by the end of the file: the reader places its error one past the end.
    const QString cut = message("{\n  \"vers");
    EXPECT_TRUE(cut.endsWith(" at offset 9")) << cut.toStdString();
}

TEST(PackageMembers, PathsStayInsideTheFolder) {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).absolutePath();
    const QList<QPair<const char*, QString>> rows = {
        {"a.bin", root + "/a.bin"},
        {"sub/dir/b.bin", root + "/sub/dir/b.bin"},
        {"./c.bin", root + "/c.bin"},
        {"sub//d.bin", root + "/sub/d.bin"},
        {"sub\\e.bin", root + "/sub/e.bin"},
        {"../x.bin", ""},
        {"sub/../../x.bin", ""},
        {"sub/../x.bin", ""},
        {"..", ""},
        {"/etc/passwd", ""},
        {"\\windows\\x", ""},
        {"C:/x.bin", ""},
        {"", ""},
        {".", ""},
    };
    for (const auto& [name, path] : rows) EXPECT_EQ(kfpkg::memberPath(root, name), path) << name;
}

}  // namespace
