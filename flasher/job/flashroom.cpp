#include "flasher/job/flashroom.h"

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"

void require_flash_room(Burnlet& job, const MAIXLoader& loader, quint64 address, quint64 length,
                        const QString& what) {
    if (length == 0) return;
    const quint64 frame = quint64(job.ISP_FLASH_DATA_FRAME_SIZE);
    // The zero fill of the last frame is written too: past the end a flash wraps round to its
    // first bytes, where the boot image lives.
    const quint64 covered = (length + frame - 1) / frame * frame;
    const quint64 size = loader.flash_size();
    if (address <= size && covered <= size - address) return;
    job.raise_exception(RefusedError(job.errorText(
        {QStringLiteral("%1 needs %2 bytes of flash from 0x%3, past the end of the %4-byte "
                        "flash")
             .arg(what)
             .arg(covered)
             .arg(address, 8, 16, QLatin1Char('0'))
             .arg(size)})));
}
