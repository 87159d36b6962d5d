/*
 * Checks three separate rules for turning outside text into a file name, as tables of input and
 * expected result. The download rule takes a URL's last part unchanged or refuses it, the upload
 * rule cleans a name or refuses it, and the Windows rule replaces or prefixes what that system
 * cannot store. Refusal is an empty string, and no files are touched.
 */
#include "bridge/update/firmwarefetch.h"
#include "bridge/update/firmwareupdate.h"
#include "platform/filenames.h"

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
    // Backslashes and colons are refused here rather than replaced, since either can lead out of
    // the folder on Windows.
    for (const char* url : {"http://h/fw/", "http://h/.", "http://h/..", "http://h/a\\b.bin",
                            "http://h/c:fw.bin", "http://h/..\\..\\x"}) {
        EXPECT_TRUE(FirmwareFetch::fileNameFor(QString::fromUtf8(url)).isEmpty()) << url;
    }
    // The null character is appended as a QChar because inside a C string it would end the text,
    // leaving the acceptable name "a".
    EXPECT_TRUE(
        FirmwareFetch::fileNameFor(QStringLiteral("http://h/a") + QChar(0) + "b").isEmpty());
}

TEST(UploadedFirmwareName, KeepsTheLastPartWithUnsafeCharactersReplaced) {
    // Replacement goes by character, not by byte: the two UTF-8 bytes of the accented letter give
    // one underscore, while the space and bracket before the 1 give two.
    const std::pair<const char*, const char*> rows[] = {
        {"maixpy_v0.6.2.bin", "maixpy_v0.6.2.bin"},
        {"../../etc/x.bin", "x.bin"},
        {"C:\\Users\\pupil\\fw.kfpkg", "fw.kfpkg"},
        {"my fw (1).bin", "my_fw__1_.bin"},
        {"caf\xc3\xa9.bin", "caf_.bin"},
        {"a:b.bin", "a_b.bin"},
    };
    for (const auto& [name, stored] : rows) {
        EXPECT_EQ(FirmwareUpdate::safeFileName(QString::fromUtf8(name)), QString::fromUtf8(stored))
            << name;
    }
}

TEST(UploadedFirmwareName, RefusesNamesThatAreNoFirmwareOrHidden) {
    // The folder part is cut off first, so "../.hidden.bin" is refused for the leading dot that
    // remains. The ending is case-sensitive.
    for (const char* name :
         {"", "fw.txt", "fw.bin.exe", ".bin", "dir/", "../.hidden.bin", "fw.BIN"}) {
        EXPECT_TRUE(FirmwareUpdate::safeFileName(QString::fromUtf8(name)).isEmpty()) << name;
    }
    // The limit counts the ending: 97 + 4 = 101 characters are refused, 96 + 4 = 100 pass.
    EXPECT_TRUE(FirmwareUpdate::safeFileName(QString(97, 'a') + ".bin").isEmpty());
    EXPECT_EQ(FirmwareUpdate::safeFileName(QString(96, 'a') + ".bin"), QString(96, 'a') + ".bin");
}

TEST(WindowsFileName, HoldsWhatWindowsRefusesInAName) {
    // Device names are matched without regard to case and also before an extension, as in
    // "con.bin". Letters outside ASCII stay, unlike in uploaded names.
    const std::pair<const char*, const char*> rows[] = {
        {"maixpy_v0.6.2.bin", "maixpy_v0.6.2.bin"},
        {"fw.bin?v=3", "fw.bin_v=3"},
        {"a<b>c\"d|e*f.bin", "a_b_c_d_e_f.bin"},
        {"tab\there\x01.bin", "tab_here_.bin"},
        {"fw.bin.", "fw.bin_"},  // Windows would drop the dot and overwrite fw.bin
        {"fw.bin ", "fw.bin_"},
        {"NUL", "_NUL"},
        {"con.bin", "_con.bin"},
        {"Com7.kfpkg", "_Com7.kfpkg"},
        {"lpt1", "_lpt1"},
        {"COM10.bin", "COM10.bin"},  // no device of that name
        {"console.bin", "console.bin"},
        {"Sch\xc3\xbcler.bin", "Sch\xc3\xbcler.bin"},
    };
    for (const auto& [name, stored] : rows) {
        EXPECT_EQ(windows_file_name(QString::fromUtf8(name)), QString::fromUtf8(stored)) << name;
    }
}
