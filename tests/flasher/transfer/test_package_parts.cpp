#include "flasher/job/errors.h"
#include "flasher/image/package.h"
#include "tools.h"

#include <QDir>
#include <QFile>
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

TEST(PackageFlashList, RewriteRows) {
    const QList<QPair<QString, QString>> rows = {
        {"\"address\": 0x10000,\n", "\"address\": \"0x10000\",\n"},
        // The capture runs to the last comma of its line.
        {"\"address\": 1, \"bin\": \"a\", \"x\": 2,\n",
         "\"address\": \"1, \"bin\": \"a\", \"x\": 2\",\n"},
        // Already quoted: the quotes double up.
        {"\"address\": \"0x10\",\n", "\"address\": \"\"0x10\"\",\n"},
        // No comma on its line, no blank, or a line break inside: untouched.
        {"\"address\": 0x10\n}", "\"address\": 0x10\n}"},
        {"\"address\":0x10,\n", "\"address\":0x10,\n"},
        {"\"address\": 0x10\n,", "\"address\": 0x10\n,"},
        // Two blanks: the capture begins with a blank.
        {"\"address\":  0x10,", "\"address\": \" 0x10\","},
        // Line ends of every convention count as line ends.
        {"\"address\": 0x1,\r\n\"address\": 0x2,\r\"address\": 3,",
         "\"address\": \"0x1\",\n\"address\": \"0x2\",\n\"address\": \"3\","},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(kfpkg::rewriteFlashList(in), out) << in.toStdString();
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
