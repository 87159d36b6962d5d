/*
 * Decides, before a port is opened, whether a firmware file and key can be used, and throws a
 * refusal if not. check_firmware_file reads the start of the file, tests for an empty file and a
 * web page, then checks packages; SRAM jobs, ELF files and packages leave early, so only a plain
 * flash image reaches the key and size tests. No result is kept: Burnlet::process opens the file
 * again and calls is_package and decode_hex_key itself, so both stages judge by the same rules.
 */
#include "flasher/job/imagecheck.h"

#include "flasher/image/image.h"
#include "flasher/image/package.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "platform/pathtext.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Must not return: callers carry on as if the refused case were gone, so raise_exception has to
// throw.
[[noreturn]] void refuse(Burnlet& job, const QString& path, const QString& reason) {
    job.raise_exception(
        RefusedError(job.errorText({native_path(path) + QStringLiteral(": ") + reason})));
}

bool hasExtension(const QString& path, const QString& extension, Qt::CaseSensitivity cs) {
    // Looks at the last path component only, so a dot in a directory name is no extension. The
    // compared text runs from the last dot: "a.kfpkg.zip" yields ".zip".
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && name.mid(dot).compare(extension, cs) == 0;
}

// Bytes of flash that `length` bytes take when written in whole frames.
quint64 framesCovering(quint64 length, qint64 frameSize) {
    const quint64 frame = quint64(frameSize);
    // Integer division rounds up: with 4096-byte frames, 5000 bytes give 9095 / 4096 = 2 frames,
    // so 8192 bytes. The frame size must not be zero.
    return (length + frame - 1) / frame * frame;
}

}  // namespace

QByteArray decode_hex_key(const QString& text) {
    QByteArray out;
    int i = 0;
    auto nibble = [&](int at) -> int {
        const QChar c = text[at];
        if (c >= '0' && c <= '9') return c.unicode() - '0';
        if (c >= 'a' && c <= 'f') return c.unicode() - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c.unicode() - 'A' + 10;
        throw FlasherError(
            QStringLiteral("non-hexadecimal number found in key at position %1").arg(at));
    };
    while (i < text.size()) {
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        const int hi = nibble(i);
        // An odd digit count ends here: in "abc" the pair starting at 2 has no second digit, so
        // position 3, one past the end, is reported.
        if (i + 1 >= text.size())
            throw FlasherError(
                QStringLiteral("non-hexadecimal number found in key at position %1").arg(i + 1));
        const int lo = nibble(i + 1);
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool looks_like_web_page(const QByteArray& head) {
    int i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' ||
                               head[i] == '\n' || head[i] == '\f'))
        ++i;
    const QByteArray rest = head.mid(i, 14).toLower();
    return rest.startsWith("<!doctype html") || rest.startsWith("<html");
}

bool is_package(const QString& path, const QByteArray& head) {
    // Two bytes decide, so the 4-byte head that process reads gives the same answer as the longer
    // one read here.
    return head.startsWith("PK") &&
           hasExtension(path, QStringLiteral(".kfpkg"), Qt::CaseInsensitive);
}

bool named_package(const QString& path) {
    return hasExtension(path, QStringLiteral(".kfpkg"), Qt::CaseInsensitive);
}

void check_before_port(Burnlet& job) {
    check_firmware_file(job, job.args.firmware);
}

void check_firmware_file(Burnlet& job, const QString& path) {
    QFile file(path);
    // A missing file, a directory or an unreadable file passes silently; process reports it when
    // it opens the file.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return;
    const qint64 size = file.size();
    const QByteArray head = file.read(1024);
    file.close();

    if (size == 0) refuse(job, path, QStringLiteral("the file is empty"));
    // A browser that was shown a download page saves the page under the name it was given.
    if (looks_like_web_page(head))
        refuse(job, path,
               QStringLiteral("the file is a web page (HTML), not firmware: download the "
                              "firmware itself, not the page that links to it"));

    // A ZIP archive named ".kfpkg" in any letter case is a package; a file that is no archive
    // at all under a package name is a mistake. (An SRAM job refuses a package after the
    // greeting.)
    const bool zip = head.startsWith("PK");
    const bool namedPackage = named_package(path);
    const bool package = is_package(path, head);
    const quint64 flashLimit = MAIXLoader::MAX_FLASH_SIZE;
    const qint64 frame = job.ISP_FLASH_DATA_FRAME_SIZE;
    // Flash jobs check every file with a package name; SRAM jobs check only those without the ZIP
    // signature, since process refuses a real package itself.
    if (namedPackage && (!job.args.sram || !zip)) {
        try {
            kfpkg::check_package(path, flashLimit, frame);
        } catch (const kfpkg::NotZipError& e) {
            refuse(job, path,
                   QStringLiteral("a .kfpkg package is a ZIP archive, and this file is not one "
                                  "(%1)")
                       .arg(e.message()));
        } catch (const FlasherError& e) {
            // Only a package that will be unpacked is held to its contents.
            if (package) refuse(job, path, e.message());
        }
    }
    // An ELF file cannot go to flash at all; the job says so in its turn.
    if (job.args.sram || head.startsWith("\x7f"
                                         "ELF"))
        return;

    if (package) {
        if (!job.args.key.isEmpty())
            job.warn({QStringLiteral("-k/--key does not apply to %1: packages are written as "
                                     "they are, without encryption")
                          .arg(native_path(path))});
        return;
    }
    if (!job.args.key.isEmpty()) {
        QByteArray key;
        try {
            key = decode_hex_key(job.args.key);
        } catch (const FlasherError& e) {
            refuse(job, path,
                   QStringLiteral("the AES key is not hexadecimal text (%1)").arg(e.message()));
        }
        // A key of blanks alone is not empty text, so it decodes to 0 bytes and is refused here.
        if (key.size() != 16)
            refuse(job, path,
                   QStringLiteral("the AES key must be 16 bytes (32 hexadecimal digits), and "
                                  "this one is %1 bytes")
                       .arg(key.size()));
    }
    const quint64 covered =
        framesCovering(quint64(firmware_image::framed_size(size, !job.args.key.isEmpty())), frame);
    // An image that exactly fills the limit passes. The flash actually fitted may be smaller;
    // process tests that with require_flash_room once the stub has reported it.
    if (covered > flashLimit)
        refuse(job, path,
               QStringLiteral("the image needs %1 bytes of flash, more than the %2 bytes of the "
                              "largest flash a job writes")
                   .arg(covered)
                   .arg(flashLimit));
}
