// What burnlet does with the files a user names: read targets that are not regular files,
// package names in any letter case, and everything refused before the port is opened.

#include "tests/flasher/tools/toolsfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// A port nobody listens on: a job that got as far as opening it would fail there, with
// status 1, instead of being refused.
const QString kNoPort = QStringLiteral("socket://127.0.0.1:1");

mode_t fileType(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// A package with two images, made by zip under `name`.
void makePackage(const QString& folder, const QString& name) {
    QDir(folder + "/pkg").mkpath(".");
    writeFile(folder + "/pkg/a.bin", pattern(70000, 21));
    writeFile(folder + "/pkg/b.bin", pattern(1000, 22));
    writeFile(folder + "/pkg/flash-list.json",
              "{\"version\": \"0.1.0\", \"files\": [\n"
              "  {\"address\": 0x20000,\n \"bin\": \"a.bin\",\n \"sha256Prefix\": true},\n"
              "  {\"address\": 0x400000,\n \"bin\": \"b.bin\",\n \"sha256Prefix\": false}\n]}\n");
    QProcess zip;
    zip.setWorkingDirectory(folder + "/pkg");
    zip.start("zip", {"-q", folder + "/" + name, "flash-list.json", "a.bin", "b.bin"});
    ASSERT_TRUE(zip.waitForFinished(30000));
    ASSERT_EQ(zip.exitCode(), 0);
}

TEST_F(Tools, AReadIntoANodeOrAFifoWritesItInPlace) {
    const QByteArray flash = mixedFlash();
    struct Case {
        const char* name;
        mode_t type;
    } cases[] = {{"character device node", S_IFCHR}, {"FIFO", S_IFIFO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = path(QStringLiteral("target-%1").arg(int(c.type)));
        QByteArray received;
        std::thread reader;
        int readEnd = -1, holdEnd = -1;
        std::atomic<bool> finished{false};
        if (c.type == S_IFCHR) {
            // The null device's numbers: written bytes vanish, the node stays.
            if (::geteuid() != 0) {
                std::printf("skipped the device node: mknod needs root\n");
                continue;
            }
            ASSERT_EQ(::mknod(QFile::encodeName(target).constData(), S_IFCHR | 0666,
                              makedev(1, 3)),
                          0);
        } else {
            ASSERT_EQ(::mkfifo(QFile::encodeName(target).constData(), 0666), 0);
            // The test holds a writer of its own, so that neither end's open waits for the
            // other and a burnlet that replaced the FIFO leaves the reader with nothing.
            readEnd = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_NONBLOCK);
            holdEnd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(readEnd, 0);
            ASSERT_GE(holdEnd, 0);
            reader = std::thread([&] {
                char buffer[65536];
                for (;;) {
                    pollfd p{readEnd, POLLIN, 0};
                    ::poll(&p, 1, 100);
                    const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
                    if (n > 0) received.append(buffer, int(n));
                    if (n == 0 || (n < 0 && finished)) break;
                }
            });
        }
        auto sim = startSim(flash);
        const Outcome r = job(*sim, {"--read", target, "--size", "0x90000"}, "24000000");
        if (reader.joinable()) {
            ::close(holdEnd);  // the last writer gone, the reader sees the end
            finished = true;
            reader.join();
            ::close(readEnd);
        }
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("[INFO] " + target +
                                   " is not a regular file: writing into it directly"))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("[INFO] Read 589824 bytes into " + target)) << r.out.toStdString();
        EXPECT_EQ(fileType(target), c.type);
        if (c.type == S_IFIFO) {
            EXPECT_TRUE(received == flash.left(0x90000));
        }
    }
}

// A ZIP named .KFPKG is a package: written entry by entry, verified as one, and a read into
// such a name makes a package that restores the board.
TEST_F(Tools, APackageNamedInCapitalsIsAPackageEverywhere) {
    makePackage(dir.path(), "SP2.KFPKG");
    auto sim = startSim();
    Outcome r = job(*sim, {path("SP2.KFPKG")});
    ASSERT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Find a zip file")) << r.out.toStdString();
    r = job(*sim, {"--verify", path("SP2.KFPKG")});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    QByteArray flash = dumpOf(*sim);
    // Nothing at 0, where a plain image would have gone; the raw entry where its list says.
    EXPECT_TRUE(flash.left(0x20000) == QByteArray(0x20000, char(0xFF)));
    EXPECT_TRUE(flash.mid(0x400000, 1000) == pattern(1000, 22));

    // Backed up under a capital name, the board comes back from it.
    sim = startSim(flash);
    r = job(*sim, {"--read", path("BACKUP.KFPKG"), "--size", "8M"}, "24000000");
    ASSERT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(readFile(path("BACKUP.KFPKG")).startsWith("PK"));
    sim = startSim(pattern(8 << 20, 23));
    r = job(*sim, {path("BACKUP.KFPKG")}, "24000000");
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(dumpOf(*sim).left(8 << 20) == flash.left(8 << 20));
}

TEST_F(Tools, WhatCanBeKnownWrongIsRefusedBeforeThePortOpens) {
    writeFile(path("empty.bin"), {});
    writeFile(path("page.bin"), "<!DOCTYPE html><html><body>Download</body></html>");
    writeFile(path("notzip.kfpkg"), "firmware bytes, not an archive");
    writeFile(path("fw.bin"), pattern(1000, 24));
    QDir(path("folder")).mkpath(".");
    struct Case {
        QStringList args;
        QString message;
    } cases[] = {
        {{"--verify", path("empty.bin")}, path("empty.bin") + ": the file is empty"},
        {{"--verify", path("page.bin")}, path("page.bin") + ": the file is a web page (HTML)"},
        {{"--verify", path("notzip.kfpkg")},
         path("notzip.kfpkg") + ": a .kfpkg package is a ZIP archive, and this file is not one"},
        {{"--verify", path("missing.bin")},
         "Unable to find the file to verify at " + path("missing.bin") + "  \n"},
        {{"--verify", ""}, "--verify needs the name of a file to compare the flash with"},
        {{"--verify", path("fw.bin"), "-k", "00112233"},
         path("fw.bin") + ": the AES key must be 16 bytes (32 hexadecimal digits), and this one is 4 bytes"},
        {{"--read", ""}, "--read needs the name of a file to write the flash into"},
        {{"--read", path("nowhere/r.bin")},
         "Unable to write " + path("nowhere/r.bin") + ": the folder " + path("nowhere") +
             " does not exist"},
        {{"--read", path("folder")}, "Unable to write " + path("folder") + ": it is a folder"},
        {{"--read", path("fw.bin/r.bin")},
         "Unable to write " + path("fw.bin/r.bin") + ": " + path("fw.bin") + " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = burnlet(QStringList{"-n", "-p", kNoPort} + c.args);
        EXPECT_EQ(r.status, 2) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("[ERROR] " + c.message)) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("COM Port Selected")) << r.out.toStdString();
    }
}

TEST_F(Tools, AFullDiskEndsTheReadWithItsReasonAndKeepsTheOlderFile) {
    const QString small = path("small");
    QDir(small).mkpath(".");
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
        QString at;
        ~Unmount() { ::umount(QFile::encodeName(at).constData()); }
    } unmount{small};
    writeFile(small + "/keep.bin", "older backup");
    auto sim = startSim(pattern(1 << 20, 25));
    const Outcome r = job(*sim, {"--read", small + "/keep.bin", "--size", "1M"}, "24000000");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.contains("[ERROR] Unable to write " + small +
                               "/keep.bin: No space left on device"))
        << r.out.toStdString();
    EXPECT_EQ(readFile(small + "/keep.bin"), QByteArray("older backup"));
    EXPECT_EQ(QDir(small).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.bin"});
}

}  // namespace
