/*
 * Runs whole .kfpkg packages through flash_kfpkg against a simulated chip and checks what lands in
 * its flash, what is logged and what is left on disk. A test collects members, has them archived,
 * and hands the archive's path to flash() with a rig whose stub is already started. The chip's
 * recorded 0xD4 requests then show which addresses were written and in what order; an empty record
 * shows that a package was refused before writing began. The extraction folder has to be empty
 * afterwards, whether the job succeeded, failed or was cancelled. One test calls check_package
 * directly, without a rig.
 */
#include "flasher/image/image.h"
#include "flasher/image/package.h"
#include "flasher/job/errors.h"
#include "rig.h"
#include "tools.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Leaves both the "files" array and the outer object open, so the text appended to it has to
// supply the entries and close both.
const char* kListHead = "{\n  \"version\": \"0.1.0\",\n  \"files\": [\n";

// A package folder: members written to disk, then zipped by `zip` or by python3's zipfile
// (which keeps names such as "../x" that `zip` would normalise). The archives are made before
// the tests run (fixtures.py) from the same members.
class PackageTest : public ::testing::Test {
  protected:
    // The package and its sources live in one folder and the extraction goes to another, so
    // anything found in tempRoot after a run was left by the job.
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(tempRoot.isValid());
    }

    // Adds one member to the package that the next zip() builds. Calling it again with a known
    // name replaces the bytes but lists the name twice, which is why tests that loop over rows
    // clear names first. Old entries in contents do no harm, because zip() looks up just the
    // listed names.
    void member(const QString& name, const QByteArray& bytes) {
        const QString path = work.filePath("src/" + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        names << name;
        contents[name] = bytes;
    }

    // Requests an archive of the collected members in the order they were added. The names go in
    // twice: as arguments for the program and, paired with their bytes, as the request's files.
    QString zip(const QString& packageName = "fw.kfpkg") {
        fixture::Request zip{"zip", QStringList{"-q", "-X", "OUT"} + names, {}, {}};
        for (const QString& name : names) zip.files.append({name, contents.value(name)});
        return store(packageName, fixture::output(zip));
    }

    // Opening with WriteOnly truncates, so a later row's archive replaces the one before it under
    // the same name. The file is flushed and closed when f goes out of scope, before the caller
    // can use the path. A failed open is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    QString store(const QString& packageName, const QByteArray& archive) {
        const QString out = work.filePath(packageName);
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(archive);
        return out;
    }

    // Members given as (name, bytes), stored under exactly those names.
    QString pythonZip(const QList<QPair<QString, QByteArray>>& members) {
        return store("py.kfpkg", fixture::output({"python3-zipfile", {}, members, {}}));
    }

    // A package whose member `name` claims `claimed` bytes in both of its headers while its
    // deflated data unpacks to `real` zero bytes.
    QString lyingZip(const QString& name, int claimed, int real) {
        return store("liar.kfpkg",
                     fixture::output({"python3-lying-zip",
                                      {name, QString::number(claimed), QString::number(real)},
                                      {},
                                      {}}));
    }

    void flash(Rig& rig, const QString& path) {
        kfpkg::flash_kfpkg(*rig.job, rig.loader(), path, tempRoot.path());
    }

    // Nothing of the extraction is left behind.
    void expectCleanTempRoot() {
        // Hidden makes leftover dot files count as well; without NoDotAndDotDot the listing would
        // hold "." and ".." and could not be empty.
        EXPECT_TRUE(QDir(tempRoot.path())
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
    }

    // A rig ready for flash(): the flash is initialised first, then the log is cleared so that the
    // first line a test sees comes from the package job.
    struct StubRig : Rig {
        StubRig() : Rig("dan", K210Chip::Mode::Stub) {
            loader().init_flash(1);
            lines.clear();
        }
    };

    QTemporaryDir work;
    QTemporaryDir tempRoot;
    // Keeps the order of the member() calls, which the map below, sorted by name, would lose.
    QStringList names;
    QMap<QString, QByteArray> contents;
};

TEST_F(PackageTest, WritesEveryEntryAtItsAddress) {
    // 70000 bytes plus the 37 bytes of header and digest make 70037, more than one 65536-byte
    // frame. The firmware at 0 therefore takes a second frame at 0x10000, where fs.bin goes first.
    const QByteArray firmware(70000, '\x42'), fs(100, '\x66'), raw(10, '\x77'), one(5, '\x01');
    member("firmware.bin", firmware);
    member("data/fs.bin", fs);
    member("raw.bin", raw);
    member("one.bin", one);
    // The entries differ on purpose in key order, line ends and number style; 0b10 followed by
    // five groups of four zeros is 0x200000. The flag varies too: the number 1 adds the header and
    // digest as true does, while the text "true" leaves the file raw, as the flash contents
    // checked below show.
    member("flash-list.json",
           QByteArray(kListHead) +
               "    {\n      \"address\": 0x10000,\n      \"bin\": \"data/fs.bin\",\n"
               "      \"sha256Prefix\": false\n    },\n"
               "    {\r\n      \"address\": 0,\r\n      \"bin\": \"firmware.bin\",\r\n"
               "      \"sha256Prefix\": true\r\n    },\r\n"
               "    {\n      \"address\": 0x0030_0000,\n      \"bin\": \"raw.bin\",\n"
               "      \"sha256Prefix\": \"true\"\n    },\n"
               "    {\n      \"address\":  0b10_0000_0000_0000_0000_0000 ,\n      "
               "\"sha256Prefix\": 1,\n"
               "      \"bin\": \"one.bin\"\n    }\n  ]\n}\n");
    StubRig rig;
    rig.loader().flash_firmware(QByteArray(3, 'z'), std::nullopt, 0x400000, false);  // a marker
    rig.lines.clear();
    flash(rig, zip());

    // In list order; the firmware's second frame overwrites the fs image written before it.
    EXPECT_EQ(rig.addresses(0xD4),
              (QList<quint32>{0x400000, 0x10000, 0, 0x10000, 0x300000, 0x200000}));
    const QByteArray image = firmware_image::build(firmware, std::nullopt);
    EXPECT_EQ(rig.chip.flash().left(image.size()), image);
    // Frames are filled up with zeros, so the 61035 bytes from the image's end to 0x20000 are zero
    // and no trace of fs.bin remains.
    EXPECT_EQ(rig.chip.flash().mid(image.size(), 0x20000 - image.size()),
              QByteArray(0x20000 - image.size(), '\0'));
    // One byte more than the file is compared, to show that zero fill follows raw data directly,
    // with no digest in between.
    EXPECT_EQ(rig.chip.flash().mid(0x300000, 11), raw + QByteArray(1, '\0'));
    EXPECT_EQ(rig.chip.flash().mid(0x200000, 5 + 5 + 32), firmware_image::build(one, std::nullopt));
    const QStringList info = rig.lines.filter("Writing");
    EXPECT_EQ(info, (QStringList{"[INFO] Writing data/fs.bin into 0x00010000 ",
                                 "[INFO] Writing firmware.bin into 0x00000000 ",
                                 "[INFO] Writing raw.bin into 0x00300000 ",
                                 "[INFO] Writing one.bin into 0x00200000 "}));
    EXPECT_EQ(rig.lines.first(), "[INFO] Extracting KFPKG ...  ");
    EXPECT_EQ(rig.progress.last().kind, "one.bin");
    expectCleanTempRoot();
}

TEST_F(PackageTest, FlashListFailures) {
    struct Row {
        const char* label;
        QByteArray entry;  // one entry of "files"
        const char* message;
    } rows[] = {
        {"address that is no integer",
         "{\n\"address\": 0x1g,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": true\n}",
         "Invalid integer"},
        {"negative address", "{\n\"address\": -1,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": true\n}",
         "outside the flash"},
        {"missing bin", "{\n\"address\": 0,\n\"sha256Prefix\": true\n}", "\"bin\""},
        {"missing prefix flag", "{\n\"address\": 0,\n\"bin\": \"a.bin\"\n}", "\"sha256Prefix\""},
        {"missing member",
         "{\n\"address\": 0,\n\"bin\": \"nothere.bin\",\n\"sha256Prefix\": true\n}", "nothere.bin"},
        {"bin climbing out",
         "{\n\"address\": 0,\n\"bin\": \"../fw.kfpkg\",\n\"sha256Prefix\": true\n}", "../fw.kfpkg"},
        {"absolute bin",
         "{\n\"address\": 0,\n\"bin\": \"/etc/hostname\",\n\"sha256Prefix\": true\n}",
         "/etc/hostname"},
    };
    // Each row gets a fresh rig, so an empty request record speaks for that row alone.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        names.clear();
        member("a.bin", "aaaa");
        member("flash-list.json", QByteArray(kListHead) + r.entry + "\n]\n}\n");
        StubRig rig;
        const QString message = rig.failure([&] { flash(rig, zip()); });
        EXPECT_TRUE(message.contains(r.message)) << message.toStdString();
        EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
        // A fault found in the flash list leaves the port open, unlike an archive that cannot be
        // unpacked or is too large, after which the tests below expect it closed.
        EXPECT_TRUE(rig.portOpen());
        expectCleanTempRoot();
    }
}

// Flash lists as JSON tools write them: on one line, "address" last, addresses as texts or
// numbers. Each writes its image where the list says.
TEST_F(PackageTest, FlashListInAnyLayoutAndKeyOrder) {
    // The three lists describe the same two writes: 65536 is 0x10000 and 196608 is 0x30000.
    const QList<QPair<const char*, QByteArray>> rows = {
        {"one line",
         "{\"files\": [{\"address\": 0x10000, \"bin\": \"a.bin\", "
         "\"sha256Prefix\": false}, {\"address\": 0x30000, \"bin\": \"b.bin\", "
         "\"sha256Prefix\": false}]}"},
        {"address last",
         "{\n  \"files\": [\n    {\n      \"bin\": \"a.bin\",\n"
         "      \"sha256Prefix\": false,\n      \"address\": 65536\n    },\n"
         "    {\n      \"sha256Prefix\": false,\n      \"bin\": \"b.bin\",\n"
         "      \"address\": 0x30000\n    }\n  ]\n}\n"},
        {"addresses as texts",
         "{\"files\":[{\"sha256Prefix\":false,\"address\":\"0x10000\","
         "\"bin\":\"a.bin\"},{\"bin\":\"b.bin\",\"address\":\"196608\","
         "\"sha256Prefix\":false}]}"},
    };
    for (const auto& [label, list] : rows) {
        SCOPED_TRACE(label);
        names.clear();
        member("a.bin", "aaaa");
        member("b.bin", "bbbbbb");
        member("flash-list.json", list);
        StubRig rig;
        flash(rig, zip());
        EXPECT_EQ(rig.addresses(0xD4), (QList<quint32>{0x10000, 0x30000}));
        // The explicit length keeps the final zero byte in the expected value; it is the first
        // byte of fill after the raw file.
        EXPECT_EQ(rig.chip.flash().mid(0x10000, 5), QByteArray("aaaa\0", 5));
        EXPECT_EQ(rig.chip.flash().mid(0x30000, 7), QByteArray("bbbbbb\0", 7));
        expectCleanTempRoot();
    }
}

// What the job checks before it opens a port: the reason for each package it refuses.
TEST_F(PackageTest, CheckBeforeThePortNamesTheReason) {
    const QByteArray entry = "{\"address\": 0, \"bin\": \"a.bin\", \"sha256Prefix\": true}";
    // Members are given as pairs and go through pythonZip, so a row can leave out a.bin or the
    // list itself without touching the fixture's names.
    struct Row {
        const char* label;
        QList<QPair<QString, QByteArray>> members;
        const char* reason;  // nullptr: passes
    } rows[] = {
        {"good", {{"flash-list.json", "{\"files\": [" + entry + "]}"}, {"a.bin", "a"}}, nullptr},
        {"missing member",
         {{"flash-list.json", "{\"files\": [" + entry + "]}"}},
         "flash-list.json names \"a.bin\", which the package does not hold"},
        {"empty member",
         {{"flash-list.json", "{\"files\": [" + entry + "]}"}, {"a.bin", ""}},
         "\"a.bin\" in the package is empty"},
        {"past the end of the flash",
         {{"flash-list.json",
           "{\"files\": [{\"address\": 0xFFFF00, \"bin\": \"a.bin\", \"sha256Prefix\": false}]}"},
          {"a.bin", QByteArray(300, 'a')}},
         "\"a.bin\" needs 65536 bytes of flash from 0x00ffff00, more than a flash of 16777216 "
         "bytes holds"},
        {"no flash list", {{"a.bin", "a"}}, "The package holds no flash-list.json"},
        {"flash list that is no JSON",
         {{"flash-list.json", "{\"files\": ["}, {"a.bin", "a"}},
         "flash-list.json is not valid JSON"},
        {"entry without its flag",
         {{"flash-list.json", "{\"files\": [{\"address\": 0, \"bin\": \"a.bin\"}]}"},
          {"a.bin", "a"}},
         "\"sha256Prefix\""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const QString path = pythonZip(r.members);
        // Stays empty when check_package returns normally, which is how the row without a reason
        // is recognised as passing.
        QString message;
        try {
            // The arguments are the flash size and the frame size. In the row at 0xFFFF00 just 256
            // bytes remain before the end of 16777216, and the 300 bytes of a.bin are counted as a
            // full 65536-byte frame.
            kfpkg::check_package(path, 16 * 1024 * 1024, 65536);
        } catch (const FlasherError& e) {
            message = e.message();
        }
        if (r.reason)
            EXPECT_TRUE(message.contains(r.reason)) << message.toStdString();
        else
            EXPECT_EQ(message, QString());
    }
    // No file has that name, which has to give a PackageError; a file that exists but is no
    // archive has to give the more specific NotZipError.
    EXPECT_THROW(kfpkg::check_package(work.filePath("src/none"), 1 << 24, 65536), PackageError);
    member("not.kfpkg", "<html></html>");
    EXPECT_THROW(kfpkg::check_package(work.filePath("src/not.kfpkg"), 1 << 24, 65536),
                 kfpkg::NotZipError);
}

TEST_F(PackageTest, NamesThatLeaveTheFolderAreNeverWritten) {
    const QString list =
        QString(kListHead) +
        "{\n\"address\": 0,\n\"bin\": \"evil.bin\",\n\"sha256Prefix\": false\n}\n]}";
    // The absolute name points into the fixture folder, where nothing may land either.
    const QString absolute = QString::fromUtf8(fixture::bytes("outside/where"));
    // The list asks for plain evil.bin, but the archive carries it just as ../evil.bin, so the job
    // has to fail. The second name climbs one level too, as a/.. cancels out.
    const QString path = pythonZip({{"flash-list.json", list.toUtf8()},
                                    {"../evil.bin", "escape"},
                                    {"a/../../evil2.bin", "escape"},
                                    {absolute, "absolute"}});
    StubRig rig;
    const QString message = rig.failure([&] { flash(rig, path); });
    EXPECT_TRUE(message.contains("evil.bin")) << message.toStdString();
    // Climbing one level ends in tempRoot if the job unpacks into a subfolder of it, and in the
    // parent of tempRoot if it unpacks there directly, so both places are checked.
    EXPECT_FALSE(QFile::exists(QDir(tempRoot.path()).filePath("evil.bin")));
    EXPECT_FALSE(QFile::exists(QDir(tempRoot.path()).filePath("evil2.bin")));
    EXPECT_FALSE(QFileInfo(tempRoot.path()).dir().exists("evil.bin"));
    EXPECT_FALSE(QFile::exists(fixture::path("outside/abs.bin")));
    expectCleanTempRoot();
}

// Two members under one name: which one a reader takes is up to the reader, so the package is
// refused before anything is written. "./a.bin" lands on "a.bin" as well.
TEST_F(PackageTest, TwoMembersOfOneNameAreRefusedBeforeAnythingIsWritten) {
    const QString list = QString(kListHead) +
                         "{\n\"address\": 0,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": false\n}\n]}";
    for (const QString& second : {QStringLiteral("a.bin"), QStringLiteral("./a.bin")}) {
        SCOPED_TRACE(second.toStdString());
        // The fixture's own zip() could not build this package, since its map holds one content
        // per name.
        const QString path =
            pythonZip({{"flash-list.json", list.toUtf8()}, {"a.bin", "first"}, {second, "second"}});
        StubRig rig;
        const QString message = rig.failure([&] { flash(rig, path); });
        EXPECT_TRUE(message.contains("two members named")) << message.toStdString();
        EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
        expectCleanTempRoot();
    }
}

TEST_F(PackageTest, NotAZipArchive) {
    member("flash-list.json", "{}");
    // Passes the JSON member itself as the package, a readable file that is no archive.
    const QString path = work.filePath("src/flash-list.json");
    StubRig rig;
    EXPECT_EQ(rig.failure([&] { flash(rig, path); }),
              "[ERROR] Unable to Decompress the kfpkg, your file might be corrupted.  ");
    EXPECT_FALSE(rig.portOpen());
    expectCleanTempRoot();
}

TEST_F(PackageTest, NoFlashList) {
    member("a.bin", "a");
    StubRig rig;
    EXPECT_TRUE(rig.failure([&] { flash(rig, zip()); }).contains("flash-list.json"));
    // The archive itself unpacks here, so this counts as a fault of the list and the port stays
    // open.
    EXPECT_TRUE(rig.portOpen());
    expectCleanTempRoot();
}

TEST_F(PackageTest, CancelBetweenEntries) {
    member("a.bin", "a");
    member("flash-list.json",
           QByteArray(kListHead) +
               "{\n\"address\": 0,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": true\n},\n"
               "{\n\"address\": 0x10000,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": true\n}\n]}");
    StubRig rig;
    // Kills the job from its first progress report. The single byte of a.bin fits one frame with
    // its header and digest, so the first entry is written at 0 and the one at 0x10000 must not be
    // started.
    rig.onProgress = [&](const ProgressReport&) { rig.job->kill(); };
    EXPECT_EQ(rig.failure<CancelError>([&] { flash(rig, zip()); }), "Cancel");
    EXPECT_EQ(rig.addresses(0xD4), QList<quint32>{0});
    EXPECT_FALSE(rig.portOpen());
    expectCleanTempRoot();
}

// The flash the stub reports: 1 MiB (a JEDEC capacity byte of 0x14).
void reportOneMiB(Rig& rig) {
    // The capacity byte is a power of two: 0x14 is 20, and 2^20 is 1048576. Call this before
    // flash(), which measures the package against that size.
    rig.loader().flash_info = MAIXLoader::FlashInfo{{0xEF, 0x40, 0x14}, 0};
    ASSERT_EQ(rig.loader().flash_size(), 1024u * 1024u);
}

TEST_F(PackageTest, PackageLargerThanTheFlashIsRefusedBeforeUnpacking) {
    // More than the flash and the largest list together.
    member("big.bin", QByteArray(2 * 1024 * 1024 + 1, '\0'));
    member("flash-list.json",
           QByteArray(kListHead) +
               "{\n\"address\": 0,\n\"bin\": \"big.bin\",\n\"sha256Prefix\": false\n}\n]}");
    StubRig rig;
    reportOneMiB(rig);
    EXPECT_EQ(rig.failure([&] { flash(rig, zip()); }),
              "[ERROR] The package unpacks to more than 2097152 bytes  ");
    EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
    EXPECT_FALSE(rig.portOpen());
    expectCleanTempRoot();
}

// Its list comes on top of images that fill the flash: a backup of the whole flash is such a
// package.
TEST_F(PackageTest, PackageFillingTheWholeFlashIsWritten) {
    // The image alone equals the flash size, so the list pushes the unpacked total above 1 MiB. A
    // limit set at the flash size would refuse this package.
    member("all.bin", QByteArray(1024 * 1024, 'a'));
    member("flash-list.json",
           QByteArray(kListHead) +
               "{\n\"address\": 0,\n\"bin\": \"all.bin\",\n\"sha256Prefix\": false\n}\n]}");
    StubRig rig;
    reportOneMiB(rig);
    flash(rig, zip());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two arrays of a megabyte each.
    EXPECT_TRUE(rig.chip.flash().left(1024 * 1024) == QByteArray(1024 * 1024, 'a'));
    expectCleanTempRoot();
}

TEST_F(PackageTest, MemberThatUnpacksToMoreThanItsDirectorySaysIsRefused) {
    // The member is not even in the flash list: a lying archive is refused as a whole.
    const QString path = lyingZip("liar.bin", 1000, 2 * 1024 * 1024);
    StubRig rig;
    EXPECT_EQ(rig.failure([&] { flash(rig, path); }),
              "[ERROR] \"liar.bin\" in the package unpacks to more than the 1000 bytes its "
              "directory entry gives  ");
    EXPECT_FALSE(rig.portOpen());
    expectCleanTempRoot();
}

TEST_F(PackageTest, EveryEntryMustFitAtItsAddressBeforeAnyIsWritten) {
    struct Row {
        const char* label;
        const char* address;
        int size;
        bool prefix;
        // Space is counted in whole frames from the entry's address. 0xf0000 plus 65536 is exactly
        // 0x100000, the end of the flash, and fits; with the prefix 65573 bytes need two frames.
        // At 0xfff00 the 16 bytes would fit by themselves, but their zero-filled frame would not.
        const char* refusal;  // nullptr: written
    } rows[] = {
        {"last frame ends where the flash ends", "0xf0000", 65536, false, nullptr},
        {"the header makes a second frame", "0xf0000", 65536, true,
         "[ERROR] b.bin needs 131072 bytes of flash from 0x000f0000, past the end of the "
         "1048576-byte flash  "},
        {"zero fill of an unaligned frame runs past the end", "0xfff00", 16, false,
         "[ERROR] b.bin needs 65536 bytes of flash from 0x000fff00, past the end of the "
         "1048576-byte flash  "},
        {"starts at the end", "0x100000", 1, false,
         "[ERROR] b.bin needs 65536 bytes of flash from 0x00100000, past the end of the "
         "1048576-byte flash  "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        names.clear();
        member("a.bin", "first");
        member("b.bin", QByteArray(r.size, 'b'));
        // The first entry is valid in each row. That no write request is seen after a refusal
        // shows that the whole list is checked before its first entry is flashed.
        member("flash-list.json",
               QByteArray(kListHead) +
                   "{\n\"address\": 0,\n\"bin\": \"a.bin\",\n\"sha256Prefix\": true\n},\n"
                   "{\n\"address\": " +
                   r.address + ",\n\"bin\": \"b.bin\",\n\"sha256Prefix\": " +
                   (r.prefix ? "true" : "false") + "\n}\n]}");
        StubRig rig;
        reportOneMiB(rig);
        if (r.refusal) {
            // The failure has to be a RefusedError, and the port is closed after it.
            EXPECT_EQ(rig.failure<RefusedError>([&] { flash(rig, zip()); }), r.refusal);
            EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
            EXPECT_FALSE(rig.portOpen());
        } else {
            flash(rig, zip());
            EXPECT_EQ(rig.addresses(0xD4), (QList<quint32>{0, 0xf0000}));
        }
        expectCleanTempRoot();
    }
}

TEST_F(PackageTest, EmptyFileListWritesNothing) {
    member("flash-list.json", "{\"files\": []}");
    StubRig rig;
    // An empty list is valid: the call has to return without throwing, and it still has to remove
    // what it extracted.
    flash(rig, zip());
    EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
    expectCleanTempRoot();
}

}  // namespace
