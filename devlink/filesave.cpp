#include "devlink/streamer.h"

#include <QCryptographicHash>
#include <QFile>

void ZorviStreamer::write_buf_file(const QString& filename, const QByteArray& file_data) {
    const QByteArray name = filename.toUtf8();
    // The firmware expects n mod 4 zero bytes after the name (4 when n is a multiple of 4),
    // which is not the padding to a 4-byte boundary one might expect.
    const qsizetype zeros = name.size() % 4 == 0 ? 4 : name.size() % 4;
    QByteArray payload;
    payload.reserve(name.size() + zeros + file_data.size());
    payload += name;
    payload += QByteArray(zeros, '\0');
    payload += file_data;
    const QByteArray digest = QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
    const qint64 length = qint64(digest.size()) + payload.size();
    if (length > qint64(std::numeric_limits<quint32>::max()))
        throw LinkError(QStringLiteral("file %1 is too large to send").arg(filename));
    send(USBDBG_SCRIPT_SAVE, quint32(length), {}, digest + payload);
}

void ZorviStreamer::write_file(const QString& path) {
    // Both separators count, so a Windows path names the same file on every host.
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString base = path.mid(cut + 1);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LinkError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw LinkError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    write_buf_file(base, data);
}

quint32 ZorviStreamer::save_file_status() {
    send(USBDBG_SCRIPT_SAVE_STATUS, 4);
    return readWords(1, "the save status request")[0];
}
