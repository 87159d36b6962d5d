#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Turns the board's JPEG frames into RGBA pixels with libjpeg-turbo. One decoder instance is
// reused for every frame of a link.
class JpegDecoder {
  public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Largest picture accepted, in pixels: a corrupt header cannot make us allocate gigabytes.
    static constexpr quint64 kMaxPixels = 4096ull * 4096ull;

    // Checks that `jpeg` is a picture of exactly `width` × `height` pixels; on failure puts the
    // reason into `error`.
    bool checkHeader(const QByteArray& jpeg, quint32 width, quint32 height, QString* error);
    // Decodes `jpeg` (already checked) into width * height * 4 RGBA bytes at `rgba`. On any
    // failure, a warning about damaged data included, returns false with the decoder's message.
    bool decode(const QByteArray& jpeg, quint32 width, quint32 height, uchar* rgba, QString* error);
    // Both steps into a new buffer of RGBA bytes; empty on failure.
    QByteArray decode(const QByteArray& jpeg, quint32 width, quint32 height, QString* error);

  private:
    void* handle_ = nullptr;
};
