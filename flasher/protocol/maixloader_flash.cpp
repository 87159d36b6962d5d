// Flash programming through the flash-mode stub: flash selection, image frames, chip erase.

#include "flasher/job/burnlet.h"
#include "flasher/image/image.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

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
    if (stub_is_builtin && reply.size() >= 6)
        flash_info = FlashInfo{{quint8(reply[2]), quint8(reply[3]), quint8(reply[4])},
                               quint8(reply[5])};
    job_.info({QStringLiteral("Initialization flash Successfully")});
}

quint64 MAIXLoader::flash_size() const {
    // W25Q and GD25Q chips give the capacity as a power of two in the third id byte.
    if (flash_info && flash_info->id[2] >= 0x10 && flash_info->id[2] < 0x18)
        return quint64(1) << flash_info->id[2];
    return quint64(16) * 1024 * 1024;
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
    // Frame addresses are 32-bit on the wire; wrapping round to 0 would overwrite the boot image.
    if (quint64(address_offset) + quint64(total) * quint64(frameSize) > 0x100000000ull)
        job_.raise_exception(InvalidValueError(
            QStringLiteral("%1 bytes at 0x%2 run past the end of the flash address space")
                .arg(data.size())
                .arg(address_offset, 8, 16, QLatin1Char('0'))));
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

void MAIXLoader::dump_to_flash(const QByteArray& data, quint32 address) {
    for (const QByteArray& piece : chunks(data, job_.ISP_FLASH_DATA_FRAME_SIZE)) {
        // Built once per frame, CRC included, and reused for every resend.
        const QByteArray request =
            ispRequest(isp_op::ISP_FLASH_WRITE, writePayload(address, piece));
        for (int failures = 0;;) {
            bool acknowledged = false;
            try {
                write(request);
                acknowledged = flash_recv_debug();
            } catch (const CancelError&) {
                throw;
            } catch (const std::exception&) {
                // A failed write, a timeout, a short or garbled reply: all are failed attempts.
            }
            if (acknowledged) break;
            if (++failures > job_.MAX_RETRY_TIMES)
                job_.fail({QStringLiteral("Error Count Exceeded, Stop Trying")});
        }
        address += quint32(piece.size());
    }
}

void MAIXLoader::flash_erase() {
    _port->write(flashEraseRequest());
    FlashModeResponse::parse(recv_one_return());
}
