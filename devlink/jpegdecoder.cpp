#include "devlink/jpegdecoder.h"

#include <turbojpeg.h>

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
    if (handle_) tjDestroy(handle_);
}

bool JpegDecoder::checkHeader(const QByteArray& jpeg, quint32 width, quint32 height,
                              QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!handle_) return fail(QString::fromUtf8(tjGetErrorStr2(nullptr)));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                            static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp,
                            &colorspace) != 0)
        return fail(QString::fromUtf8(tjGetErrorStr2(handle_)));
    // The stored frame must have the size the board announced; a stream that disagrees is
    // treated as a damaged frame rather than stretched or cut.
    if (quint32(w) != width || quint32(h) != height)
        return fail(QStringLiteral("picture is %1x%2, announced %3x%4")
                        .arg(w)
                        .arg(h)
                        .arg(width)
                        .arg(height));
    if (quint64(width) * height > kMaxPixels)
        return fail(QStringLiteral("picture of %1x%2 is too large").arg(width).arg(height));
    return true;
}

bool JpegDecoder::decode(const QByteArray& jpeg, quint32 width, quint32 height, uchar* rgba,
                         QString* error) {
    // No fast-DCT or fast-upsampling flags: the accurate integer IDCT and smooth upsampling are
    // the library's defaults, so pictures match what other libjpeg programs show.
    if (tjDecompress2(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                      static_cast<unsigned long>(jpeg.size()), rgba, int(width), 0, int(height),
                      TJPF_RGBA, 0) != 0) {
        if (error) *error = QString::fromUtf8(tjGetErrorStr2(handle_));
        return false;
    }
    return true;
}

QByteArray JpegDecoder::decode(const QByteArray& jpeg, quint32 width, quint32 height,
                               QString* error) {
    if (!checkHeader(jpeg, width, height, error)) return {};
    QByteArray rgba(int(qint64(width) * height * 4), Qt::Uninitialized);
    if (!decode(jpeg, width, height, reinterpret_cast<uchar*>(rgba.data()), error)) return {};
    return rgba;
}
