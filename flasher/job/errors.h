#pragma once

#include <QString>

#include <stdexcept>

// The flasher's own failures. Every one carries the text the user sees (colour codes included
// when the job runs in colour); the command line prints `what()` as it stands. Failures of the
// serial line itself are SerialError (serial/serialport.h) and pass through unchanged.
class FlasherError : public std::runtime_error {
  public:
    explicit FlasherError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    // The message text, exactly as built.
    const QString& message() const { return message_; }

  private:
    QString message_;
};

// No complete response within the receive budget. The response reader throws it without text:
// callers that retry only look at the kind. A time-out that ends a job carries the reason the
// user sees.
class TimeoutError : public FlasherError {
  public:
    TimeoutError() : FlasherError(QString()) {}
    explicit TimeoutError(const QString& message) : FlasherError(message) {}
};

// A reply that arrived garbled: a broken escape pair or more bytes than any reply has. Only that
// reply is lost; the port stays open and the request may be sent again, just as after a
// time-out, so every loop that retries on TimeoutError retries on this too.
class GarbledReplyError : public TimeoutError {
  public:
    explicit GarbledReplyError(const QString& message) : TimeoutError(message) {}
};

// A response payload shorter than its two head bytes (op, reason), including the empty payload
// a reader gets when it starts in the middle of a frame. Retry loops tell it apart from other
// failures ("Index Error, retrying...").
class ShortResponseError : public FlasherError {
  public:
    explicit ShortResponseError(int length)
        : FlasherError(QStringLiteral("response too short (%1 bytes)").arg(length)) {}
};

// Cancellation requested through kill(): the message is exactly "Cancel".
class CancelError : public FlasherError {
  public:
    CancelError() : FlasherError(QStringLiteral("Cancel")) {}

  protected:
    explicit CancelError(const QString& message) : FlasherError(message) {}
};

// The board stopped answering for longer than any request may wait: the job ends with the
// reason. It leaves every retry loop as a cancel does, so no loop takes it for one more lost
// reply.
class SilentBoardError : public CancelError {
  public:
    explicit SilentBoardError(const QString& message) : CancelError(message) {}
};

// The serial line went away during the job (an unplugged adapter, a network line that closed).
class PortGoneError : public FlasherError {
  public:
    explicit PortGoneError(const QString& message) : FlasherError(message) {}
};

// A value outside the allowed set: a reply code no table lists, an op a flash-mode reply may not
// carry, a key of the wrong length. The message names the value.
class InvalidValueError : public FlasherError {
  public:
    explicit InvalidValueError(const QString& message) : FlasherError(message) {}
};

// A firmware file or option the job will not write, found before anything was written: an
// empty file, a web page, a package that cannot be written as it stands, an image larger than
// the flash, a key of the wrong length. The command line ends with status 2 on it, as for a
// malformed command line.
class RefusedError : public FlasherError {
  public:
    explicit RefusedError(const QString& message) : FlasherError(message) {}
};
