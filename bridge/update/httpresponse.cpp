#include "httpresponse.h"

#include <algorithm>

namespace {

const QString kBrokenChunks = QStringLiteral("the server's chunked framing is broken: ");

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The server's text goes into log lines and messages: printable ASCII only, and not much of it.
QString shown(const QByteArray& text) {
    QByteArray s = text.left(40);
    for (char& c : s)
        if (c < 0x20 || c > 0x7e) c = '?';
    return QString::fromLatin1(s);
}

}  // namespace

void HttpResponse::fail(const QString& reason) {
    if (state_ == State::Failed || state_ == State::Complete) return;
    state_ = State::Failed;
    failure_ = reason;
}

QByteArray HttpResponse::field(const QByteArray& name) const {
    for (const auto& f : fields_)
        if (f.first.compare(name, Qt::CaseInsensitive) == 0) return f.second;
    return QByteArray();
}

// Moves bytes up to and including the next line feed from [p, end) into `line` (without the
// line end). False while the line has not ended; `overflow` is set when it grows past `cap`.
bool HttpResponse::takeLine(const char*& p, const char* end, int cap, QByteArray& line,
                            bool& overflow) {
    const char* lf = std::find(p, end, '\n');
    const qint64 take = std::min<qint64>(lf - p, cap + 1 - line_.size());
    line_.append(p, int(std::max<qint64>(take, 0)));
    if (line_.size() > cap) {
        overflow = true;
        p = end;
        return false;
    }
    if (lf == end) {
        p = end;
        return false;
    }
    p = lf + 1;
    line = line_;
    line_.clear();
    if (line.endsWith('\r')) line.chop(1);
    return true;
}

HttpResponse::State HttpResponse::feed(const char* data, qint64 size, QByteArray& body) {
    const char* p = data;
    const char* end = data + size;
    if (size > 0) anyBytes_ = true;
    while (p < end && (state_ == State::Head || state_ == State::Body)) {
        if (state_ == State::Head) {
            const char* start = p;
            QByteArray line;
            bool overflow = false;
            const bool ended = takeLine(p, end, kMaxHead, line, overflow);
            headBytes_ += p - start;
            if (overflow || headBytes_ > kMaxHead) {
                fail(QStringLiteral("the server's answer head is larger than %1 KiB")
                         .arg(kMaxHead / 1024));
                break;
            }
            if (!ended) break;
            if (status_ == 0) {
                parseStatus(line);
            } else if (line.isEmpty()) {
                endOfHead();
            } else {
                parseField(line);
            }
            continue;
        }
        // The body.
        if (framing_ == Framing::Length || framing_ == Framing::UntilClose) {
            qint64 take = end - p;
            if (framing_ == Framing::Length) take = std::min(take, length_ - body_);
            body.append(p, int(take));
            body_ += take;
            p += take;
            if (framing_ == Framing::Length && body_ == length_) state_ = State::Complete;
            continue;
        }
        switch (chunk_) {
            case Chunk::Size: {
                QByteArray line;
                bool overflow = false;
                if (!takeLine(p, end, kMaxChunkLine, line, overflow)) {
                    if (overflow)
                        fail(kBrokenChunks + QStringLiteral("a chunk size line is longer than "
                                                            "%1 bytes")
                                                 .arg(kMaxChunkLine));
                    break;
                }
                // The size, then optional extensions after ";", which are ignored.
                const int semicolon = line.indexOf(';');
                const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
                qint64 value = 0;
                int significant = 0;
                bool ok = !digits.isEmpty();
                for (char c : digits) {
                    const int d = hexDigit(c);
                    if (d < 0) {
                        ok = false;
                        break;
                    }
                    if (significant > 0 || d > 0) ++significant;
                    // 15 hexadecimal digits are 60 bits: more is no real chunk, and would not
                    // fit the count.
                    if (significant > 15) {
                        fail(kBrokenChunks +
                             QStringLiteral("a chunk size is too large (more than 15 "
                                            "hexadecimal digits)"));
                        return state_;
                    }
                    value = value * 16 + d;
                }
                if (!ok) {
                    fail(kBrokenChunks +
                         QStringLiteral("a chunk size line is not a hexadecimal number (\"%1\")")
                             .arg(shown(line)));
                    break;
                }
                chunkLeft_ = value;
                chunk_ = value == 0 ? Chunk::Trailer : Chunk::Data;
                headBytes_ = 0;
                break;
            }
            case Chunk::Data: {
                const qint64 take = std::min<qint64>(end - p, chunkLeft_);
                body.append(p, int(take));
                body_ += take;
                chunkLeft_ -= take;
                p += take;
                if (chunkLeft_ == 0) chunk_ = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd: {
                // Exactly a line end: CR LF, or a bare LF.
                if (*p == '\r' && line_.isEmpty()) {
                    line_ = "\r";
                    ++p;
                    break;
                }
                if (*p == '\n') {
                    line_.clear();
                    ++p;
                    chunk_ = Chunk::Size;
                    break;
                }
                fail(kBrokenChunks + QStringLiteral("chunk data is not followed by a line end"));
                break;
            }
            case Chunk::Trailer: {
                const char* start = p;
                QByteArray line;
                bool overflow = false;
                const bool ended = takeLine(p, end, kMaxHead, line, overflow);
                headBytes_ += p - start;
                if (overflow || headBytes_ > kMaxHead) {
                    fail(kBrokenChunks +
                         QStringLiteral("the trailer is larger than %1 KiB").arg(kMaxHead / 1024));
                    break;
                }
                if (ended && line.isEmpty()) state_ = State::Complete;
                break;
            }
        }
    }
    return state_;
}

void HttpResponse::parseStatus(const QByteArray& line) {
    // "HTTP/1.1 200 OK"; the reason phrase may be empty.
    const bool versionOk = line.startsWith("HTTP/1.") && line.size() >= 12 && line[8] == ' ';
    const QByteArray code = line.mid(9, 3);
    bool ok = versionOk && code.size() == 3 &&
              std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok && line.size() > 12 && line[12] != ' ') ok = false;
    if (!ok) return fail(QStringLiteral("the server's answer is not HTTP/1.x"));
    status_ = code.toInt();
    if (status_ < 100) fail(QStringLiteral("the server's answer is not HTTP/1.x"));
}

void HttpResponse::parseField(const QByteArray& line) {
    const int colon = line.indexOf(':');
    // A folded continuation line (leading blank) is obsolete and refused, as is a line without
    // a name.
    if (colon <= 0 || line[0] == ' ' || line[0] == '\t' || line.left(colon).contains(' '))
        return fail(QStringLiteral("the server's answer holds a malformed header line"));
    fields_.append({line.left(colon), line.mid(colon + 1).trimmed()});
}

void HttpResponse::endOfHead() {
    // An interim answer (100 Continue and the like) is followed by the real one.
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
        status_ = 0;
        fields_.clear();
        headBytes_ = 0;
        return;
    }
    headDone_ = true;
    headBytes_ = 0;
    state_ = State::Body;
    if (status_ == 101 || status_ == 204 || status_ == 304) {
        state_ = State::Complete;
        return;
    }
    QList<QByteArray> codings;
    for (const auto& f : fields_)
        if (f.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            for (const QByteArray& c : f.second.split(','))
                if (!c.trimmed().isEmpty()) codings << c.trimmed().toLower();
    if (!codings.isEmpty()) {
        if (codings != QList<QByteArray>{"chunked"})
            return fail(QStringLiteral("the server sent the file encoded (%1); only unencoded "
                                       "files are taken")
                            .arg(shown(codings.join(", "))));
        framing_ = Framing::Chunked;
        return;
    }
    bool seen = false;
    for (const auto& f : fields_) {
        if (f.first.compare("Content-Length", Qt::CaseInsensitive) != 0) continue;
        const QByteArray v = f.second;
        const bool digits =
            !v.isEmpty() && v.size() <= 18 &&
            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || (seen && v.toLongLong() != length_))
            return fail(QStringLiteral("the server's Content-Length is not one number"));
        length_ = v.toLongLong();
        seen = true;
    }
    if (seen) {
        framing_ = Framing::Length;
        if (length_ == 0) state_ = State::Complete;
        return;
    }
    framing_ = Framing::UntilClose;
}

HttpResponse::State HttpResponse::closed() {
    if (state_ == State::Complete || state_ == State::Failed) return state_;
    if (state_ == State::Head) {
        fail(anyBytes_ ? QStringLiteral("the connection closed before the server's answer head "
                                        "was complete")
                       : QStringLiteral("the server closed the connection without answering"));
    } else if (framing_ == Framing::Length) {
        fail(QStringLiteral("the connection closed after %1 of %2 bytes").arg(body_).arg(length_));
    } else if (framing_ == Framing::Chunked) {
        fail(QStringLiteral("the connection closed before the last chunk, after %1 bytes")
                 .arg(body_));
    } else {
        state_ = State::Complete;
    }
    return state_;
}
