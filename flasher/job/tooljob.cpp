// The jobs that do not write a firmware: read, erase, erase a region, verify, info.

#include "flasher/job/tooljob.h"

#include "flasher/image/package.h"
#include "flasher/job/burnlet.h"
#include "flasher/job/imagecheck.h"
#include "flasher/protocol/maixloader.h"
#include "platform/pathtext.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Package frames, verify digests and progress steps are all counted in this unit. The erase unit
// below serves only to check that a region is aligned.
constexpr qint64 kBlock = 65536;
constexpr qint64 kSector = 4096;
// Digests asked for at once while verifying: 1 MiB of flash.
constexpr qint64 kVerifyBlocksPerRequest = 16;

// Pads to at least eight digits, so 65536 shows as 0x00010000. It takes 64 bits because the end of
// a range can lie one past the largest 32-bit address and must not wrap to zero.
QString hex32(quint64 v) {
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

// Returns the raw 32 bytes, not hex text, because compareWithFlash matches them byte for byte
// against the digests that flash_hashes returns.
QByteArray sha256(const QByteArray& data) {
    QByteArray digest(32, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Bar width as the write path sizes it.
qint64 barLength(Burnlet& job) {
    return job.get_terminal_size({100, 24}, job.terminal).columns - 35;
}

// "123kiB/s" once more than a second has passed, as the write path shows it.
QString speedText(double bytes, double seconds) {
    // Early samples give an empty text, which also keeps a zero or tiny time out of the division.
    // Later, 3145728 bytes after 4 seconds come out as 768kiB/s.
    if (seconds <= 1.0) return {};
    return QString::number(qint64(std::floor(bytes / 1024 / seconds))) + QStringLiteral("kiB/s");
}

[[noreturn]] void refuse(Burnlet& job, const QStringList& pieces) {
    job.raise_exception(RefusedError(job.errorText(pieces)));
}

// The sum is made in 64 bits, so a high address plus a long length cannot wrap round and pass. A
// range that ends exactly at the flash size is accepted. Callers carry on as if the range holds,
// so they depend on job.fail not returning.
void requireInFlash(Burnlet& job, const MAIXLoader& loader, quint64 address, quint64 length) {
    if (address + length > loader.flash_size())
        job.fail({QStringLiteral("%1 bytes at %2 run past the end of the %3-byte flash")
                      .arg(length)
                      .arg(hex32(address))
                      .arg(loader.flash_size())});
}

void readFlash(Burnlet& job, MAIXLoader& loader, const ToolArgs& tools) {
    const quint64 address = tools.address;
    if (address >= loader.flash_size())
        job.fail({QStringLiteral("Address %1 is past the end of the %2-byte flash")
                      .arg(hex32(address))
                      .arg(loader.flash_size())});
    quint64 length = tools.size ? *tools.size : loader.flash_size() - address;
    requireInFlash(job, loader, address, length);
    // A file named .kfpkg (in any letter case) becomes a package that writes the bytes back
    // where they came from. Writes go in whole 64 KiB frames, the last one zero-filled; the
    // package holds whole frames of the flash, so that writing it back changes nothing beyond
    // what it holds.
    const bool package = named_package(tools.read);
    if (package && length % kBlock != 0) {
        const quint64 whole = (length + kBlock - 1) / kBlock * kBlock;
        if (address + whole > loader.flash_size())
            job.fail({QStringLiteral("A package is written back in whole 64 KiB frames, and %1 "
                                     "bytes from %2 run past the end of the %3-byte flash; read "
                                     "into a .bin file instead")
                          .arg(whole)
                          .arg(hex32(address))
                          .arg(loader.flash_size())});
        job.info({QStringLiteral("A package is written back in whole 64 KiB frames: reading %1 "
                                 "bytes instead of %2")
                      .arg(whole)
                      .arg(length)});
        length = whole;
    }
    // A device node or a FIFO (or a link to one) is written as it stands, in order: replacing
    // it with a file would destroy it. A regular file is written next to itself and renamed
    // over the old one only once every byte has arrived, so a read that fails or is cut off
    // leaves no file behind (and an older file as it was).
    const bool direct = read_target_is_special(tools.read);
    QByteArray held;
    if (package) held.reserve(int(length));
    QSaveFile saved(tools.read);
    QFile special(tools.read);
    QFileDevice& out = direct ? static_cast<QFileDevice&>(special) : saved;
    // Qt reports a failed write to a save file as "Unknown error"; the system's own reason
    // (a full disk: "No space left on device") is taken from errno as the write left it.
    const auto writeFailed = [&](int error = 0) {
        const QString reason =
            error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : out.errorString();
        job.fail({QStringLiteral("Unable to write %1: %2").arg(native_path(tools.read), reason)});
    };
    const auto writeOut = [&](const QByteArray& bytes) {
        errno = 0;
        if (out.write(bytes) != bytes.size()) writeFailed(errno);
    };
    if (direct)
        job.info({native_path(tools.read),
                  QStringLiteral("is not a regular file: writing into it directly")});
    // Unbuffered, a full disk is reported by the write that meets it, with the system's reason.
    if ((direct || !package) && !out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        writeFailed();
    job.info({QStringLiteral("Reading %1 bytes at %2 into").arg(length).arg(hex32(address)),
              native_path(tools.read)});
    Clock& clock = job.clock();
    const double start = clock.now();
    const qint64 total = qint64((length + kBlock - 1) / kBlock);
    qint64 erased = 0;
    qint64 erasedBytes = 0;
    const QString name = QFileInfo(tools.read).fileName();
    loader.flash_read(
        quint32(address), quint32(length),
        [&](const QByteArray& piece) {
            if (std::all_of(piece.begin(), piece.end(), [](char c) { return quint8(c) == 0xFF; })) {
                ++erased;
                erasedBytes += piece.size();
            }
            if (package)
                held += piece;
            else
                writeOut(piece);
        },
        [&](qint64 done) {
            const qint64 pieces = (done + kBlock - 1) / kBlock;
            job.printProgressBar(std::min(pieces, total), total, QStringLiteral("Reading BIN:"),
                                 speedText(double(done), clock.now() - start), name, 1,
                                 barLength(job));
        });
    const double seconds = clock.now() - start;
    if (package) {
        try {
            if (direct) {
                // The archive is built in a folder of its own, then its bytes go to the target.
                QTemporaryDir folder;
                const QString built = folder.filePath(QStringLiteral("backup.kfpkg"));
                if (!folder.isValid())
                    job.fail({QStringLiteral("Unable to write %1: no temporary folder")
                                  .arg(native_path(tools.read))});
                kfpkg::write_backup(built, quint32(address), held);
                QFile archive(built);
                if (!archive.open(QIODevice::ReadOnly)) writeFailed();
                writeOut(archive.readAll());
            } else {
                kfpkg::write_backup(tools.read, quint32(address), held);
            }
        } catch (const PackageError& e) {
            job.fail({e.message()});
        }
    } else if (!direct) {
        errno = 0;
        if (!saved.commit()) writeFailed(errno);
    }
    // Erased blocks come as markers, not as their bytes: the rate counts the bytes that
    // crossed the line as data.
    QString rate;
    if (seconds > 0 && qint64(length) > erasedBytes)
        rate = QStringLiteral(", %1 kiB/s for the blocks with data")
                   .arg(qint64(std::floor(double(qint64(length) - erasedBytes) / 1024 / seconds)));
    job.info({QStringLiteral("Read %1 bytes into").arg(length), native_path(tools.read),
              QStringLiteral("in %1 s (%2 of %3 blocks of 64 KiB erased%4)")
                  .arg(seconds, 0, 'f', 1)
                  .arg(erased)
                  .arg(total)
                  .arg(rate)});
    if (package)
        job.info({QStringLiteral("Writing"), native_path(tools.read),
                  QStringLiteral("puts these bytes back at %1 (%2)")
                      .arg(hex32(address), kfpkg::backupMemberName(quint32(address)))});
}

void eraseChip(Burnlet& job, MAIXLoader& loader) {
    const double typical = MAIXLoader::chip_erase_typical(loader.flash_size());
    job.info({QStringLiteral("Erasing the whole flash: about %1 s, at most %2 s")
                  .arg(qint64(std::lround(typical)))
                  .arg(qint64(MAIXLoader::kChipEraseBound))});
    // The flash tells nothing until it is done: the bar follows the time spent against the
    // typical time and holds at 99 % until the stub confirms.
    loader.flash_erase_chip([&](double seconds) {
        // With a typical time of 40 seconds, 10 seconds show as 25 %, and 60 seconds would be 150
        // % but stay at 99.
        const qint64 percent = std::min<qint64>(99, qint64(100 * seconds / typical));
        job.printProgressBar(std::max<qint64>(percent, 0), 100, QStringLiteral("Erasing flash:"),
                             QStringLiteral("%1 s").arg(qint64(seconds)), QStringLiteral("ERASE"),
                             1, barLength(job));
    });
    // The full bar is drawn only after flash_erase_chip has returned, never from the estimate.
    job.printProgressBar(100, 100, QStringLiteral("Erasing flash:"), {}, QStringLiteral("ERASE"), 1,
                         barLength(job));
    job.info({QStringLiteral("Flash erased")});
}

void eraseRegion(Burnlet& job, MAIXLoader& loader, const ToolArgs& tools) {
    // Only the range is tested here, as it needs the loader's flash size. The 4 KiB alignment is
    // check_tool_job's part, which works from the arguments alone.
    requireInFlash(job, loader, tools.regionAddress, tools.regionSize);
    job.info({QStringLiteral("Erasing %1 bytes at %2")
                  .arg(tools.regionSize)
                  .arg(hex32(tools.regionAddress))});
    const qint64 total = std::max<qint64>(1, (qint64(tools.regionSize) + kBlock - 1) / kBlock);
    // A size of zero passes both the alignment and the range test, so it ends here without a
    // request to the stub.
    if (tools.regionSize == 0) {
        job.info({QStringLiteral("Nothing to erase")});
        return;
    }
    loader.flash_erase_region(tools.regionAddress, tools.regionSize, [&](qint64 done) {
        job.printProgressBar((done + kBlock - 1) / kBlock, total, QStringLiteral("Erasing flash:"),
                             {}, QStringLiteral("ERASE"), 1, barLength(job));
    });
    job.info({QStringLiteral("Region erased")});
}

// Compares `data` with the flash at `address` by the digests of its 64 KiB blocks; fails
// naming the first block that differs.
void compareWithFlash(Burnlet& job, MAIXLoader& loader, const QString& file, const QByteArray& data,
                      quint32 address, const QString& filename) {
    // Counts whole blocks only, so the data must arrive already padded to a multiple of 64 KiB; a
    // shorter tail would not be compared.
    const qint64 blocks = data.size() / kBlock;
    // Forty blocks go out as requests of 16, 16 and 8. Each request returns one digest per block,
    // so the flash contents themselves do not cross the line.
    for (qint64 b = 0; b < blocks; b += kVerifyBlocksPerRequest) {
        // Checked once per request, so a kill is noticed between requests rather than after the
        // whole image.
        job.checkKillExit();
        const qint64 n = std::min(kVerifyBlocksPerRequest, blocks - b);
        const quint32 at = address + quint32(b * kBlock);
        const QList<QByteArray> digests =
            loader.flash_hashes(at, quint32(n * kBlock), quint32(kBlock));
        for (qint64 i = 0; i < n; ++i) {
            // value() yields an empty array for an index beyond the list, so a digest missing from
            // a short answer counts as a difference instead of reading out of bounds.
            if (digests.value(int(i)) == sha256(data.mid(int((b + i) * kBlock), int(kBlock))))
                continue;
            // For an image at address 0, block 19 is b = 16 and i = 3, reported as 0x00130000 to
            // 0x00140000. The second number is the first address after the block.
            const quint64 first = quint64(at) + quint64(i * kBlock);
            job.fail({QStringLiteral("Verify failed: the 64 KiB block at %1 (%2 to %3) differs "
                                     "from")
                          .arg(hex32(first), hex32(first), hex32(first + kBlock)),
                      file});
        }
        // Drawn only once every block of this request has matched, so the bar never runs ahead of
        // what has been compared.
        job.printProgressBar(b + n, blocks, QStringLiteral("Verifying BIN:"), {}, filename, 1,
                             barLength(job));
    }
}

void verifyFlash(Burnlet& job, MAIXLoader& loader, const ToolArgs& tools) {
    QFile file(tools.verify);
    if (!file.open(QIODevice::ReadOnly))
        job.fail({QStringLiteral("Unable to open %1: %2")
                      .arg(native_path(tools.verify), file.errorString())});
    const bool package = is_package(tools.verify, file.read(4));
    job.info({QStringLiteral("Verifying the flash against"), native_path(tools.verify)});
    // The write path frames and places the data; here it hands it over instead of writing.
    loader.compare_instead = [&](const QByteArray& data, quint32 address, const QString& entry) {
        compareWithFlash(job, loader, native_path(tools.verify), data, address, entry);
    };
    struct Restore {
        MAIXLoader& loader;
        ~Restore() { loader.compare_instead = nullptr; }
    } restore{loader};
    if (package) {
        file.close();
        kfpkg::flash_kfpkg(job, loader, tools.verify);
    } else {
        file.seek(0);
        std::optional<QByteArray> key;
        if (!job.args.key.isEmpty()) {
            // An image written with a key is compared encrypted, as it was written.
            const QString hex = job.args.key.simplified().remove(QLatin1Char(' '));
            if (!QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{32}$")).match(hex).hasMatch())
                job.raise_exception(InvalidValueError(QStringLiteral("AES key must by 16 bytes")));
            key = QByteArray::fromHex(hex.toLatin1());
        }
        loader.flash_firmware(file.readAll(), key, tools.address, true);
    }
    job.info({QStringLiteral("Verify OK: the flash holds"), native_path(tools.verify)});
}

void showInfo(Burnlet& job, MAIXLoader& loader) {
    const auto byte = [](quint8 v) {
        return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper();
    };
    if (loader.flash_info) {
        const auto& f = *loader.flash_info;
        job.info({QStringLiteral("Flash JEDEC id: %1 %2 %3")
                      .arg(byte(f.id[0]), byte(f.id[1]), byte(f.id[2]))});
        job.info({QStringLiteral("Flash maker: ") + MAIXLoader::flash_maker(f.id[0])});
        job.info({QStringLiteral("Flash size: %1 MiB (%2 bytes)")
                      .arg(loader.flash_size() >> 20)
                      .arg(loader.flash_size())});
        // The pins are those of the built-in stub's pin table for a flash on SPI0.
        job.info({f.controller == 1
                      ? QStringLiteral("Flash controller: SPI0 (IO 30 SS0, 32 SCLK, 34 D0, 13 D1)")
                      : QStringLiteral("Flash controller: SPI3 (its own pins; the flash the chip "
                                       "boots from)")});
        job.info({!f.quadEnable        ? QStringLiteral("Quad enable: not reported")
                  : *f.quadEnable == 0 ? QStringLiteral("Quad enable: off")
                  : *f.quadEnable == 1 ? QStringLiteral("Quad enable: on")
                                       : QStringLiteral("Quad enable: unknown (not readable)")});
    }
    QStringList bits;
    if (loader.stub_caps & 0x01) bits << QStringLiteral("compressed writes");
    if (loader.stub_caps & 0x02) bits << QStringLiteral("flash digests");
    if (loader.stub_caps & 0x04) bits << QStringLiteral("reads and region erases");
    if (loader.stub_caps & 0x08) bits << QStringLiteral("line checks after rate changes");
    job.info({QStringLiteral("Stub: built in, extensions version %1, bits 0x%2 (%3)")
                  .arg(loader.stub_extensions_version)
                  .arg(loader.stub_caps, 2, 16, QLatin1Char('0'))
                  .arg(bits.join(QStringLiteral(", ")))});
    job.info({QStringLiteral("Line rate: %1 baud").arg(loader.port().baudRate())});
}

}  // namespace

void check_tool_job(Burnlet& job) {
    const ToolArgs& tools = job.args.tools;
    if (!tools.any()) return;
    if (!job.args.bootloader.isEmpty())
        job.raise_exception(NeedsBuiltinStubError(job.errorText(
            {tools.option() + QStringLiteral(" needs the built-in stub; it cannot run with "
                                             "-l/--bootloader")})));
    if (tools.eraseRegion &&
        (tools.regionAddress % kSector != 0 || tools.regionSize % kSector != 0))
        job.raise_exception(InvalidValueError(job.errorText(
            {QStringLiteral("--erase-region %1 %2: address and size must be multiples of 4 KiB "
                            "(0x1000)")
                 .arg(hex32(tools.regionAddress))
                 .arg(tools.regionSize)})));
    if (tools.reads()) check_read_target(job, tools.read);
    if (tools.verifies()) {
        if (tools.verify.isEmpty())
            refuse(job, {QStringLiteral("--verify needs the name of a file to compare the flash "
                                        "with")});
        if (!QFileInfo::exists(tools.verify))
            refuse(job, {QStringLiteral("Unable to find the file to verify at"),
                         native_path(tools.verify)});
        if (!QFileInfo(tools.verify).isFile())
            refuse(job, {QStringLiteral("Unable to verify against"), native_path(tools.verify),
                         QStringLiteral(": it is not a file")});
        QFile file(tools.verify);
        if (!file.open(QIODevice::ReadOnly))
            refuse(job, {QStringLiteral("Unable to open"), native_path(tools.verify),
                         QStringLiteral(": ") + file.errorString()});
        // What a write of this file would refuse, a comparison with it refuses too.
        check_firmware_file(job, tools.verify);
        if (tools.addressGiven && is_package(tools.verify, file.read(4)))
            job.raise_exception(RefusedError(job.errorText(
                {QStringLiteral("--address does not apply to %1: the package's flash-list.json "
                                "gives the address of each image")
                     .arg(native_path(tools.verify))})));
    }
}

bool read_target_is_special(const QString& path) {
    const QFileInfo target(path);
    return target.exists() && !target.isFile() && !target.isDir();
}

void check_read_target(Burnlet& job, const QString& path) {
    if (path.isEmpty())
        refuse(job, {QStringLiteral("--read needs the name of a file to write the flash into")});
    const QFileInfo target(path);
    const QString unable = QStringLiteral("Unable to write %1:").arg(native_path(path));
    if (target.isDir()) refuse(job, {unable, QStringLiteral("it is a folder")});
    if (target.exists() && !target.isWritable())
        refuse(job, {unable, QStringLiteral("it is not writable")});
    if (read_target_is_special(path)) return;
    // A regular file is made anew beside the old one and renamed over it.
    const QFileInfo folder(target.absolutePath());
    const QString where = native_path(folder.filePath());
    if (!folder.exists())
        refuse(job, {unable, QStringLiteral("the folder %1 does not exist").arg(where)});
    if (!folder.isDir()) refuse(job, {unable, QStringLiteral("%1 is not a folder").arg(where)});
    if (!folder.isWritable())
        refuse(job, {unable, QStringLiteral("the folder %1 is not writable").arg(where)});
}

void run_tool_job(Burnlet& job, MAIXLoader& loader) {
    const ToolArgs& tools = job.args.tools;
    if (!loader.tools_available())
        job.raise_exception(NeedsBuiltinStubError(job.errorText(
            {tools.option() + QStringLiteral(" needs the built-in stub; the stub running does "
                                             "not announce reads and erases")})));
    if (tools.reads())
        readFlash(job, loader, tools);
    else if (tools.erase)
        eraseChip(job, loader);
    else if (tools.eraseRegion)
        eraseRegion(job, loader, tools);
    else if (tools.verifies())
        verifyFlash(job, loader, tools);
    else if (tools.info)
        showInfo(job, loader);
}
