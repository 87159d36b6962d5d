// Memory download into SRAM and the start of a loaded program (boot ROM, ISP mode).

#include "flasher/image/elfreader.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

#include <QIODevice>

#include <cmath>
#include <optional>

namespace {

constexpr qint64 DATAFRAME_SIZE = 1024;
// The same memory, uncached.
constexpr quint32 SRAM_ALIAS = 0x40000000;

QString hex(quint64 v) {
    return QString::number(v, 16);
}

// Segments are picked by the SRAM address bit alone, whatever their type; empty ones are
// skipped.
bool sentToSram(const ElfSegment& segment) {
    return (segment.vaddr & MAIXLoader::SRAM_BASE) != 0 && segment.filesz != 0 &&
           segment.vaddr != 0;
}

}  // namespace

bool MAIXLoader::fits_sram(quint64 address, quint64 length) {
    for (const quint64 base : {quint64(SRAM_BASE), quint64(SRAM_ALIAS)})
        if (address >= base && address - base <= SRAM_SIZE &&
            length <= SRAM_SIZE - (address - base))
            return true;
    return false;
}

void MAIXLoader::requireSram(quint64 address, quint64 length, const QString& what) {
    if (fits_sram(address, length)) return;
    job_.fail({QStringLiteral("%1 (%2 bytes at 0x%3) does not fit the SRAM at "
                              "0x80000000-0x%4")
                   .arg(what)
                   .arg(length)
                   .arg(hex(address))
                   .arg(hex(SRAM_BASE + SRAM_SIZE - 1))});
}

void MAIXLoader::requireElfSegmentsFit(const ElfReader& elf) {
    for (const ElfSegment& segment : elf.segments()) {
        if (!sentToSram(segment)) continue;
        // The frames carry 32-bit addresses; a segment that does not fit cannot be placed.
        if (segment.vaddr > 0xFFFFFFFFull || segment.filesz > 0x100000000ull - segment.vaddr)
            throw ElfError(QStringLiteral("ELF segment at 0x%1 lies outside the 32-bit address "
                                          "space")
                               .arg(hex(segment.vaddr)));
        requireSram(segment.vaddr, segment.filesz, QStringLiteral("ELF segment"));
    }
}

void MAIXLoader::check_fits_sram(QIODevice& f, bool elf) {
    if (!elf) {
        requireSram(SRAM_BASE, quint64(f.size()), QStringLiteral("The program"));
        return;
    }
    std::optional<ElfReader> reader;
    try {
        reader.emplace(ElfReader::fromDevice(f));
    } catch (const ElfError&) {
        return;  // reported by load_elf_to_sram, where it always was
    }
    requireElfSegmentsFit(*reader);
}

void MAIXLoader::flash_dataframe(const QByteArray& data, quint32 address) {
    if (!data.isEmpty()) requireSram(address, quint64(data.size()), QStringLiteral("The data"));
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
        for (int refusals = 0, silences = 0;;) {
            checkKillExit();
            bool acknowledged = false;
            try {
                write(request);
                acknowledged = recv_debug();
            } catch (const TimeoutError& e) {
                // No reply, or a garbled one: the frame goes out again (writing it twice to
                // the same address does no harm) after the rest of that reply has passed.
                if (++silences > job_.MAX_RETRY_TIMES) {
                    const bool garbled = dynamic_cast<const GarbledReplyError*>(&e) != nullptr;
                    job_.raise_exception(TimeoutError(job_.errorText(
                        {garbled ? QStringLiteral("The chip's replies to the memory frame at 0x%1 "
                                                  "kept arriving garbled (%2)")
                                       .arg(hex(address), e.message())
                                 : QStringLiteral("No reply from the chip within %1 s to the "
                                                  "memory frame at 0x%2")
                                       .arg(job_.ISP_RECEIVE_TIMEOUT)
                                       .arg(hex(address))})));
                }
                discard_stale_reply();
                continue;
            } catch (const ShortResponseError&) {
                if (++silences > job_.MAX_RETRY_TIMES)
                    job_.fail({QStringLiteral("The chip's replies to the memory frame at 0x%1 "
                                              "were too short")
                                   .arg(hex(address))});
                discard_stale_reply();
                continue;
            } catch (const SerialError& e) {
                port_went_away(e);
            }
            if (acknowledged) break;
            // A frame the boot ROM keeps refusing (a length or an address it does not take) is
            // not taken by sending it again and again.
            if (++refusals > job_.MAX_RETRY_TIMES)
                job_.fail({QStringLiteral("The chip refused the memory frame at 0x%1 %2 times, "
                                          "Stop Trying")
                               .arg(hex(address))
                               .arg(refusals)});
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
    requireElfSegmentsFit(elf);
    if (elf.entry() != SRAM_BASE)
        job_.warn(
            {QStringLiteral("ELF entry is 0x%1 instead of 0x80000000").arg(hex(elf.entry()))});
    for (const ElfSegment& segment : elf.segments()) {
        job_.info({QStringLiteral("Program Header: Size: %1, Virtual Address: 0x%2, Type: %3")
                       .arg(segment.filesz)
                       .arg(hex(segment.vaddr))
                       .arg(ElfReader::segmentTypeName(segment.type))});
        if ((segment.vaddr & SRAM_BASE) == 0) continue;
        if (!sentToSram(segment)) {
            job_.log({QStringLiteral("Skipped")});
            continue;
        }
        flash_dataframe(elf.segmentData(segment), quint32(segment.vaddr));
    }
}

void MAIXLoader::boot(quint32 address) {
    job_.info({QStringLiteral("Booting From 0x") + hex(address)});
    write(ispRequest(isp_op::ISP_MEMORY_BOOT, wordsPayload({address, 0})));
}
