/*
 * Builds firmware bodies and flash images and checks them on the way back: a body from makeBody()
 * goes through framed() into flash, bootableBody() recovers it from there and versionOf() reads
 * its version. Both readers return nullopt when a check fails.
 */
#include "sim/zorvicam/firmwareimage.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtEndian>

namespace fwimage {

QByteArray makeBody(const QString& version, int size) {
    const QByteArray mark = kMarker + version.toLatin1() + '\0';
    // For "0.6.2" the mark takes 12 + 5 + 1 = 18 bytes, so the smallest body is 256 + 18 = 274.
    size = std::max(size, kVersionOffset + int(mark.size()));
    QByteArray body(size, '\0');
    // A small linear congruential sequence seeded from the version text.
    quint32 state = 2166136261u;
    for (char c : version.toLatin1()) state = (state ^ quint8(c)) * 16777619u;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        body[i] = char(state >> 24);
    }
    body.replace(kVersionOffset, mark.size(), mark);
    return body;
}

std::optional<QString> versionOf(const QByteArray& body) {
    // mid() past the end yields an empty array, so a body that is too short fails here too.
    if (body.mid(kVersionOffset, kMarker.size()) != kMarker) return std::nullopt;
    const int start = kVersionOffset + kMarker.size();
    const int end = body.indexOf('\0', start);
    if (end < 0 || end - start > 32) return std::nullopt;
    const QString text = QString::fromLatin1(body.mid(start, end - start));
    static const QRegularExpression form(QStringLiteral("^\\d{1,5}\\.\\d{1,5}\\.\\d{1,5}$"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    return text;
}

QByteArray framed(const QByteArray& body) {
    QByteArray image;
    image.reserve(5 + body.size() + 32);
    image += '\0';
    char length[4];
    qToLittleEndian<quint32>(quint32(body.size()), length);
    image.append(length, 4);
    image += body;
    // The digest is computed before it is appended, so it covers only what precedes it.
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    return image;
}

std::optional<QByteArray> bootableBody(const QByteArray& flash) {
    if (flash.size() < 5 || flash[0] != '\0') return std::nullopt;
    // Held in 64 bits so that a length near 0xFFFFFFFF cannot wrap the sum below and pass the
    // check.
    const qint64 length = qFromLittleEndian<quint32>(flash.constData() + 1);
    if (5 + length + 32 > flash.size()) return std::nullopt;
    const QByteArray head = flash.left(int(5 + length));
    if (QCryptographicHash::hash(head, QCryptographicHash::Sha256) != flash.mid(head.size(), 32))
        return std::nullopt;
    return head.mid(5);
}

}  // namespace fwimage
