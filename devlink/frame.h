#pragma once

#include <QByteArray>
#include <QtGlobal>

// A decoded camera picture: width × height pixels in row order, kept as R, G, B, A bytes with
// A = 255. The pixels sit behind the two bytes 0xAB 0xCD, so the buffer is the bridge's binary
// frame message as it stands and handing a frame on needs no copy.
struct Frame {
    static constexpr int kPrefixSize = 2;
    static const char kPrefix[kPrefixSize];

    quint32 width = 0;
    quint32 height = 0;
    QByteArray message;  // 0xAB 0xCD, then width * height * 4 RGBA bytes

    // A new frame whose pixels are the RGBA bytes `rgba`.
    static Frame fromRgba(quint32 width, quint32 height, const QByteArray& rgba) {
        return Frame{width, height, QByteArray(kPrefix, kPrefixSize) + rgba};
    }
    // Bytes a message of `width` × `height` pixels takes.
    static qint64 messageSize(quint32 width, quint32 height) {
        return kPrefixSize + qint64(width) * height * 4;
    }
    // The pixels alone, as width * height * 4 RGBA bytes (a copy).
    QByteArray rgba() const { return message.mid(kPrefixSize); }

    struct Rgb {
        quint8 r, g, b;
        bool operator==(const Rgb&) const = default;
    };
    // The colour of the pixel in column x of row y.
    Rgb pixel(quint32 x, quint32 y) const {
        const qint64 i = kPrefixSize + (qint64(y) * width + x) * 4;
        Q_ASSERT(i + 3 < message.size());
        const auto* p = reinterpret_cast<const quint8*>(message.constData()) + i;
        return Rgb{p[0], p[1], p[2]};
    }
};

inline constexpr char Frame::kPrefix[Frame::kPrefixSize] = {char(0xAB), char(0xCD)};

// What fb_dump yields for a frame it decoded and stored.
struct DumpResult {
    quint32 width = 0;
    quint32 height = 0;
    Frame image;
};
