/*
 * Runs the loader against a modelled chip and checks both ends of a transfer: the requests that
 * went out and the bytes that ended up in the chip's SRAM. A Rig joins the loader, the chip model,
 * the clock and the recorded log lines and progress reports; a fault has to be added before the
 * loader call it is meant to disturb. Data comes from a generated pattern or an ELF file, travels
 * in 0xC3 memory frames, and is started by a separate boot request. Several failure cases also
 * require the port to be closed afterwards.
 */
#include "elffiles.h"
#include "flasher/image/elfreader.h"
#include "flasher/job/errors.h"
#include "rig.h"
#include "tools.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Bytes step by 7 and are mixed with the number of their 256-byte block, so a frame stored at the
// wrong address shows up in a comparison. With seed 1, byte 0 is 1, while byte 1024 is (7168 + 1)
// ^ 4 cut to 8 bits, which is 5.
QByteArray pattern(int size, int seed = 1) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 7 + seed) ^ (i >> 8));
    return b;
}

// Blank lines are dropped so that a comparison with the expected log depends only on the text and
// its order.
QStringList nonEmpty(const QStringList& lines) {
    QStringList out;
    for (const QString& l : lines)
        if (!l.isEmpty()) out << l;
    return out;
}

TEST(MemoryDownload, EmptyDataSendsNothingAndDrawsNothing) {
    Rig rig;
    rig.loader().flash_dataframe(QByteArray());
    EXPECT_TRUE(rig.written().isEmpty());
    EXPECT_TRUE(rig.bars.isEmpty());
    EXPECT_TRUE(rig.progress.isEmpty());
}

// 1025 is the smallest size that needs a second frame; that frame carries the one byte left over,
// without padding.
TEST(MemoryDownload, FramesOf1024BytesAtConsecutiveAddresses) {
    Rig rig;
    const QByteArray data = pattern(1025);
    rig.loader().flash_dataframe(data);
    EXPECT_EQ(rig.addresses(0xC3), (QList<quint32>{0x80000000, 0x80000400}));
    const auto frames = rig.chip.requests(0xC3);
    EXPECT_EQ(frames[0].length, 1024u);
    EXPECT_EQ(frames[1].length, 1u);
    EXPECT_TRUE(frames[0].crcOk && frames[1].crcOk);
    EXPECT_EQ(rig.chip.sram(0x80000000, 1025), data);
    ASSERT_EQ(rig.progress.size(), 2);
    EXPECT_EQ(rig.progress[1].kind, "ISP");
    EXPECT_EQ(rig.progress[1].iteration, 2);
    EXPECT_EQ(rig.progress[1].total, 2);
    EXPECT_EQ(rig.bars.last(), "\rDownloading ISP: |===============| 100.0% ");
}

// The fault skips 0 requests and hits 1, so only the first send is refused. The same payload has
// to go out again before the address advances, which gives three sends for two frames.
TEST(MemoryDownload, RefusedFrameIsResentToTheSameAddress) {
    Rig rig;
    rig.chip.addFault(fault(0xC3, K210Chip::Fault::Refuse, 0, 1, 0, {}, 0xE2));
    const QByteArray data = pattern(2048, 3);
    rig.loader().flash_dataframe(data, 0x80010000);
    EXPECT_EQ(rig.addresses(0xC3), (QList<quint32>{0x80010000, 0x80010000, 0x80010400}));
    EXPECT_EQ(rig.chip.requests(0xC3)[0].payload, rig.chip.requests(0xC3)[1].payload);
    EXPECT_EQ(rig.chip.sram(0x80010000, 2048), data);
    EXPECT_TRUE(rig.lines.contains("Failed, retry, errcode= 0xe2"));
}

// 3000 bytes make frames of 1024, 1024 and 952 bytes; exactly three requests show that reason 0x00
// caused no resend.
TEST(MemoryDownload, ReasonZeroAcknowledgesInIspMode) {
    K210Chip::Config config;
    config.memoryOkReason = 0x00;
    Rig rig("dan", K210Chip::Mode::Isp, config);
    rig.loader().flash_dataframe(pattern(3000));
    EXPECT_EQ(rig.chip.requests(0xC3).size(), 3);
    EXPECT_FALSE(rig.lines.join('\n').contains("Failed"));
}

// With 0.5 s per reply the three reports come at 0.5, 1.0 and 1.5 s, and the last one shows 3 KiB
// / 1.5 s = 2 KiB/s.
TEST(MemoryDownload, SpeedTextAppearsAfterTheFirstSecond) {
    K210Chip::Config config;
    config.replyDelay = 0.5;
    Rig rig("dan", K210Chip::Mode::Isp, config);
    rig.loader().flash_dataframe(pattern(3 * 1024));
    ASSERT_EQ(rig.progress.size(), 3);
    EXPECT_EQ(rig.progress[0].suffix, "");
    EXPECT_EQ(rig.progress[1].suffix, "");  // exactly 1 s: not yet past it
    EXPECT_EQ(rig.progress[2].suffix, "2kiB/s");
    // One frame of three fills 5 of the bar's 15 cells.
    EXPECT_EQ(rig.bars[0], "\rDownloading ISP: |=====----------| 33.3% ");
}

// The end of the data counts as well as its start. 0x805FFC00 + 1024 is 0x80600000, the first
// address past the SRAM, and still fits; one byte more does not. The alias range obeys the same
// limit, so 2 bytes at 0x405FFFFF are refused.
TEST(MemoryDownload, DataOutsideTheSramIsRefusedBeforeTheFirstFrame) {
    struct Row {
        const char* label;
        quint32 address;
        int size;
        bool fits;
    } rows[] = {
        {"up to the last SRAM byte", 0x805FFC00, 1024, true},
        {"one byte into the AI SRAM", 0x805FFC00, 1025, false},
        {"AI SRAM", 0x80600000, 1, false},
        {"below the SRAM", 0x7FFFFC00, 1024, false},
        {"uncached alias", 0x40000000, 2048, true},
        {"past the alias", 0x405FFFFF, 2, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Rig rig;
        const QByteArray data = pattern(r.size);
        if (r.fits) {
            rig.loader().flash_dataframe(data, r.address);
            // The model's SRAM is read back at the cached address, 0x40000000 above the alias:
            // data sent to 0x40000000 is looked up at 0x80000000.
            const quint32 cached = r.address < 0x80000000 ? r.address + 0x40000000 : r.address;
            EXPECT_EQ(rig.chip.sram(cached, r.size), data);
            continue;
        }
        // The message names the address as the caller gave it, so an alias address is not turned
        // into its cached one.
        EXPECT_EQ(rig.failure([&] { rig.loader().flash_dataframe(data, r.address); }),
                  QStringLiteral("[ERROR] The data (%1 bytes at 0x%2) does not fit the SRAM at "
                                 "0x80000000-0x805fffff  ")
                      .arg(r.size)
                      .arg(r.address, 0, 16));
        EXPECT_TRUE(rig.written().isEmpty());
        EXPECT_FALSE(rig.portOpen());
    }
}

// The fault lets one request through and then has no limit (-1). The second frame gets its first
// send plus ten resends, each refusal is logged, and the frames after it are never sent.
TEST(MemoryDownload, FrameRefusedAgainAndAgainEndsTheDownload) {
    Rig rig;
    rig.chip.addFault(fault(0xC3, K210Chip::Fault::Refuse, 1, -1, 0, {}, 0xE1));
    EXPECT_EQ(rig.failure([&] { rig.loader().flash_dataframe(pattern(4096)); }),
              "[ERROR] The chip refused the memory frame at 0x80000400 11 times, Stop Trying  ");
    QList<quint32> sent{0x80000000};
    for (int i = 0; i < 11; ++i) sent << 0x80000400;
    EXPECT_EQ(rig.addresses(0xC3), sent);
    EXPECT_EQ(rig.lines.count("Failed, retry, errcode= 0xe1"), 11);
    EXPECT_FALSE(rig.portOpen());
}

// A frame whose reply is lost, late or garbled is sent again to the same address; one that is
// never answered ends the download after the retry limit, saying where.
TEST(MemoryDownload, SilenceIsRetriedThenEndsTheDownloadWithATimeoutThatSaysWhere) {
    {
        SCOPED_TRACE("one reply lost, one garbled");
        Rig rig;
        rig.chip.addFault(fault(0xC3, K210Chip::Fault::Silent, 1, 1));
        // A request taken by the first fault does not use up this fault's skip of 2. The sends to
        // 0x80000000 and the resend to 0x80000400 do, so the garbled reply falls on the first send
        // to 0x80000800.
        rig.chip.addFault(fault(0xC3, K210Chip::Fault::CorruptEscape, 2, 1));
        rig.loader().flash_dataframe(pattern(4096));
        EXPECT_EQ(rig.addresses(0xC3), (QList<quint32>{0x80000000, 0x80000400, 0x80000400,
                                                       0x80000800, 0x80000800, 0x80000C00}));
        EXPECT_EQ(rig.chip.sram(0x80000000, 4096), pattern(4096));
    }
    {
        SCOPED_TRACE("never answered");
        Rig rig;
        rig.chip.addFault(fault(0xC3, K210Chip::Fault::Silent, 1, -1));
        const double start = rig.clock.now();
        EXPECT_EQ(rig.failure<TimeoutError>([&] { rig.loader().flash_dataframe(pattern(4096)); }),
                  "[ERROR] No reply from the chip within 3 s to the memory frame at 0x80000400  ");
        // One answered frame plus eleven sends of the silent one.
        EXPECT_EQ(rig.chip.requests(0xC3).size(), 12);
        // Eleven budgets of 3 s (each seen at most one read late) and ten quiet waits.
        EXPECT_GE(rig.clock.now() - start, 11 * 3.0);
        EXPECT_LE(rig.clock.now() - start, 11 * 3.1 + 10 * 0.05 + 1e-6);
    }
}

TEST(MemoryDownload, CancelBeforeTheNextFrameClosesThePort) {
    Rig rig;
    // The kill comes from inside the first progress report, after frame one was acknowledged. The
    // loader notices it before sending frame two, so one request is on record.
    rig.onProgress = [&](const ProgressReport&) { rig.job->kill(); };
    EXPECT_EQ(rig.failure<CancelError>([&] { rig.loader().flash_dataframe(pattern(4096)); }),
              "Cancel");
    EXPECT_EQ(rig.chip.requests(0xC3).size(), 1);
    EXPECT_FALSE(rig.portOpen());
}

TEST(Boot, WritesTheStartRequest) {
    Rig rig;
    rig.loader().boot();
    // The bytes 00 00 00 80 are the little-endian form of 0x80000000, the address named in the log
    // line.
    EXPECT_EQ(rig.written().toHex(' '),
              QByteArray("c0 c5 00 00 00 fb 6f c4 d4 00 00 00 80 00 00 00 00 c0"));
    EXPECT_EQ(rig.lines, QStringList{"[INFO] Booting From 0x80000000 "});
    EXPECT_EQ(rig.chip.mode(), K210Chip::Mode::Stub);
}

// Installing only places the stub in memory; the chip enters stub mode through the boot() that
// follows, so the order matters.
TEST(Boot, InstallsTheStubAtTheSramBase) {
    Rig rig;
    const QByteArray stub = pattern(5000, 9);
    rig.loader().install_flash_bootloader(stub);
    rig.loader().boot();
    EXPECT_EQ(rig.chip.sram(0x80000000, stub.size()), stub);
    EXPECT_EQ(rig.chip.mode(), K210Chip::Mode::Stub);
}

class ElfLoadTest : public ElfFilesTest {};

// The expected log and addresses are built from readelf's view of the same file, so the loader's
// ELF parsing is not checked against itself.
TEST_F(ElfLoadTest, LoadsSramSegmentsAndLogsEveryHeader) {
    for (const QString name : {"prog32.elf", "prog64.elf"}) {
        SCOPED_TRACE(name.toStdString());
        Rig rig;
        QFile file(files->path(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // This leaves the read position at 4, so the load has to go back to the start of the file
        // by itself.
        file.read(4);  // the job driver has peeked at the magic
        rig.loader().load_elf_to_sram(file);

        const QByteArray bytes = files->bytes(name);
        // An entry other than the SRAM base is only a warning, and the segments are still loaded.
        QStringList expected{"[WARN] ELF entry is 0x80000010 instead of 0x80000000 "};
        QList<quint32> sent;
        for (const ReadelfSegment& s : files->readelfSegments(name)) {
            expected << QStringLiteral(
                            "[INFO] Program Header: Size: %1, Virtual Address: 0x%2, "
                            "Type: %3 ")
                            .arg(s.filesz)
                            .arg(s.vaddr, 0, 16)
                            .arg(s.type);
            // This test comes before the size test: an empty segment outside the SRAM logs its
            // header but no "Skipped".
            if (!(s.vaddr & 0x80000000)) continue;
            if (s.filesz == 0) {
                expected << "Skipped";
                continue;
            }
            sent << quint32(s.vaddr);
            EXPECT_EQ(rig.chip.sram(quint32(s.vaddr), qint64(s.filesz)),
                      bytes.mid(int(s.offset), int(s.filesz)));
        }
        EXPECT_EQ(nonEmpty(rig.lines), expected);
        EXPECT_EQ(rig.addresses(0xC3), sent);
        // Fixed addresses keep the loop above from passing on a file without loadable segments.
        EXPECT_EQ(sent, (QList<quint32>{0x80000000, 0x80001000}));
        EXPECT_EQ(rig.progress.size(), 2);  // one bar per downloaded segment
    }
}

TEST_F(ElfLoadTest, DamagedFileSendsNothing) {
    Rig rig;
    // The cut leaves the ELF header and all program headers whole, since they end at 64 + 5 x 56 =
    // 344, but loses segment data.
    QByteArray cut = files->bytes("prog64.elf").left(0x2008);
    QBuffer buffer(&cut);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_THROW(rig.loader().load_elf_to_sram(buffer), ElfError);
    EXPECT_TRUE(rig.written().isEmpty());

    // A segment running into the AI SRAM: refused before the one that fits is sent.
    QByteArray large = files->bytes("prog64.elf");
    // In a 64-bit ELF header the program header table's offset is at 0x20 and its entry size at
    // 0x36. One entry further and 16 bytes in lies the second segment's p_vaddr.
    const quint64 phoff = qFromLittleEndian<quint64>(large.constData() + 0x20);
    const quint16 phentsize = qFromLittleEndian<quint16>(large.constData() + 0x36);
    char edge[8];
    // The start is still inside the SRAM, but 0x805FFFFE + 4 = 0x80600002 is two bytes past its
    // end.
    qToLittleEndian<quint64>(0x805FFFFE, edge);
    large.replace(int(phoff + phentsize + 16), 8, QByteArray(edge, 8));  // data: p_vaddr
    QBuffer largeBuffer(&large);
    ASSERT_TRUE(largeBuffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(rig.failure([&] { rig.loader().load_elf_to_sram(largeBuffer); }),
              "[ERROR] ELF segment (4 bytes at 0x805ffffe) does not fit the SRAM at "
              "0x80000000-0x805fffff  ");
    EXPECT_TRUE(rig.written().isEmpty());

    // A 64-bit address with the SRAM bit set but beyond 32 bits cannot be framed.
    QByteArray high = files->bytes("prog64.elf");
    // This is 0x180000000 in little-endian order. Cut to 32 bits it would become 0x80000000 and
    // look like the SRAM base. The explicit length 8 is needed because the bytes contain zeros.
    const QByteArray vaddr("\x00\x00\x00\x80\x01\x00\x00\x00", 8);
    high.replace(64 + 16, 8, vaddr);  // first program header's p_vaddr
    QBuffer highBuffer(&high);
    ASSERT_TRUE(highBuffer.open(QIODevice::ReadOnly));
    EXPECT_THROW(rig.loader().load_elf_to_sram(highBuffer), ElfError);
    EXPECT_TRUE(rig.written().isEmpty());
}

}  // namespace
