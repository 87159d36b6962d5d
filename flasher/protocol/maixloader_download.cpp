// Memory download into SRAM and the start of a loaded program (boot ROM, ISP mode).

#include "flasher/image/elfreader.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

#include <QIODevice>

#include <cmath>

namespace {

constexpr qint64 DATAFRAME_SIZE = 1024;
constexpr quint32 SRAM_BASE = 0x80000000;

QString hex(quint64 v) {
    return QString::number(v, 16);
}

}  // namespace

void MAIXLoader::flash_dataframe(const QByteArray& data, quint32 address) {
    Clock& clock = job_.clock();
    const QList<QByteArray> frames = chunks(data, DATAFRAME_SIZE);
    const qint64 total = frames.size();
    const double start = clock.now();
    for (qint64 n = 0; n < total; ++n) {
        const QByteArray& frame = frames[n];
        checkKillExit();
        // Built once; a frame the chip refuses goes out again unchanged, to the same address.
        const QByteArray request =
            ispRequest(isp_op::ISP_MEMORY_WRITE, writePayload(address, frame));
        for (;;) {
            checkKillExit();
            write(request);
            if (recv_debug()) break;
        }
        address += quint32(frame.size());

        const int columns = job_.get_terminal_size({100, 24}, job_.terminal).columns;
        const double elapsed = clock.now() - start;
        QString speed;
        // Every frame counts as 1 KiB, the last one too.
        if (elapsed > 1.0)
            speed = QString::number(qint64(std::floor(double(n + 1) / elapsed))) +
                    QStringLiteral("kiB/s");
        job_.printProgressBar(n + 1, total, QStringLiteral("Downloading ISP:"), speed, {}, 1,
                              columns - 35);
    }
}

void MAIXLoader::install_flash_bootloader(const QByteArray& data) {
    flash_dataframe(data, SRAM_BASE);
}

void MAIXLoader::load_elf_to_sram(QIODevice& f) {
    const ElfReader elf = ElfReader::fromDevice(f);
    if (elf.entry() != SRAM_BASE)
        job_.warn(
            {QStringLiteral("ELF entry is 0x%1 instead of 0x80000000").arg(hex(elf.entry()))});
    for (const ElfSegment& segment : elf.segments()) {
        job_.info({QStringLiteral("Program Header: Size: %1, Virtual Address: 0x%2, Type: %3")
                       .arg(segment.filesz)
                       .arg(hex(segment.vaddr))
                       .arg(ElfReader::segmentTypeName(segment.type))});
        // Segments are picked by the SRAM address bit alone, whatever their type.
        if ((segment.vaddr & SRAM_BASE) == 0) continue;
        if (segment.filesz == 0 || segment.vaddr == 0) {
            job_.log({QStringLiteral("Skipped")});
            continue;
        }
        // The frames carry 32-bit addresses; a segment that does not fit cannot be placed.
        if (segment.vaddr > 0xFFFFFFFFull || segment.filesz > 0x100000000ull - segment.vaddr)
            throw ElfError(QStringLiteral("ELF segment at 0x%1 lies outside the 32-bit address "
                                          "space")
                               .arg(hex(segment.vaddr)));
        flash_dataframe(elf.segmentData(segment), quint32(segment.vaddr));
    }
}

void MAIXLoader::boot(quint32 address) {
    job_.info({QStringLiteral("Booting From 0x") + hex(address)});
    write(ispRequest(isp_op::ISP_MEMORY_BOOT, wordsPayload({address, 0})));
}
