#include "flasher/image/image.h"
#include "flasher/job/errors.h"
#include "rig.h"
#include "tools.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kKey = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");

// A rig whose stub has been greeted and whose flash is initialised.
struct FlashRig : Rig {
    explicit FlashRig(K210Chip::Config config = {}) : Rig("dan", K210Chip::Mode::Stub, config) {
        loader().init_flash(1);
        lines.clear();
        bus.clearEvents(kPort);
    }
};

QByteArray fill(int size, char c) {
    return QByteArray(size, c);
}

TEST(InitFlash, TypesSelectTheChipOrFailBeforeSending) {
    struct Row {
        int type;
        const char* label;
        const char* request;  // before framing
    } rows[] = {
        {0, "In-Chip", "d7 00 00 00 69 df 22 65 00 00 00 00 00 00 00 00"},
        {1, "On-Board", "d7 00 00 00 f7 df 88 a9 01 00 00 00 00 00 00 00"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Rig rig("dan", K210Chip::Mode::Stub);
        rig.loader().init_flash(r.type);
        EXPECT_EQ(rig.written(), hexBytes("c0") + hexBytes(r.request) + hexBytes("c0"));
        EXPECT_EQ(rig.chip.flashType(), r.type);
        EXPECT_EQ(rig.lines,
                  (QStringList{QStringLiteral("[INFO] Selected Flash:  %1 ").arg(r.label),
                               "[INFO] Initialization flash Successfully "}));
    }
    Rig rig("dan", K210Chip::Mode::Stub);
    EXPECT_NE(rig.failure<InvalidValueError>([&] { rig.loader().init_flash(2); }), "<no error>");
    EXPECT_TRUE(rig.written().isEmpty());
}

TEST(InitFlash, BuiltInStubsFindingsAreShownOnce) {
    struct Row {
        int type;
        bool builtin;
        QStringList lines;
    } rows[] = {
        {0,
         true,
         {"[INFO] Selected Flash:  In-Chip ", "[INFO] Initialization flash Successfully ",
          "[INFO] Flash: JEDEC id EF 40 18 (Winbond), 16 MiB, on SPI3, the boot flash, quad enable "
          "off "}},
        {1,
         true,
         {"[INFO] Selected Flash:  On-Board ", "[INFO] Initialization flash Successfully ",
          "[INFO] Flash: JEDEC id EF 40 18 (Winbond), 16 MiB, on SPI3, the boot flash (no flash "
          "answered on SPI0), quad enable off ",
          // Asked for SPI0, the job is about to use the boot flash: a warning, not news.
          "[WARN] No flash answered on SPI0: this job uses the boot flash on SPI3 "}},
        // A stub given with -l: its reply's further bytes mean nothing to the host.
        {1,
         false,
         {"[INFO] Selected Flash:  On-Board ", "[INFO] Initialization flash Successfully "}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lines.join('|').toStdString());
        Rig rig("dan", K210Chip::Mode::Stub);
        rig.loader().stub_is_builtin = r.builtin;
        rig.loader().init_flash(r.type);
        EXPECT_EQ(rig.lines.join('|').toStdString(), r.lines.join('|').toStdString());
        EXPECT_EQ(rig.loader().flash_size(), quint64(16) << 20);
    }
}

// The built-in stub's reply ends with the flash's quad-enable bit; a stub that does not send it
// gets the line without it.
TEST(InitFlash, QuadEnableBitInTheFlashLine) {
    const QString base =
        "[INFO] Flash: JEDEC id EF 40 18 (Winbond), 16 MiB, on SPI3, the boot flash";
    struct Row {
        const char* reply;
        QString line;
    } rows[] = {
        {"d7 e0 ef 40 18 00 00", base + ", quad enable off "},
        {"d7 e0 ef 40 18 00 01", base + ", quad enable on "},
        {"d7 e0 ef 40 18 00 ff", base + ", quad enable unknown "},
        {"d7 e0 ef 40 18 00", base + " "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        Rig rig("dan", K210Chip::Mode::Stub);
        rig.chip.addFault(fault(0xD7, K210Chip::Fault::Replace, 0, 1, 0, hexBytes(r.reply)));
        rig.loader().stub_is_builtin = true;
        rig.loader().init_flash(0);
        ASSERT_FALSE(rig.lines.isEmpty());
        EXPECT_EQ(rig.lines.last().toStdString(), r.line.toStdString());
    }
    // The chip model reports what its flash holds.
    K210Chip::Config config = *K210Chip::boardConfig("dan");
    config.flashQuadEnable = true;
    Rig rig("dan", K210Chip::Mode::Stub, config);
    rig.loader().stub_is_builtin = true;
    rig.loader().init_flash(0);
    EXPECT_EQ(rig.lines.last().toStdString(), (base + ", quad enable on ").toStdString());
}

// A text from the stub before the answer to a flash init or a frame is shown once and costs
// no attempt.
TEST(InitFlash, StubTextBeforeAnAnswerIsShownOnce) {
    const QByteArray text = "Flash stub: a note";
    for (int op : {0xD7, 0xD4}) {
        SCOPED_TRACE(op);
        Rig rig("dan", K210Chip::Mode::Stub);
        rig.chip.addFault(fault(op, K210Chip::Fault::Prefix, 0, 1, 0, hexBytes("d1 00") + text));
        rig.loader().init_flash(0);
        rig.loader().dump_to_flash(fill(4096, 'x'), 0x10000);
        EXPECT_EQ(rig.lines.count(QString::fromLatin1(text)), 1)
            << rig.lines.join('|').toStdString();
        EXPECT_EQ(rig.chip.requests(op).size(), 1);
        EXPECT_FALSE(rig.lines.join('|').contains("retry", Qt::CaseInsensitive));
    }
}

TEST(InitFlash, RetriesThenGivesUp) {
    Rig rig("dan", K210Chip::Mode::Stub);
    rig.chip.addFault(fault(0xD7, K210Chip::Fault::Empty, 0, 1));
    rig.chip.addFault(fault(0xD7, K210Chip::Fault::Replace, 0, 1, 0, hexBytes("d7 e1")));
    rig.loader().init_flash(0);
    EXPECT_EQ(rig.chip.requests(0xD7).size(), 3);
    EXPECT_TRUE(rig.lines.contains("[WARN] Index Error, retrying... "));
    EXPECT_TRUE(rig.lines.contains("[WARN] Unexcepted Return recevied, retrying... "));

    Rig silent("dan", K210Chip::Mode::Stub);
    silent.chip.addFault(fault(0xD7, K210Chip::Fault::Silent));
    EXPECT_EQ(silent.failure([&] { silent.loader().init_flash(1); }),
              "[ERROR] Failed to initialize flash  ");
    EXPECT_EQ(silent.chip.requests(0xD7).size(), 11);
    EXPECT_EQ(silent.lines.count("[WARN] Timeout Error, retrying... "), 10);
    EXPECT_FALSE(silent.portOpen());
}

TEST(FlashFirmware, ImageFramesAndZeroFill) {
    struct Row {
        const char* label;
        int size;
        bool prefix;
        quint32 offset;
        QList<quint32> frames;
    } rows[] = {
        {"3 bytes with prefix", 3, true, 0, {0}},
        {"empty with prefix still writes one frame", 0, true, 0x20000, {0x20000}},
        {"empty raw writes nothing", 0, false, 0, {}},
        {"65,500 bytes grow past one frame", 65500, true, 0x30000, {0x30000, 0x40000}},
        {"raw 65,536 bytes fill one frame", 65536, false, 0x10000, {0x10000}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        FlashRig rig;
        const QByteArray firmware = fill(r.size, '\x5a');
        rig.loader().flash_firmware(firmware, std::nullopt, r.offset, r.prefix);
        EXPECT_EQ(rig.addresses(0xD4), r.frames);
        const QByteArray written =
            r.prefix ? firmware_image::build(firmware, std::nullopt) : firmware;
        const int span = int(r.frames.size()) * 65536;
        QByteArray expected = written;
        expected.append(span - written.size(), '\0');
        EXPECT_EQ(rig.chip.flash().mid(int(r.offset), span), expected);
        EXPECT_EQ(rig.progress.size(), r.frames.size());
        if (!r.frames.isEmpty()) {
            EXPECT_EQ(rig.progress.last().kind, "BIN");
        }
    }
}

TEST(FlashFirmware, FramesThatWouldWrapPastFourGiBAreRefused) {
    FlashRig rig;
    const QString message = rig.failure<InvalidValueError>(
        [&] { rig.loader().flash_firmware(fill(65537, 'w'), std::nullopt, 0xFFFF0000, false); });
    EXPECT_TRUE(message.contains("0xffff0000")) << message.toStdString();
    EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
}

TEST(FlashFirmware, FramesPastTheReportedFlashAreRefused) {
    FlashRig rig;
    rig.loader().flash_info = MAIXLoader::FlashInfo{{0xEF, 0x40, 0x14}, 0};  // 1 MiB
    EXPECT_EQ(rig.failure<InvalidValueError>([&] {
        rig.loader().flash_firmware(fill(65537, 'w'), std::nullopt, 0xF0000, false);
    }),
              "65537 bytes at 0x000f0000 run past the end of the 1048576-byte flash");
    EXPECT_TRUE(rig.chip.requests(0xD4).isEmpty());
}

TEST(FlashFirmware, KeyEncryptsFramedImagesOnly) {
    const QByteArray firmware = "abc";
    FlashRig framed;
    framed.loader().flash_firmware(firmware, kKey, 0, true, "fw.bin");
    EXPECT_EQ(framed.chip.flash().left(53), firmware_image::build(firmware, kKey));
    EXPECT_EQ(framed.chip.flash().left(5), hexBytes("01 10000000"));
    EXPECT_EQ(framed.progress.last().kind, "fw.bin");

    FlashRig raw;
    raw.loader().flash_firmware(firmware, kKey, 0, false);
    EXPECT_EQ(raw.chip.flash().left(4), QByteArray("abc\0", 4));
}

TEST(FlashFirmware, SpeedTextCountsSixtyFourKiBPerFrame) {
    K210Chip::Config config;
    config.flashFrameTime = 0.5;
    FlashRig rig(config);
    rig.loader().flash_firmware(fill(3 * 65536 - 37, 'x'));
    ASSERT_EQ(rig.progress.size(), 3);
    EXPECT_EQ(rig.progress[0].suffix, "");
    EXPECT_EQ(rig.progress[1].suffix, "");
    EXPECT_EQ(rig.progress[2].suffix, "128kiB/s");
    EXPECT_EQ(rig.bars[2], "\rProgramming BIN: |===============| 100.0% 128kiB/s");
}

TEST(FlashFirmware, CancelBetweenFrames) {
    FlashRig rig;
    rig.onProgress = [&](const ProgressReport&) { rig.job->kill(); };
    EXPECT_EQ(rig.failure<CancelError>([&] { rig.loader().flash_firmware(fill(200000, 'c')); }),
              "Cancel");
    EXPECT_EQ(rig.chip.requests(0xD4).size(), 1);
    EXPECT_FALSE(rig.portOpen());
}

TEST(DumpToFlash, ResendRules) {
    const QByteArray frame = fill(65536, '\x11');
    {
        SCOPED_TRACE("reason 0x00 does not acknowledge in flash mode");
        FlashRig rig;
        rig.chip.addFault(fault(0xD4, K210Chip::Fault::Replace, 0, 1, 0, hexBytes("d4 00")));
        rig.loader().dump_to_flash(frame, 0x50000);
        EXPECT_EQ(rig.addresses(0xD4), (QList<quint32>{0x50000, 0x50000}));
        EXPECT_EQ(rig.lines, QStringList{"Failed, retry"});
        EXPECT_EQ(rig.chip.flash().mid(0x50000, 65536), frame);
    }
    {
        SCOPED_TRACE("timeouts, short and garbled replies count as failed attempts");
        FlashRig rig;
        rig.chip.addFault(fault(0xD4, K210Chip::Fault::Silent, 0, 1));
        rig.chip.addFault(fault(0xD4, K210Chip::Fault::Short, 0, 1));
        rig.chip.addFault(fault(0xD4, K210Chip::Fault::Replace, 0, 1, 0, hexBytes("05 e0")));
        rig.loader().dump_to_flash(frame);
        EXPECT_EQ(rig.chip.requests(0xD4).size(), 4);
        EXPECT_TRUE(rig.portOpen());
    }
    {
        SCOPED_TRACE("eleven refusals");
        FlashRig rig;
        rig.chip.addFault(fault(0xD4, K210Chip::Fault::Refuse, 0, -1, 0, {}, 0xE2));
        EXPECT_EQ(rig.failure([&] { rig.loader().dump_to_flash(frame); }),
                  "[ERROR] Error Count Exceeded, Stop Trying  ");
        EXPECT_EQ(rig.chip.requests(0xD4).size(), 11);
        EXPECT_FALSE(rig.portOpen());
        // One request, built once, sent eleven times.
        const QByteArray all = rig.written();
        const QByteArray first = all.left(all.size() / 11);
        EXPECT_EQ(all, first.repeated(11));
    }
}

// A flash slower than the usual 3 s reply budget: each frame is still answered
// inside the wait, so no reply is ever read as the answer to the next send, and a page that
// does not take its data is never passed over.
TEST(DumpToFlash, WaitCoversTheStubsWorstCase) {
    const QByteArray image = fill(5 * 65536, '\x22');
    {
        SCOPED_TRACE("3.2 s per frame: every frame sent once");
        K210Chip::Config config = *K210Chip::boardConfig("dan");
        config.flashFrameTime = 3.2;
        FlashRig rig(config);
        rig.loader().flash_firmware(image, std::nullopt, 0, false);
        EXPECT_EQ(rig.addresses(0xD4), (QList<quint32>{0, 0x10000, 0x20000, 0x30000, 0x40000}));
        EXPECT_TRUE(rig.chip.flash().left(image.size()) == image);
    }
    {
        SCOPED_TRACE("3.2 s per frame and a weak page");
        K210Chip::Config config = *K210Chip::boardConfig("dan");
        config.flashFrameTime = 3.2;
        config.weakPageAt = 0x30010;
        FlashRig rig(config);
        EXPECT_EQ(rig.failure([&] { rig.loader().flash_firmware(image, std::nullopt, 0, false); }),
                  "[ERROR] Error Count Exceeded, Stop Trying  ");
        EXPECT_EQ(rig.addresses(0xD4).count(0x30000), 11);
        EXPECT_EQ(rig.addresses(0xD4).count(0x40000), 0);
    }
    // The budget: a 64 KiB block's erase bound (4 s), 256 page bounds (20 ms each, plus a status
    // read and a 0.2 ms pause past the bound) and, at the 1.625 MHz flash clock of a stub whose
    // PLL did not lock, the SPI transfers at twice their time plus 1 ms each: per page a write
    // enable (1.01 ms), the 260-byte program (3.56 ms), two status reads (2.04 ms) and the
    // 260-byte read-back (3.56 ms). 4 + 256 x 30.37 ms = 11.78 s; a frame that covers sectors
    // in part pays a sector erase bound (1 s) per sector instead.
    EXPECT_NEAR(MAIXLoader::flash_write_budget(0x10000, 65536), 11.78, 0.01);
    EXPECT_GT(MAIXLoader::flash_write_budget(0x11000, 65536), 20.0);
}

// A reply with another op answers some other request: it is read past, not counted as a
// failed attempt.
TEST(DumpToFlash, RepliesWithAnotherOpAreReadPast) {
    FlashRig rig;
    rig.chip.addFault(fault(0xD4, K210Chip::Fault::Prefix, 0, 1, 0, hexBytes("d7 00")));
    rig.loader().dump_to_flash(fill(65536, '\x33'), 0x20000);
    EXPECT_EQ(rig.addresses(0xD4), QList<quint32>{0x20000});
    EXPECT_TRUE(rig.lines.isEmpty()) << rig.lines.join('|').toStdString();
}

TEST(FlashErase, SendsTheFixedRequest) {
    FlashRig rig;
    rig.loader().flash_firmware("data", std::nullopt, 0, false);
    rig.bus.clearEvents(Rig::kPort);
    // A whole-chip erase takes tens of seconds on a real flash, far beyond the usual budget.
    rig.loader().job().ISP_RECEIVE_TIMEOUT = 60;
    rig.loader().flash_erase();
    EXPECT_EQ(rig.written(), hexBytes("c0 d3 00 00 00 00 00 00 00 00 00 00 00 00 c0"));
    EXPECT_EQ(rig.chip.flash().left(4), QByteArray(4, '\xff'));
}

}  // namespace
