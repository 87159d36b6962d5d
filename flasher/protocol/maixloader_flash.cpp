// Flash programming through the flash-mode stub: flash selection, image frames, chip erase.

#include "flasher/image/image.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Label of each flash chip type in the log.
QString flashLabel(int chipType) {
    return chipType == 0 ? QStringLiteral("In-Chip") : QStringLiteral("On-Board");
}

}  // namespace

void MAIXLoader::init_flash(int chip_type) {
    if (chip_type != 0 && chip_type != 1)
        job_.raise_exception(
            InvalidValueError(QStringLiteral("Invalid flash chip type %1").arg(chip_type)));
    job_.info({QStringLiteral("Selected Flash: "), flashLabel(chip_type)});
    const QByteArray request =
        ispRequest(isp_op::FLASHMODE_FLASH_INIT, wordsPayload({quint32(chip_type), 0}));
    // Unlike the greeting, success leaves the port's buffers as they are.
    flash_info.reset();
    const QByteArray reply =
        flashModeExchange([&] { write(request); }, FlashModeResponse::FLASHMODE_FLASH_INIT,
                          QStringLiteral("Failed to initialize flash"));
    // The built-in stub appends the JEDEC id and the controller it used.
    // Newer builds add the flash's quad-enable bit.
    if (stub_is_builtin && reply.size() >= 6)
        flash_info =
            FlashInfo{{quint8(reply[2]), quint8(reply[3]), quint8(reply[4])},
                      quint8(reply[5]),
                      reply.size() >= 7 ? std::optional<quint8>(quint8(reply[6])) : std::nullopt};
    job_.info({QStringLiteral("Initialization flash Successfully")});
    if (flash_info) {
        // What the stub found, so that a user sees which flash the job is about to write.
        const auto& id = flash_info->id;
        // The third id byte is the capacity as a power of two for 64 KiB up to 32 MiB parts.
        const bool sized = id[2] >= 0x10 && id[2] <= 0x19;
        const quint64 bytes = quint64(1) << (sized ? id[2] : 0);
        const QString size = !sized              ? QStringLiteral("size not given by the id")
                             : bytes >= 1u << 20 ? QStringLiteral("%1 MiB").arg(bytes >> 20)
                                                 : QStringLiteral("%1 KiB").arg(bytes >> 10);
        QString where = flash_info->controller == 1 ? QStringLiteral("on SPI0")
                                                    : QStringLiteral("on SPI3, the boot flash");
        if (chip_type == 1 && flash_info->controller == 0)
            where += QStringLiteral(" (no flash answered on SPI0)");
        const auto byte = [](quint8 v) {
            return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper();
        };
        QString line =
            QStringLiteral("Flash: JEDEC id %1 %2 %3 (%4), %5, %6")
                .arg(byte(id[0]), byte(id[1]), byte(id[2]), flash_maker(id[0]), size, where);
        if (flash_info->quadEnable)
            line += *flash_info->quadEnable == 0   ? QStringLiteral(", quad enable off")
                    : *flash_info->quadEnable == 1 ? QStringLiteral(", quad enable on")
                                                   : QStringLiteral(", quad enable unknown");
        // An --info job shows these facts a line each.
        if (!job_.args.tools.info) job_.info({line});
        // Asked for a flash on SPI0, the stub found none there and took the boot flash.
        if (chip_type == 1 && flash_info->controller == 0)
            job_.warn(
                {QStringLiteral("No flash answered on SPI0: this job uses the boot flash "
                                "on SPI3")});
    }
}

quint64 MAIXLoader::flash_size() const {
    // W25Q and GD25Q chips give the capacity as a power of two in the third id byte.
    if (flash_info && flash_info->id[2] >= 0x10 && flash_info->id[2] < 0x18)
        return quint64(1) << flash_info->id[2];
    return MAX_FLASH_SIZE;
}

void MAIXLoader::flash_firmware(const QByteArray& firmware_bin, std::optional<QByteArray> aes_key,
                                quint32 address_offset, bool sha256Prefix,
                                const QString& filename) {
    // An empty key is no key: there is nothing to encrypt with.
    if (aes_key && aes_key->isEmpty()) aes_key.reset();
    QByteArray data;
    if (sha256Prefix) {
        try {
            data = firmware_image::build(firmware_bin, aes_key);
        } catch (const FlasherError& e) {
            job_.raise_exception(e);
        }
    } else {
        data = firmware_bin;
    }

    Clock& clock = job_.clock();
    const qint64 frameSize = job_.ISP_FLASH_DATA_FRAME_SIZE;
    const QList<QByteArray> frames = chunks(data, frameSize);
    const qint64 total = frames.size();
    // Past its end a flash wraps round to 0 and the boot image would be overwritten.
    if (quint64(address_offset) + quint64(total) * quint64(frameSize) > flash_size())
        job_.raise_exception(InvalidValueError(
            QStringLiteral("%1 bytes at 0x%2 run past the end of the %3-byte flash")
                .arg(data.size())
                .arg(address_offset, 8, 16, QLatin1Char('0'))
                .arg(flash_size())));
    if (compare_instead) {
        data.append(int(total * frameSize - data.size()), '\0');
        compare_instead(data, address_offset, filename);
        return;
    }
    if (fast_path_available()) {
        // Zero-filled to whole frames, as below, so that both paths leave the same flash.
        data.append(int(total * frameSize - data.size()), '\0');
        fast_flash(data, address_offset, filename);
        return;
    }
    const double start = clock.now();
    for (qint64 n = 0; n < total; ++n) {
        checkKillExit();
        QByteArray frame = frames[n];
        // The last frame is zero-filled to a whole frame: flash after the image up to the end
        // of that frame is overwritten with zeros.
        if (frame.size() < frameSize) frame.append(int(frameSize - frame.size()), '\0');
        dump_to_flash(frame, quint32(n * frameSize) + address_offset);

        const int columns = job_.get_terminal_size({100, 24}, job_.terminal).columns;
        const double elapsed = clock.now() - start;
        QString speed;
        if (elapsed > 1.0)
            speed = QString::number(qint64(std::floor(double((n + 1) * 64) / elapsed))) +
                    QStringLiteral("kiB/s");
        job_.printProgressBar(n + 1, total, QStringLiteral("Programming BIN:"), speed, filename, 1,
                              columns - 35);
    }
}

double MAIXLoader::line_time(qint64 bytes) const {
    const qint32 rate = _port->baudRate() > 0 ? _port->baudRate() : 115200;
    return double(bytes) * 10.0 / rate;  // start bit, eight data bits, stop bit
}

double MAIXLoader::flash_write_budget(quint32 address, qint64 length) {
    // The built-in stub bounds every wait on the flash (its K210 back end): 4 s per 64 KiB
    // block erase, 1 s per 4 KiB sector erase and 20 ms per page program, each checked after
    // a status read and followed by a pause of at most 0.2 ms, so one more status read and
    // pause may pass; every SPI transfer is bounded by twice its time at the flash clock plus
    // 1 ms. The wait bounds are above the maximum datasheet times of the W25Q/GD25Q families
    // (2 s, 0.4 s and 3 ms for the W25Q128JV), so a flash that works answers inside them and
    // one that hangs costs an E4 reply at the latest then.
    constexpr double kErase64k = 4.0;
    constexpr double kErase4k = 1.0;
    constexpr double kPageProgram = 0.020;
    constexpr double kPollPause = 0.0002;
    constexpr double kTransferSlack = 0.001;
    constexpr qint64 kBlock = 65536;
    constexpr qint64 kSector = 4096;
    constexpr qint64 kPage = 256;
    constexpr qint64 kAddressed = 4;  // command and three address bytes
    auto transfer = [&](qint64 bytes) {
        return kTransferSlack + 2.0 * 8.0 * double(bytes) / kStubSlowestSclkHz;
    };
    // Write enable, the addressed command (with its data), then the busy wait.
    auto busyWait = [&](double bound, qint64 sent) {
        return transfer(1) + transfer(kAddressed + sent) + bound + kPollPause + 2 * transfer(2);
    };
    double seconds = 0;
    const qint64 end = qint64(address) + length;
    for (qint64 pos = address; pos < end;) {
        if (pos % kBlock == 0 && end - pos >= kBlock) {
            seconds += busyWait(kErase64k, 0);
            pos += kBlock;
            continue;
        }
        const qint64 sector = pos - pos % kSector;
        // A sector covered in part is read first and written back whole.
        if (pos != sector || end < sector + kSector) seconds += transfer(kAddressed + kSector);
        seconds += busyWait(kErase4k, 0);
        pos = std::min(end, sector + kSector);
    }
    // Programming whole pages of the erased range, then reading everything back a page at a
    // time; partial sectors program their whole sector.
    const qint64 first = qint64(address) - qint64(address) % kSector;
    const qint64 last = (end + kSector - 1) / kSector * kSector;
    const qint64 pages = (last - first) / kPage;
    seconds += double(pages) * busyWait(kPageProgram, kPage);
    seconds += double((length + kPage - 1) / kPage) * transfer(kAddressed + kPage);
    return seconds;
}

double MAIXLoader::flash_reply_budget(double stubWork, qint64 requestBytes) const {
    // The request crosses the line after write() returns on a real serial port, then the stub
    // works, then its reply (a few bytes) comes back; the job's own budget stays the floor.
    return std::max(job_.ISP_RECEIVE_TIMEOUT,
                    line_time(requestBytes) + stubWork + line_time(64) + 2 * quiet_time());
}

void MAIXLoader::dump_to_flash(const QByteArray& data, quint32 address) {
    for (const QByteArray& piece : chunks(data, job_.ISP_FLASH_DATA_FRAME_SIZE)) {
        // Built once per frame, CRC included, and reused for every resend.
        const QByteArray request =
            ispRequest(isp_op::ISP_FLASH_WRITE, writePayload(address, piece));
        // Long enough for the stub to answer even at its worst: a reply that came later
        // than this would be taken for the answer to the next send.
        const double budget =
            flash_reply_budget(flash_write_budget(address, piece.size()), request.size());
        for (int failures = 0;;) {
            bool acknowledged = false;
            try {
                write(request);
                // Replies with another op answer something else: they are read past.
                const QByteArray reply = await_reply(budget, [](const QByteArray& r) {
                    return quint8(r[0]) == isp_op::ISP_FLASH_WRITE;
                });
                FlashModeResponse::checkErrorCode(quint8(reply[1]));
                acknowledged = quint8(reply[1]) == FlashModeResponse::ISP_RET_OK;
                if (!acknowledged) job_.log({"Failed, retry"});
            } catch (const CancelError&) {
                throw;
            } catch (const SerialError& e) {
                port_went_away(e);
            } catch (const std::exception&) {
                // A time-out, a short or garbled reply, a reason no table lists: all are
                // failed attempts.
            }
            if (acknowledged) break;
            if (++failures > job_.MAX_RETRY_TIMES)
                job_.fail({QStringLiteral("Error Count Exceeded, Stop Trying")});
            discard_stale_reply();
        }
        address += quint32(piece.size());
    }
}

void MAIXLoader::flash_erase() {
    write_stored(flashEraseRequest());
    FlashModeResponse::parse(recv_one_return());
}

QString MAIXLoader::flash_maker(quint8 code) {
    // The common SPI NOR makers.
    switch (code) {
        case 0xEF:
            return QStringLiteral("Winbond");
        case 0xC8:
            return QStringLiteral("GigaDevice");
        case 0xC2:
            return QStringLiteral("Macronix");
        case 0x9D:
            return QStringLiteral("ISSI");
        case 0x20:
            return QStringLiteral("Micron or XMC");
        case 0x0B:
            return QStringLiteral("XTX");
        case 0x68:
            return QStringLiteral("Boya");
        case 0x85:
            return QStringLiteral("Puya");
        default:
            return QStringLiteral("unknown maker");
    }
}
