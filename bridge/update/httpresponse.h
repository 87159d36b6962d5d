#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reads one HTTP/1.1 answer from the bytes of its connection, as they arrive: the status line
// and header fields, then the body framed by Content-Length, by chunked transfer coding, or by
// the server closing the connection. It owns no socket, so a test can feed it any bytes.
//
// Every way an answer can go wrong ends it with a reason: a head larger than kMaxHead, a
// malformed status line or field, a chunk size that is not hexadecimal or does not fit, chunk
// data not followed by its line end, and a connection that closes before the framing says the
// body is complete. Only a body that ended cleanly counts as complete.
class HttpResponse {
  public:
    // Largest head (status line and fields, and separately the trailer of a chunked body).
    static constexpr int kMaxHead = 64 * 1024;
    // Longest chunk-size line, extensions included.
    static constexpr int kMaxChunkLine = 1024;

    enum class State { Head, Body, Complete, Failed };

    // Takes the next bytes of the connection; body bytes are appended to `body`. Returns the
    // state afterwards. Bytes after a complete or failed answer are ignored.
    State feed(const char* data, qint64 size, QByteArray& body);
    // The connection has closed (orderly or not): a body read until the close is complete now;
    // any other unfinished answer fails.
    State closed();

    State state() const { return state_; }
    // True once the status line and the fields have been read.
    bool headDone() const { return headDone_; }
    int status() const { return status_; }
    // The value of the first field `name` (compared without regard to case), trimmed; empty
    // when there is none.
    QByteArray field(const QByteArray& name) const;
    // The Content-Length when the body is framed by it; -1 otherwise.
    qint64 contentLength() const { return framing_ == Framing::Length ? length_ : -1; }
    bool chunked() const { return framing_ == Framing::Chunked; }
    // Body bytes handed out so far.
    qint64 bodyBytes() const { return body_; }
    // Why the answer failed; empty otherwise.
    QString failure() const { return failure_; }
    // Ends the answer as failed with `reason` (first reason wins).
    void fail(const QString& reason);

  private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    bool takeLine(const char*& p, const char* end, int cap, QByteArray& line, bool& overflow);
    void endOfHead();
    void parseStatus(const QByteArray& line);
    void parseField(const QByteArray& line);

    State state_ = State::Head;
    int status_ = 0;
    QList<QPair<QByteArray, QByteArray>> fields_;
    QByteArray line_;  // a line not yet ended
    bool headDone_ = false;
    bool anyBytes_ = false;
    qint64 headBytes_ = 0;
    Framing framing_ = Framing::None;
    qint64 length_ = -1;
    qint64 body_ = 0;
    Chunk chunk_ = Chunk::Size;
    qint64 chunkLeft_ = 0;
    QString failure_;
};
