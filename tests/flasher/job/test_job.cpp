#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"
#include "flasher/protocol/maixloader.h"
#include "flasher/protocol/stubimage.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"
#include "tests/common/fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Operation codes used to filter the chip's recorded requests. The flash write is the plain frame,
// which a job with the built-in stub is expected not to send at all.
constexpr int kFlashWrite = 0xD4;
constexpr int kIspGreeting = 0xC2;
constexpr int kStage0 = 0xC6;

PortInfo usbPort(const QString& device, quint16 vid, quint16 pid) {
    // The hardware id text is built from the same vendor and product numbers as the fields, so the
    // two cannot disagree.
    return PortInfo{device, QStringLiteral("USB Serial"), usbHwid(vid, pid), vid, pid};
}

// The image a plain flash job must leave at offset 0: flag 0, length, body, SHA-256.
QByteArray framedImage(const QByteArray& body) {
    // The digest covers the flag and the length as well as the body. The frame adds 1 + 4 + 32 =
    // 37 bytes, so a body of 70000 bytes becomes an image of 70037.
    QByteArray image(1, '\0');
    char len[4];
    qToLittleEndian<quint32>(quint32(body.size()), len);
    image += QByteArray(len, 4) + body;
    return image + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

// Repeatable content: the bytes step by 31 modulo 256 (7, 38, 69 and so on for the default seed)
// and repeat every 256 bytes, so the data compresses well. Another seed shifts the values.
QByteArray pattern(int size, int seed = 7) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

// Fixture that owns the bus, the chips and one job. The order of the members matters: the bus
// takes the clock and the job takes both, and destruction in reverse order ends the job before the
// log text and the callback it writes to.
class JobTest : public testing::Test {
  protected:
    VirtualClock clock{0};
    std::vector<std::unique_ptr<K210Chip>> chips;  // outlive the bus that points at them
    FakeSerialBus bus{clock};
    QString out;  // the job's output as standard output would show it
    std::function<void(const QString&)> onLog;
    // Pieces are joined with single spaces, and a missing end means a newline. onLog runs inside
    // the job's own log call, so a test can read the job's state or call kill() at an exact point
    // of the run.
    Burnlet job{[this](const LogPieces& pieces, const std::optional<QString>& end) {
                    QStringList texts;
                    for (const LogPiece& p : pieces) texts << p.text();
                    const QString line =
                        texts.join(QLatin1Char(' ')) + end.value_or(QStringLiteral("\n"));
                    out += line;
                    if (onLog) onLog(line);
                },
                bus, bus, clock};
    QTemporaryDir dir;

    // Builds a chip for a known board name and plugs it in. The returned reference stays valid
    // after the port is unplugged or used again, because the chips are kept until the fixture is
    // destroyed.
    K210Chip& plugChip(const QString& device, const QString& board, quint16 vid = 0x1A86,
                       FakeLineOptions options = {},
                       const std::function<void(K210Chip::Config&)>& tune = {}) {
        K210Chip::Config config = *K210Chip::boardConfig(board);
        // Has to come before the chip is made, since the chip is constructed from this
        // configuration.
        if (tune) tune(config);
        chips.push_back(std::make_unique<K210Chip>(config));
        // Vendor 0x0403 is paired with product 0x6010 and any other vendor with 0x7523.
        bus.plug(usbPort(device, vid, vid == 0x0403 ? 0x6010 : 0x7523), chips.back().get(),
                 options);
        return *chips.back();
    }
    // A port where nothing answers.
    void plugSilent(const QString& device, quint16 vid = 0x1A86) {
        bus.plug(usbPort(device, vid, 0x7523), nullptr);
    }
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        // Opening with WriteOnly truncates, so a name can be used again for new content. The file
        // is flushed and closed when f goes out of scope, before the job reads the path.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // An embedded job in no-colour mode at 115,200 baud.
    static ProcessOptions embedded(const QString& file, const QString& dev = "DEFAULT",
                                   const QString& board = QString()) {
        // The device name DEFAULT asks for automatic port detection, and an empty board name
        // leaves the board to be found by trying.
        ProcessOptions o;
        o.terminal = false;
        o.dev = dev;
        o.file = file;
        o.board = board;
        o.noansi = true;
        o.baudrate = 115200;
        return o;
    }
    // Runs a job that must fail; returns its message.
    QString failure(const ProcessOptions& o) {
        // Also used for jobs that end as intended by throwing, such as a cancelled job or an SRAM
        // boot. If nothing is thrown, the test is marked failed and the empty text returned will
        // not match the expected message either.
        try {
            job.process(o);
        } catch (const FlasherError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        ADD_FAILURE() << "the job did not fail";
        return {};
    }
    bool opened(const QString& device) const {
        for (const FakeLineEvent& e : bus.events(device))
            if (e.kind == FakeLineEvent::Open) return true;
        return false;
    }
    bool closedLast(const QString& device) const {
        // Searches backwards for the latest Open or Close and skips line changes and writes. A
        // port that was never opened gives false, so this also proves that the job got as far as
        // opening it.
        const auto events = bus.events(device);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->kind == FakeLineEvent::Close) return true;
            if (it->kind == FakeLineEvent::Open) return false;
        }
        return false;
    }
};

TEST_F(JobTest, FlashJobWritesTheFramedImageAndRebootsWithTheNamedBoard) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "goD");
    const QByteArray body = pattern(70000);
    job.process(embedded(writeFile("fw.bin", body), "/dev/ttyUSB0", "goD"));

    // The 70037 bytes reach into a second block of 65536, which gives the two compressed blocks
    // counted below; the rest of that block has to be zeros.
    const QByteArray image = framedImage(body);
    EXPECT_EQ(chip.flash().left(image.size()), image);
    EXPECT_EQ(chip.flash().mid(image.size(), 16), QByteArray(16, '\0'));  // zero-filled frame
    // Our own stub announced its extensions: two compressed blocks, no plain frames.
    EXPECT_EQ(chip.requests(kFlashWrite).size(), 0);
    EXPECT_EQ(chip.requests(0xD9).size(), 2);
    EXPECT_EQ(chip.flashType(), 1);
    EXPECT_TRUE(out.contains("[INFO] COM Port Selected Manually:  /dev/ttyUSB0 \n"));
    EXPECT_TRUE(out.contains("#"));
    EXPECT_TRUE(out.endsWith("[INFO] Rebooting... \n"));
    // The reboot is goD's: its last step leaves both lines asserted; then the port closes.
    const auto events = bus.events("/dev/ttyUSB0");
    // Keeps the last line change of the whole job, which is the final step of the reboot sequence.
    FakeLineEvent lastLines;
    for (const FakeLineEvent& e : events)
        if (e.kind == FakeLineEvent::Lines) lastLines = e;
    EXPECT_TRUE(lastLines.dtr && lastLines.rts);
    EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
    // With both lines still asserted a goD chip would stay in reset; closing the port is what lets
    // the firmware start.
    EXPECT_EQ(chip.mode(), K210Chip::Mode::Firmware);
}

// The text a stub sends as it starts (its clock fallback) reaches the log once, between
// rules; the greeting after it is answered at the first attempt and the job goes on.
TEST_F(JobTest, StubStartTextIsShownOnceAndTheJobGoesOn) {
    const QByteArray text = "Flash stub: the PLL did not lock; running on the 26 MHz input";
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan", 0x1A86, {},
                              [&](K210Chip::Config& c) { c.stubStartText = text; });
    const QByteArray body = pattern(70000);
    job.process(embedded(writeFile("fw.bin", body), "/dev/ttyUSB0", "dan"));
    EXPECT_EQ(out.count(QString::fromLatin1(text)), 1) << out.toStdString();
    EXPECT_FALSE(out.contains("Unexcepted")) << out.toStdString();
    // One greeting request shows that the start text was not mistaken for a bad reply that needs
    // another try.
    EXPECT_EQ(chip.requests(0xD2).size(), 1);
    EXPECT_EQ(chip.flash().left(framedImage(body).size()), framedImage(body));
}

TEST_F(JobTest, DefaultPortChoiceByBoard) {
    // The names are chosen so that the sort order shows. As numbers ttyUSB9 comes before ttyUSB10,
    // so the second port is ttyUSB10, while sorting as text would make it ttyUSB9. Without a board
    // nothing is sorted: COM2 has no matching vendor, and COM7 wins over COM3 because it is listed
    // first.
    struct Row {
        const char* label;
        QString board;
        QList<QPair<QString, quint16>> ports;  // device, vendor, in listing order
        QString expected;
    } rows[] = {
        {"goE: second of two 0403 ports in numeric order",
         "goE",
         {{"/dev/ttyUSB10", 0x0403}, {"/dev/ttyUSB9", 0x0403}, {"/dev/ttyUSB0", 0x1A86}},
         "/dev/ttyUSB10"},
        {"maixduino searches like goE", "maixduino", {{"COM4", 0x0403}}, "COM4"},
        {"trainer: first 0403 port", "trainer", {{"COM10", 0x0403}, {"COM9", 0x0403}}, "COM9"},
        {"no board: first vendor match in listing order",
         "",
         {{"COM2", 0x2341}, {"COM7", 0x10C4}, {"COM3", 0x1A86}},
         "COM7"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Each row gets its own clock, bus and job, so ports of an earlier row cannot be detected.
        VirtualClock rowClock(0);
        FakeSerialBus rowBus(rowClock);
        for (const auto& p : r.ports) rowBus.plug(usbPort(p.first, p.second, 0x6010), nullptr);
        QString rowOut;
        Burnlet rowJob(
            [&](const LogPieces& pieces, const std::optional<QString>& end) {
                for (const LogPiece& p : pieces) rowOut += p.text() + ' ';
                rowOut += end.value_or("\n");
            },
            rowBus, rowBus, rowClock);
        // The missing firmware ends the job right after the port has been opened.
        try {
            rowJob.process(embedded(dir.filePath("missing.bin"), "DEFAULT", r.board));
            ADD_FAILURE() << "no failure";
        } catch (const FlasherError& e) {
            EXPECT_TRUE(e.message().contains("Unable to find the firmware at"));
        }
        // The space after the name keeps a longer port name with the same beginning from matching.
        EXPECT_TRUE(rowOut.contains("COM Port Auto Detected, Selected  " + r.expected + " "))
            << rowOut.toStdString();
        // Only the chosen port was opened, and the failure closed it again.
        for (const auto& p : r.ports) {
            // Opening a port to probe it would count as a failure here, even if the right one were
            // chosen in the end.
            const auto events = rowBus.events(p.first);
            bool wasOpened = false;
            for (const FakeLineEvent& e : events) wasOpened |= e.kind == FakeLineEvent::Open;
            EXPECT_EQ(wasOpened, p.first == r.expected) << p.first.toStdString();
            if (wasOpened) {
                EXPECT_EQ(events.last().kind, FakeLineEvent::Close);
            }
        }
    }
}

TEST_F(JobTest, NoMatchingPortFailsBeforeAnyPortIsOpened) {
    // This vendor is not accepted for any search in these tests, while the one on COM2 would be
    // accepted if no board were named.
    plugSilent("COM1", 0x2341);
    plugSilent("COM2", 0x1A86);  // not FTDI: goE finds nothing
    ProcessOptions o = embedded(writeFile("fw.bin", "x"), "DEFAULT", "goE");
    EXPECT_EQ(failure(o),
              "[ERROR] No vaild COM Port found in Auto Detect, Check Your Connection "
              "or Specify One by`--port/-p`  ");
    // The same failure with colours on: the wording stays the same and the escape codes are added
    // around it.
    o.noansi = false;
    EXPECT_EQ(failure(o),
              "\x1b[31m\x1b[1m[ERROR]\x1b[0m No vaild COM Port found in Auto Detect, Check Your "
              "Connection or Specify One by\x1b[32m`--port/-p` \x1b[0m ");
    EXPECT_FALSE(opened("COM1"));
    EXPECT_FALSE(opened("COM2"));
}

TEST_F(JobTest, RateOfZeroOrLessFailsBeforeAnyPortIsOpened) {
    plugChip("/dev/ttyUSB0", "dan");
    // Zero and a negative rate are tried separately, and the port check after the loop covers both
    // jobs.
    for (const qint32 rate : {0, -115200}) {
        ProcessOptions o = embedded(writeFile("fw.bin", "x"), "/dev/ttyUSB0", "dan");
        o.baudrate = rate;
        EXPECT_EQ(failure(o), QStringLiteral("Invalid baud rate %1: the line rate must be a "
                                             "positive number of baud")
                                  .arg(rate));
    }
    EXPECT_FALSE(opened("/dev/ttyUSB0"));
}

TEST_F(JobTest, ZipWithoutPackageExtensionIsWrittenAsPlainImage) {
    const QByteArray zip = QByteArray("PK\x03\x04", 4) + pattern(3000, 3);
    // (A ZIP named .KFPKG in capitals is a package: tests/flasher/tools.)
    for (const QString name : {"fw.zip", "fw.kfpkg.bak"}) {
        SCOPED_TRACE(name.toStdString());
        K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
        out.clear();
        const QString path = writeFile(name, zip);
        job.process(embedded(path, "/dev/ttyUSB0", "dan"));
        EXPECT_TRUE(out.contains("[INFO] Find a zip file, but not with ext .kfpkg: " +
                                 QDir::toNativeSeparators(path) + " \n"));
        const QByteArray image = framedImage(zip);
        EXPECT_EQ(chip.flash().left(image.size()), image);
        bus.unplug("/dev/ttyUSB0");
    }
}

TEST_F(JobTest, ElfInFlashJobFailsAfterOpeningAndBeforeAnyAttempt) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    const QString path = writeFile("prog", QByteArray("\x7f"
                                                      "ELF\x01\x01\x01",
                                                      7) +
                                               pattern(64));
    EXPECT_EQ(failure(embedded(path, "/dev/ttyUSB0")),
              "[ERROR] This is an ELF file and cannot be programmed to flash directly: " +
                  QDir::toNativeSeparators(path) +
                  "  \r\nPlease retry: " + QDir::toNativeSeparators(path) + ".bin  ");
    EXPECT_TRUE(opened("/dev/ttyUSB0"));
    EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
    EXPECT_TRUE(chip.requests().isEmpty());
    EXPECT_FALSE(out.contains("Trying to Enter"));
}

TEST_F(JobTest, PackageInSramJobFailsOnlyAfterTheGreeting) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    ProcessOptions o =
        embedded(writeFile("fw.kfpkg", QByteArray("PK\x03\x04", 4) + pattern(100)), "/dev/ttyUSB0");
    // Turns a package that a flash job could take into one that cannot be loaded; unlike the ELF
    // case above, this is found after contact with the chip.
    o.sram = true;
    EXPECT_EQ(failure(o), "[ERROR] Unable to load kfpkg to SRAM ");
    EXPECT_EQ(chip.requests(kIspGreeting).size(), 1);
    EXPECT_TRUE(out.contains("Greeting Message Detected"));
    EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
}

TEST_F(JobTest, SramProgramThatCannotFitIsRefusedBeforeTheChipIsReset) {
    // 64 bytes of code linked 32 bytes below the end of the SRAM (fixtures.py).
    ASSERT_TRUE(QFile::exists(fixture::path("big.elf")));
    struct Row {
        const char* label;
        QString path;
        QString message;
    } rows[] = {
        {"raw image one byte too large", writeFile("big.bin", QByteArray(6 * 1024 * 1024 + 1, 'x')),
         "[ERROR] The program (6291457 bytes at 0x80000000) does not fit the SRAM at "
         "0x80000000-0x805fffff  "},
        {"ELF segment running into the AI SRAM", fixture::path("big.elf"),
         "[ERROR] ELF segment (64 bytes at 0x805fffe0) does not fit the SRAM at "
         "0x80000000-0x805fffff  "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
        ProcessOptions o = embedded(r.path, "/dev/ttyUSB0", "dan");
        o.sram = true;
        EXPECT_EQ(failure(o), r.message);
        EXPECT_TRUE(chip.requests().isEmpty());
        EXPECT_FALSE(out.contains("Trying to Enter"));
        EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
        bus.unplug("/dev/ttyUSB0");
    }
}

// Files and keys the job can tell are wrong without a chip: refused before a port is opened,
// as RefusedError, with the file and the reason in the message.
TEST_F(JobTest, WrongFilesAndKeysAreRefusedBeforeAnyPortIsOpened) {
    struct Row {
        const char* label;
        QByteArray content;
        QString key;
        QString reason;
    } rows[] = {
        // 16 MiB of firmware and its 37 header bytes need one frame more than any flash has.
        {"larger than the largest flash", QByteArray(16 * 1024 * 1024, 'f'), "",
         "the image needs 16842752 bytes of flash, more than the 16777216 bytes of the largest "
         "flash a job writes"},
        {"key of 30 digits", pattern(100), QString(30, '1'),
         "the AES key must be 16 bytes (32 hexadecimal digits), and this one is 15 bytes"},
        {"key that is not hexadecimal", pattern(100), "00112233445566778899aabbccddeegg",
         "the AES key is not hexadecimal text (non-hexadecimal number found in key at position "
         "30)"},
        {"empty file", "", "", "the file is empty"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
        job.commandLineArgs = JobArgs{};
        job.commandLineArgs.port = "/dev/ttyUSB0";
        job.commandLineArgs.key = r.key;
        job.commandLineArgs.noansi = true;
        job.commandLineArgs.firmware = writeFile("fw.bin", r.content);
        try {
            job.process();  // a command-line job
            ADD_FAILURE() << "the job did not fail";
        } catch (const RefusedError& e) {
            EXPECT_EQ(e.message(), "[ERROR] " +
                                       QDir::toNativeSeparators(job.commandLineArgs.firmware) +
                                       ": " + r.reason + "  ");
        }
        EXPECT_FALSE(opened("/dev/ttyUSB0"));
        EXPECT_TRUE(chip.requests().isEmpty());
        bus.unplug("/dev/ttyUSB0");
    }
}

TEST_F(JobTest, TimeOutThatEndsAJobSaysWhy) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    // The index counts from zero, so the second 0xC3 frame gets no reply. A frame carries 1024
    // bytes, which puts the second one at 0x80000000 + 0x400, the address in the message.
    chip.addFault(K210Chip::FaultRule(0xC3, K210Chip::Fault::Silent, 1));
    ProcessOptions o = embedded(writeFile("prog.bin", pattern(3000)), "/dev/ttyUSB0", "dan");
    o.sram = true;
    EXPECT_EQ(failure(o),
              "[ERROR] No reply from the chip within 3 s to the memory frame at 0x80000400  ");
}

TEST_F(JobTest, SilentChipOnANamedPortNamesThePortAndWhatToTry) {
    // With the port named by the user, the advice is about the board name and manual entry; the
    // next test has the text for a detected port.
    plugSilent("/dev/ttyUSB7");
    EXPECT_EQ(failure(embedded(writeFile("fw.bin", "x"), "/dev/ttyUSB7", "goD")),
              "Greeting fail, check serial port ([ERROR] No Kendryte K210 answered on "
              "/dev/ttyUSB7. Check the connection, name the board with `-B` so that its reset is "
              "used, or put the chip into ISP mode by hand (hold BOOT, press RESET) and run the "
              "command again  )");
}

TEST_F(JobTest, SilentChipCostsFifteenAttemptsOfFourTries) {
    plugSilent("/dev/ttyUSB0");
    const double start = clock.now();
    const QString message = failure(embedded(writeFile("fw.bin", "x"), "DEFAULT"));
    // The example names a port as users of the platform know them.
#ifdef _WIN32
    const char* example = "COM3";
#else
    const char* example = "/dev/ttyUSB0";
#endif
    EXPECT_EQ(message,
              QStringLiteral("Greeting fail, check serial port ([ERROR] No vaild Kendryte K210 "
                             "found in Auto Detect, Check Your Connection or Specify One "
                             "by`-p %1`  )")
                  .arg(QLatin1String(example)));
    QString marks;
    for (int i = 0; i < 15; ++i) marks += "._._";
    EXPECT_TRUE(out.contains("[INFO] Trying to Enter the ISP Mode... \n" + marks + "\n"))
        << out.toStdString();
    // 60 tries of a 0.3 s reset and a greeting that waits out its 0.5 s budget.
    const double elapsed = clock.now() - start;
    EXPECT_GE(elapsed, 60 * 0.8);
    EXPECT_LE(elapsed, 60 * 0.9 + 1);
    EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
}

TEST_F(JobTest, StageZeroOnlyForNamedBoardsAtHighRatesOrSram) {
    // Stage zero needs a named board together with either an SRAM job or a high rate. Slow mode
    // turns it off at 1.5 Mbaud, and the fourth row shows that a name alone is not enough at
    // 115,200 baud.
    struct Row {
        const char* label;
        QString board;
        qint32 baud;
        bool sram;
        bool slow;
        int stage0Requests;
    } rows[] = {
        {"named, 1.5 Mbaud flash", "trainer", 1500000, false, false, 1},
        {"named, slow mode", "trainer", 1500000, false, true, 0},
        {"detected board", "", 1500000, false, false, 0},
        {"named, 115200 flash", "trainer", 115200, false, false, 0},
        {"named, 115200 SRAM", "trainer", 115200, true, false, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        K210Chip& chip = plugChip("/dev/ttyUSB3", "trainer", 0x0403);
        ProcessOptions o = embedded(writeFile("fw.bin", pattern(2000)), "/dev/ttyUSB3", r.board);
        o.baudrate = r.baud;
        o.sram = r.sram;
        o.slow_mode = r.slow;
        // An SRAM job that succeeds ends by throwing this text, so it has to go through failure().
        if (r.sram)
            EXPECT_EQ(failure(o), "Burn SRAM OK");
        else
            job.process(o);
        EXPECT_EQ(chip.requests(kStage0).size(), r.stage0Requests);
        if (r.sram) {
            EXPECT_EQ(chip.sram(K210Chip::kSramBase, 2000), pattern(2000));
            EXPECT_TRUE(out.endsWith("[INFO] Boot user code from SRAM \n"));
        } else {
            // The body starts at offset 5, after the flag byte and the four length bytes.
            EXPECT_EQ(chip.flash().mid(5, 2000), pattern(2000));
        }
        EXPECT_TRUE(closedLast("/dev/ttyUSB3"));
        bus.unplug("/dev/ttyUSB3");
    }
}

TEST_F(JobTest, KillDuringEntryLoopCancels) {
    plugSilent("/dev/ttyUSB0");
    int marks = 0;
    onLog = [&](const QString& line) {
        // The comparison comes first, so other log lines do not advance the count. The kill
        // arrives at the third mark, in the middle of the first attempt of four tries.
        if ((line == "." || line == "_") && ++marks == 3) job.kill();
    };
    EXPECT_EQ(failure(embedded(writeFile("fw.bin", "x"), "/dev/ttyUSB0")), "Cancel");
    EXPECT_EQ(marks, 4);  // the attempt in progress finishes; the next one does not start
    EXPECT_TRUE(closedLast("/dev/ttyUSB0"));
    EXPECT_FALSE(job.flash_stopped_at.has_value());  // nothing of the flash was touched
}

TEST_F(JobTest, KillDuringTheWriteTellsWhereTheFlashStoppedChanging) {
    plugChip("/dev/ttyUSB0", "dan");
    // The 300037 bytes of the image fill five blocks, so the second progress line comes while
    // there is still data to send.
    int bars = 0;
    onLog = [&](const QString& line) {
        if (line.contains("Programming BIN:") && ++bars == 2) job.kill();
    };
    EXPECT_EQ(failure(embedded(writeFile("fw.bin", pattern(300000)), "/dev/ttyUSB0", "dan")),
              "Cancel");
    ASSERT_TRUE(job.flash_stopped_at.has_value());
    // Two blocks were confirmed; the stop falls on a later block of the five.
    EXPECT_EQ(*job.flash_stopped_at % 65536, 0u);
    EXPECT_GE(*job.flash_stopped_at, 0x10000u);
    EXPECT_LT(*job.flash_stopped_at, 0x50000u);
    // A whole write leaves nothing to report.
    bus.unplug("/dev/ttyUSB0");
    plugChip("/dev/ttyUSB0", "dan");
    onLog = {};
    // Uses the same job object: neither the earlier kill nor the earlier stop address may carry
    // over into this run.
    job.process(embedded(writeFile("fw.bin", pattern(300000)), "/dev/ttyUSB0", "dan"));
    EXPECT_FALSE(job.flash_stopped_at.has_value());
}

TEST_F(JobTest, EveryJobStartsAtTheShortReceiveBudgetAndInColour) {
    plugChip("/dev/ttyUSB0", "dan");
    job.process(embedded(writeFile("fw.bin", pattern(100)), "/dev/ttyUSB0", "dan"));
    // The first job leaves the longer budget behind, which is what the second job has to reset.
    EXPECT_EQ(job.ISP_RECEIVE_TIMEOUT, 3);
    bus.unplug("/dev/ttyUSB0");

    plugSilent("/dev/ttyUSB0");
    QList<double> budgets;
    // Reads the budget during the entry loop, because after the job it would no longer show what
    // the attempts used.
    onLog = [&](const QString& line) {
        if (line == ".") budgets << job.ISP_RECEIVE_TIMEOUT;
    };
    ProcessOptions o = embedded(writeFile("fw.bin", pattern(100)), "/dev/ttyUSB0", "dan");
    // The first job ran without colours, so this also shows that its setting does not stick to the
    // job object.
    o.noansi = false;
    const QString message = failure(o);
    EXPECT_TRUE(message.contains("\x1b[31m\x1b[1m[ERROR]")) << message.toStdString();
    // With this board named, an attempt logs one dot, so fifteen attempts give fifteen samples.
    ASSERT_EQ(budgets.size(), 15);
    for (double b : budgets) EXPECT_EQ(b, 0.5);
}

TEST_F(JobTest, PortWithoutModemLinesWarnsOnceAndGoesOn) {
    FakeLineOptions noLines;
    // Without DTR and RTS the entry sequence cannot reset the chip. The warning has to appear once
    // for the job, not once for each try, and the flash must still be written.
    noLines.modemLines = false;
    K210Chip& chip = plugChip("/dev/pts/4", "dan", 0x1A86, noLines);
    const QByteArray body = pattern(500);
    job.process(embedded(writeFile("fw.bin", body), "/dev/pts/4", "dan"));
    EXPECT_EQ(out.count("was not reset through DTR/RTS"), 1) << out.toStdString();
    EXPECT_EQ(chip.flash().left(framedImage(body).size()), framedImage(body));
}

// --- the fast path of our own stub ---

class FastPathJob : public JobTest {
  protected:
    // Runs a flash job of `body` on `chip`'s port; returns the failure text, empty on success.
    QString run(const QByteArray& body, const QString& stubFile = {}) {
        const QString file = writeFile("fw.bin", body);
        try {
            // Without a stub file the job uses the built-in stub and may use its extensions; with
            // one, the arguments go in through the command-line fields.
            if (stubFile.isEmpty()) {
                job.process(embedded(file, "/dev/ttyUSB0", "dan"));
            } else {
                job.commandLineArgs = JobArgs{};
                job.commandLineArgs.port = "/dev/ttyUSB0";
                job.commandLineArgs.Board = "dan";
                job.commandLineArgs.firmware = file;
                job.commandLineArgs.bootloader = stubFile;
                // The options carry just the terminal flag here; port, board, firmware and stub
                // come from commandLineArgs.
                ProcessOptions o;
                o.terminal = true;
                job.process(o);
            }
        } catch (const FlasherError& e) {
            return e.message();
        }
        return {};
    }
    // Joins everything the host sent on the port since its events were last cleared, so bytes of
    // an earlier job are included unless a test clears them.
    QByteArray written() const {
        QByteArray bytes;
        for (const FakeLineEvent& e : bus.events("/dev/ttyUSB0"))
            if (e.kind == FakeLineEvent::Write) bytes += e.data;
        return bytes;
    }
};

TEST_F(FastPathJob, ImageIsWrittenByteExactWithCompressedVerifiedBlocks) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    const QByteArray body = pattern(300000);
    EXPECT_EQ(run(body), QString());
    const QByteArray image = framedImage(body);
    // Rounds up to whole blocks: 300037 bytes give 5, and the last block is filled with zeros up
    // to 327680.
    const int frames = int((image.size() + 65535) / 65536);
    EXPECT_EQ(chip.flash().left(image.size()), image);
    EXPECT_EQ(chip.flash().mid(image.size(), frames * 65536 - image.size()),
              QByteArray(frames * 65536 - image.size(), '\0'));
    // Past the last block the flash must still read as erased, which shows that nothing outside
    // the image was written.
    EXPECT_EQ(chip.flash().mid(frames * 65536, 16), QByteArray(16, char(0xFF)));
    EXPECT_EQ(chip.requests(0xD9).size(), frames);
    // All five blocks of a blank chip differ from the image and lie side by side, so one 0xD8
    // session covers them.
    EXPECT_EQ(chip.requests(0xD8).size(), 1);
    EXPECT_EQ(chip.requests(0xDA).size(), 1);
    EXPECT_TRUE(chip.requests(kFlashWrite).isEmpty());
    EXPECT_TRUE(out.contains("Programming BIN:")) << out.toStdString();
    EXPECT_TRUE(out.endsWith("[INFO] Rebooting... \n"));
}

TEST_F(FastPathJob, ReflashRewritesOnlyTheBlockThatChanged) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    QByteArray body = pattern(300000);
    ASSERT_EQ(run(body), QString());
    // The same chip stays plugged in for both runs, so its request lists keep growing and this
    // count is the base for the second run.
    const int frames = chip.requests(0xD9).size();
    out.clear();
    // One byte in the third block; the image's digest at its end changes the last block too.
    body[2 * 65536 + 100] = char(body[2 * 65536 + 100] ^ 0x55);
    ASSERT_EQ(run(body), QString());
    const QList<K210Chip::Request> data = chip.requests(0xD9);
    ASSERT_EQ(data.size(), frames + 2);
    // The first entry belongs to the first run. Blocks 2 and 4 are not neighbours, so the second
    // run opens a session for each instead of one range that would rewrite block 3 as well.
    const QList<K210Chip::Request> sessions = chip.requests(0xD8);
    ASSERT_EQ(sessions.size(), 3);
    EXPECT_EQ(sessions[1].address, 2u * 65536);
    EXPECT_EQ(sessions[1].length, 65536u);
    EXPECT_EQ(sessions[2].address, quint32(frames - 1) * 65536);
    EXPECT_EQ(chip.flash().left(framedImage(body).size()), framedImage(body));
    EXPECT_TRUE(
        out.contains(QStringLiteral("%1 of %2 blocks of 64 KiB already hold the image, not written")
                         .arg(frames - 2)
                         .arg(frames)))
        << out.toStdString();
}

// The block that keeps reading back wrong is written once more, then the job fails naming it.
TEST_F(FastPathJob, APageTheChipCorruptsFailsVerificationWithoutASuccessLine) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan", 0x1A86, {},
                              [](K210Chip::Config& c) { c.corruptPageAt = 0x10123; });
    // The bad page at 0x10123 lies in block 1, which is the range 0x10000 to 0x20000 in the
    // message.
    const QString error = run(pattern(200000));
    EXPECT_TRUE(
        error.contains("Verification failed: the flash from 0x00010000 to 0x00020000 "
                       "does not hold the image"))
        << error.toStdString();
    EXPECT_TRUE(out.contains("1 of 4 blocks of 64 KiB do not hold the image; writing them again"))
        << out.toStdString();
    // Four blocks for 200037 bytes, and one repeat of the bad block.
    EXPECT_EQ(chip.requests(0xD9).size(), 5);
    EXPECT_FALSE(out.contains("Rebooting")) << out.toStdString();
}

// The speed shown is what the line carries while blocks are sent: on a paced 115,200-baud line
// it cannot pass 11.25 KiB/s however well the rest of the image compresses, and the digest
// reads do not lower it.
TEST_F(FastPathJob, SpeedTextIsBytesOnTheLinePerSecondOfSending) {
    FakeLineOptions paced;
    paced.paced = true;
    plugChip("/dev/ttyUSB0", "dan", 0x1A86, paced);
    // Half of it does not compress, so sending takes longer than the one second before which
    // no speed is shown.
    QByteArray body = pattern(300000);
    // A simple generator whose unsigned arithmetic wraps by definition. The top byte is used
    // because the low bits of such a generator repeat quickly and would compress.
    quint32 x = 1;
    for (int i = 0; i < 150000; ++i) body[i] = char((x = x * 1103515245u + 12345u) >> 24);
    ASSERT_EQ(run(body), QString());
    const auto matches = QRegularExpression("(\\d+)kiB/s").globalMatch(out);
    // Stays at -1 if no speed was shown at all, which fails the lower bound. The last figure is
    // taken, after the compressible half has had its chance to inflate it.
    int last = -1;
    for (auto it = matches; it.hasNext();) last = it.next().captured(1).toInt();
    EXPECT_GE(last, 9) << out.toStdString();
    EXPECT_LE(last, 11) << out.toStdString();
}

// --- replies bound to their requests ---

// The image zero-filled to whole 64 KiB blocks, and each block's SHA-256.
QByteArray blocksOf(const QByteArray& image) {
    // Adds nothing when the size is already a multiple of 65536. For 300037 bytes it adds 27643
    // zeros.
    return image + QByteArray(int((image.size() + 65535) / 65536 * 65536 - image.size()), '\0');
}
// Expects whole blocks, as blocksOf() returns them. The digests follow in address order, 32 bytes
// each, so five blocks give 160 bytes.
QByteArray digestsOf(const QByteArray& blocks) {
    QByteArray out;
    for (int at = 0; at < blocks.size(); at += 65536)
        out += QCryptographicHash::hash(blocks.mid(at, 65536), QCryptographicHash::Sha256);
    return out;
}
QByteArray le32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    // The length is given because the four bytes have no terminator and may contain zeros.
    return QByteArray(b, 4);
}

// A digest reply for another range that happens to match the image arrives first: taken as
// the answer, it would leave the whole image unwritten.
TEST_F(FastPathJob, AStaleDigestReplyIsReadPast) {
    const QByteArray body = pattern(300000);
    const QByteArray blocks = blocksOf(framedImage(body));
    // Everything but the address is right: the reply names 0x100000, while the job asks about
    // offset 0. Only a comparison of the range can tell it from the true answer.
    const QByteArray stale = QByteArray::fromHex("dee0") + le32(0x100000) +
                             le32(quint32(blocks.size())) + digestsOf(blocks);
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    chip.addFault({0xDE, K210Chip::Fault::Prefix, 0, 1, 0, stale});
    EXPECT_EQ(run(body), QString());
    // All five blocks being sent shows that none was skipped on the strength of the stale digests.
    EXPECT_EQ(chip.requests(0xD9).size(), blocks.size() / 65536);
    EXPECT_TRUE(chip.flash().left(blocks.size()) == blocks);
}

// A refusal that names another block is not the answer to this one.
TEST_F(FastPathJob, AStaleDataReplyIsReadPast) {
    const QByteArray body = pattern(300000);
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    // The refusal names address 0 and is put in front of the reply to the second block, at
    // 0x10000.
    chip.addFault(
        {0xD9, K210Chip::Fault::Prefix, 1, 1, 0, QByteArray::fromHex("d9e3") + le32(0) + le32(0)});
    EXPECT_EQ(run(body), QString());
    EXPECT_TRUE(chip.flash().left(framedImage(body).size()) == framedImage(body));
    // Five requests for five blocks: the stale refusal caused neither a failure nor a block to be
    // sent again.
    EXPECT_EQ(chip.requests(0xD9).size(), 5);
}

// Blocks skipped on a digest that was wrong are caught by the check of the whole range at the
// end, written, and checked again.
TEST_F(FastPathJob, TheFinalCheckCoversSkippedBlocks) {
    const QByteArray body = pattern(300000);
    const QByteArray blocks = blocksOf(framedImage(body));
    // Blocks 1 to 4 said to hold the image already, block 0 not.
    const QByteArray lie = QByteArray::fromHex("dee0") + le32(0) + le32(quint32(blocks.size())) +
                           QByteArray(32, '\0') + digestsOf(blocks).mid(32);
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan");
    // Replaces the first digest reply and no later one, so the check at the end sees the true
    // content of the flash.
    chip.addFault({0xDE, K210Chip::Fault::Replace, 0, 1, 0, lie});
    EXPECT_EQ(run(body), QString());
    EXPECT_TRUE(out.contains("4 of 5 blocks of 64 KiB already hold the image"))
        << out.toStdString();
    // Block 0 was written in the first pass; the four that the false reply hid are found here and
    // written in the second.
    EXPECT_TRUE(out.contains("4 of 5 blocks of 64 KiB do not hold the image; writing them again"))
        << out.toStdString();
    EXPECT_TRUE(chip.flash().left(blocks.size()) == blocks);
    EXPECT_TRUE(out.endsWith("[INFO] Rebooting... \n"));
}

TEST_F(FastPathJob, AProgrammingFailureAfterTheAcknowledgementEndsTheJobWithItsAddress) {
    K210Chip& chip = plugChip("/dev/ttyUSB0", "dan", 0x1A86, {},
                              [](K210Chip::Config& c) { c.weakPageAt = 0x10123; });
    // Unlike the page that is silently corrupted, this fault is reported by the stub itself. The
    // message gives the start of the failed block, not the page at 0x10123 and not the block whose
    // reply carried the news.
    const QString error = run(pattern(300000));
    EXPECT_TRUE(
        error.contains("Programming the flash failed at 0x00010000: the flash does not "
                       "read back what was programmed"))
        << error.toStdString();
    // Block 1 was acknowledged; the failure came with block 2's reply and nothing followed.
    EXPECT_EQ(chip.requests(0xD9).size(), 3);
    EXPECT_TRUE(chip.requests(0xDA).isEmpty());
}

// A stub given by the user, and our stub answering like any other: the plain protocol, and
// the same bytes on the line in both cases.
TEST_F(FastPathJob, OtherStubsGetThePlainRequestsByteForByte) {
    // With its framing this is 150037 bytes, which takes three plain frames.
    const QByteArray body = pattern(150000);
    K210Chip& plain = plugChip("/dev/ttyUSB0", "dan", 0x1A86, {},
                               [](K210Chip::Config& c) { c.extensions = false; });
    ASSERT_EQ(run(body), QString());
    const QByteArray plainBytes = written();
    QList<int> ops;
    // Leaves out the requests made before the stub was running, so the list shows the stub
    // protocol alone.
    for (const K210Chip::Request& r : plain.requests())
        if (r.mode == K210Chip::Mode::Stub) ops << r.op;
    EXPECT_EQ(ops, (QList<int>{0xD2, 0xD7, kFlashWrite, kFlashWrite, kFlashWrite}));
    EXPECT_EQ(plain.flash().left(framedImage(body).size()), framedImage(body));

    // Without this, the second reading of the sent bytes would begin with those of the first job.
    bus.clearEvents("/dev/ttyUSB0");
    out.clear();
    // The built-in stub is passed as a user's file, so both jobs upload the same bytes and the two
    // streams can be compared. Being given as a file is enough to keep the job on the plain
    // protocol, although this chip does offer the extensions.
    const QString stub = writeFile("stub.bin", builtinStubImage());
    K210Chip& ours = plugChip("/dev/ttyUSB0", "dan");
    ASSERT_EQ(run(body, stub), QString());
    // Compared as hexadecimal text so that a mismatch prints readably.
    EXPECT_EQ(written().toHex().toStdString(), plainBytes.toHex().toStdString());
    EXPECT_EQ(ours.requests(kFlashWrite).size(), 3);
    EXPECT_TRUE(ours.requests(0xD9).isEmpty());
}

}  // namespace

namespace {

// A board that stops answering: a line after each 10 s of silence says what is waiting and
// what to check, and the job ends within 60 s of silence with the reason, whatever it was
// doing. A chip erase, silent by nature, is waited for as long as the flash needs.
TEST_F(JobTest, ASilentBoardIsNamedEveryTenSecondsAndGivenUpWithinAMinute) {
    struct Row {
        const char* label;
        int op;  // the request that goes unanswered from then on
        std::function<void(ToolArgs&)> tools;
    } rows[] = {
        {"write", 0xD9, [](ToolArgs&) {}},
        {"read", 0xDB,
         [](ToolArgs& t) {
             t.read = QStringLiteral("read.bin");
             t.size = 4 << 20;
         }},
        {"verify", 0xDE, [](ToolArgs& t) { t.verify = QStringLiteral("fw.bin"); }},
        {"region erase", 0xDC,
         [](ToolArgs& t) {
             t.eraseRegion = true;
             t.regionSize = 0x300000;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        out.clear();
        K210Chip& chip = plugChip("/dev/ttyUSB0", "goE");
        const QByteArray firmware = pattern(3 << 20);
        // For a verify the flash holds the file, so that all of it is compared.
        if (r.op == 0xDE) chip.setFlash(0, framedImage(firmware));
        // Silent from the second such request on, whose answer may take longest: each resend
        // of it would wait long enough that the retries alone would take minutes.
        chip.addFault(K210Chip::FaultRule(r.op, K210Chip::Fault::Silent, 1));
        job.commandLineArgs = JobArgs{};
        job.commandLineArgs.port = "/dev/ttyUSB0";
        job.commandLineArgs.Board = "goE";
        job.commandLineArgs.noansi = true;
        job.commandLineArgs.firmware = writeFile("fw.bin", firmware);
        r.tools(job.commandLineArgs.tools);
        if (!job.commandLineArgs.tools.read.isEmpty())
            job.commandLineArgs.tools.read = dir.filePath("read.bin");
        if (!job.commandLineArgs.tools.verify.isEmpty())
            job.commandLineArgs.tools.verify = job.commandLineArgs.firmware;
        QList<double> warnedAt;
        onLog = [&](const QString& line) {
            if (line.startsWith("[WARN] no answer from the board")) warnedAt << clock.now();
        };
        QString message;
        try {
            job.process();
            ADD_FAILURE() << "the job did not fail";
        } catch (const FlasherError& e) {
            message = e.message();
        }
        onLog = nullptr;
        const double end = clock.now();
        EXPECT_EQ(message,
                  "[ERROR] no answer from the board on /dev/ttyUSB0 for 50 s: check the cable and "
                  "the power; giving up  ")
            << out.toStdString();
        for (int k = 2; k <= 5; ++k)
            EXPECT_TRUE(out.contains(QStringLiteral("[WARN] no answer from the board on "
                                                    "/dev/ttyUSB0 for %1 s: check the cable and "
                                                    "the power; trying again (%2 of 5) \n")
                                         .arg((k - 1) * 10)
                                         .arg(k)))
                << out.toStdString();
        ASSERT_EQ(warnedAt.size(), 4) << out.toStdString();
        // The first line within 10 s (and a little) of the last answer; the end 40 s after it.
        const double silenceStart = warnedAt[0] - 10;
        EXPECT_LT(end - silenceStart, 60.0);
        EXPECT_NEAR(end - warnedAt[0], 40.0, 1.0);
        EXPECT_FALSE(out.contains("No answer to")) << out.toStdString();
        bus.unplug("/dev/ttyUSB0");
    }
}

// A long operation (a chip erase) may be silent as long as it announced: the watch starts
// counting when that time is up.
TEST_F(JobTest, ASilenceAnnouncedByALongOperationIsWaitedFor) {
    plugSilent("/dev/ttyUSB0");
    job.resetJobState();
    job.setColourMode(false);
    job.setLoader(std::make_unique<MAIXLoader>(job, "/dev/ttyUSB0", 115200));
    job.watchLoaderPort();
    job.armSilenceWatch();
    const double start = clock.now();
    job.allow_silence(120);
    double end = 0;
    try {
        for (;;) job.loader->port().read(1, 3.0);
    } catch (const SilentBoardError& e) {
        end = clock.now();
        EXPECT_EQ(e.message(),
                  "[ERROR] no answer from the board on /dev/ttyUSB0 for 50 s: check the cable and "
                  "the power; giving up  ");
    }
    EXPECT_NEAR(end - start, 170.0, 0.01);
    EXPECT_TRUE(out.contains("for 10 s: check the cable and the power; trying again (2 of 5)"));
}

}  // namespace
