#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>

class QAbstractSocket;
class QWebSocket;

// Checks UTF-8 piece by piece as RFC 3629 defines it (no overlong forms, no surrogates, nothing
// past U+10FFFF), which is what Qt's decoder accepts in a text message.
class Utf8Check {
  public:
    // Takes the next piece; false once the text so far cannot be valid.
    bool feed(const char* data, qint64 size);
    // True when everything fed is valid and no sequence is left open.
    bool complete() const { return ok_ && need_ == 0; }

  private:
    bool ok_ = true;
    int need_ = 0;              // continuation bytes still expected
    unsigned char low_ = 0x80;  // bounds of the next continuation byte
    unsigned char high_ = 0xBF;
};

// Takes single-frame messages larger than `above` bytes out of a WebSocket connection's TCP
// socket before Qt's frame reader sees them, and hands them on whole: Qt would wait for such a
// frame until all of it is in the socket's buffer and then copy it, unmask it and turn it into
// UTF-16 in one go on the GUI thread (some 50 ms for 24 MiB). Here the payload is unmasked and
// checked as it arrives, a piece at a time, into one buffer of its final size.
//
// Every byte arrives in the socket's buffer before Qt reads it: the tap looks at new bytes from a
// direct connection to readyRead (Qt reads on a queued one) and follows the frames Qt is given.
// A large frame is taken out; what surrounds it is put back, and Qt reads that at once, so
// messages keep their order. Anything else (control frames, fragmented messages, frames over
// the connection's caps, anything Qt would refuse) is left to Qt untouched, and after a close
// frame or a frame Qt refuses the tap stops looking. A large text message that is not valid
// UTF-8 closes the connection as Qt does (1007).
//
// A large frame is received only once `mayReceive` allows it. Until then its client is held
// back: the tap keeps what arrived of it and leaves a single byte of it in the socket's buffer,
// with the buffer's size set to that one byte, so the socket takes nothing more from the system
// and TCP holds the client; resume() takes up the frame again.
class FrameTap : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        // Asked once a large frame's header has arrived: true to receive its `length` bytes now;
        // false to wait for resume().
        std::function<bool(qint64 length)> mayReceive;
        // A large message has arrived whole: text as UTF-8, or binary.
        std::function<void(QByteArray message)> message;
        // What the tap holds or has reserved changed (see holding()).
        std::function<void()> changed;
    };

    // Looks at `transport`, the TCP socket of `socket`.
    FrameTap(QWebSocket* socket, QAbstractSocket* transport, qint64 above, Hooks hooks,
             QObject* parent);

    // Looks at what arrived since the last look; called on every readyRead of the transport.
    void look();
    // The frame that waits may now be received.
    void resume();
    // Stops taking frames: the rest of a frame being taken is read past and dropped, then
    // everything goes to Qt.
    void stop();
    // Length of the large frame waiting for mayReceive's yes; 0 when none waits.
    qint64 waitingLength() const { return waiting_ ? length_ : 0; }
    // Bytes held: the whole length of a frame being received (its buffer is made that large),
    // or what arrived of one that waits.
    qint64 holding() const;
    // True while a large frame is being received (allowed, not yet whole).
    bool receiving() const { return diverting_ && !waiting_; }

  private:
    struct Mirror {
        QByteArray head;  // header bytes of the frame being read, until it is whole
        qint64 left = 0;  // payload bytes still to come of a frame left to Qt
        bool fragmented = false;
    };
    enum class Head { Incomplete, ToQt, Divert, Stop };
    // Judges a frame header that starts `head` (complete or not) the way Qt's reader would,
    // `fragmented` while a message in several frames is under way.
    Head judge(const QByteArray& head, bool fragmented, qint64* length, int* size) const;
    // Follows `bytes` (all of them for Qt) over the mirror; false when a header that may be
    // taken starts in them, or remains incomplete at their end.
    bool follow(Mirror& m, const QByteArray& bytes) const;
    // True when an incomplete header (none of it given to Qt) may still turn out to be one
    // the tap takes.
    bool mayBeLarge(const QByteArray& head, const Mirror& m) const;
    // Takes everything out of the buffer, keeps what is the tap's and gives Qt the rest.
    void take();
    void putBack(const QByteArray& bytes);
    // Lets Qt read what is in the buffer now, before anything else happens.
    void letQtRead();
    void divertBytes(const char* data, qint64 size);
    void finishMessage();
    bool alive() const;

    QWebSocket* socket_;
    QPointer<QAbstractSocket> transport_;
    const qint64 above_;
    const qint64 normalBuffer_;
    Hooks hooks_;
    Mirror mirror_;
    qint64 qtLeft_ = 0;  // bytes at the front of the buffer Qt has not taken yet
    qint64 tail_ = 0;    // bytes of ours at the end of the buffer (the one held back)
    QByteArray stash_;   // bytes taken out and not yet judged: an incomplete header, or a
                         // waiting frame from its header on
    bool off_ = false;
    bool inLook_ = false;
    bool feeding_ = false;  // readyRead emitted by the tap itself for Qt
    // The large frame being taken.
    bool diverting_ = false;
    bool waiting_ = false;
    bool discard_ = false;
    bool text_ = false;
    bool masked_ = false;
    unsigned char mask_[4] = {0, 0, 0, 0};
    qint64 length_ = 0;
    qint64 have_ = 0;
    QByteArray payload_;
    Utf8Check utf8_;
};
