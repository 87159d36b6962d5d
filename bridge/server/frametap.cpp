#include "frametap.h"

#include "bridge/server/largebuffers.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QWebSocket>

#include <algorithm>
#include <cstring>

namespace {

// The longest frame header: two bytes, a 64-bit length and the mask.
constexpr int kMaxHead = 14;

bool isReservedOpcode(int op) {
    return (op >= 3 && op <= 7) || op >= 0xB;
}

}  // namespace

bool Utf8Check::feed(const char* data, qint64 size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const auto* end = p + size;
    while (ok_ && p < end) {
        if (need_ == 0) {
            // Runs of ASCII, eight bytes at a time.
            while (end - p >= 8) {
                quint64 word;
                std::memcpy(&word, p, 8);
                if (word & 0x8080808080808080ULL) break;
                p += 8;
            }
            if (p == end) break;
            const unsigned char c = *p++;
            if (c < 0x80) continue;
            low_ = 0x80;
            high_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                need_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                need_ = 2;
                if (c == 0xE0) low_ = 0xA0;   // overlong
                if (c == 0xED) high_ = 0x9F;  // surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                need_ = 3;
                if (c == 0xF0) low_ = 0x90;   // overlong
                if (c == 0xF4) high_ = 0x8F;  // past U+10FFFF
            } else {
                ok_ = false;
            }
        } else {
            const unsigned char c = *p++;
            if (c < low_ || c > high_) {
                ok_ = false;
                break;
            }
            low_ = 0x80;
            high_ = 0xBF;
            --need_;
        }
    }
    return ok_;
}

FrameTap::FrameTap(QWebSocket* socket, QAbstractSocket* transport, qint64 above, Hooks hooks,
                   QObject* parent)
    : QObject(parent),
      socket_(socket),
      transport_(transport),
      above_(above),
      normalBuffer_(transport->readBufferSize()),
      hooks_(std::move(hooks)) {
    largebuffers::returnToSystem();
}

bool FrameTap::alive() const {
    return transport_ && transport_->state() == QAbstractSocket::ConnectedState &&
           transport_->isReadable();
}

qint64 FrameTap::holding() const {
    if (diverting_ && !waiting_) return length_;
    return stash_.size() + tail_;
}

FrameTap::Head FrameTap::judge(const QByteArray& head, bool fragmented, qint64* length,
                               int* size) const {
    if (head.size() < 2) return Head::Incomplete;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    const bool fin = b0 & 0x80;
    const int op = b0 & 0x0F;
    const int len7 = b1 & 0x7F;
    // What Qt refuses on the first two bytes: the tap leaves it and everything after to Qt.
    if ((b0 & 0x70) || isReservedOpcode(op)) return Head::Stop;
    if (op >= 8 && (len7 > 125 || !fin)) return Head::Stop;
    const int ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    *size = 2 + ext + ((b1 & 0x80) ? 4 : 0);
    if (head.size() < *size) return Head::Incomplete;
    quint64 n = quint64(len7);
    if (ext > 0) {
        n = 0;
        for (int i = 0; i < ext; ++i) n = (n << 8) | static_cast<unsigned char>(head[2 + i]);
        if (ext == 2 && n < 126) return Head::Stop;
        if (ext == 8 && (n <= 0xFFFF || (n >> 63))) return Head::Stop;
    }
    *length = qint64(n);
    if (op == 8) return Head::Stop;  // a close: Qt ends the connection
    if (op >= 8) return Head::ToQt;  // ping, pong
    const quint64 frameCap = socket_->maxAllowedIncomingFrameSize();
    const quint64 messageCap = socket_->maxAllowedIncomingMessageSize();
    if (n > frameCap || n > messageCap) return Head::Stop;  // Qt closes it with "too much data"
    if (op == 0) return fragmented ? Head::ToQt : Head::Stop;
    // Text or binary: the start of a message.
    if (fragmented) return Head::Stop;
    if (fin && qint64(n) > above_) return Head::Divert;
    return Head::ToQt;
}

bool FrameTap::mayBeLarge(const QByteArray& head, const Mirror& m) const {
    if (head.isEmpty() || m.fragmented) return false;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const int op = b0 & 0x0F;
    if (!(b0 & 0x80) || (op != 1 && op != 2) || (b0 & 0x70)) return false;
    // A 7- or 16-bit length is never large.
    return head.size() < 2 || (static_cast<unsigned char>(head[1]) & 0x7F) == 127;
}

bool FrameTap::follow(Mirror& m, const QByteArray& bytes) const {
    qint64 i = 0;
    const qint64 n = bytes.size();
    while (i < n) {
        if (m.left > 0) {
            const qint64 skip = std::min(m.left, n - i);
            m.left -= skip;
            i += skip;
            continue;
        }
        const QByteArray head = m.head + bytes.mid(i, kMaxHead - m.head.size());
        qint64 length = 0;
        int size = 0;
        const Head verdict = judge(head, m.fragmented, &length, &size);
        if (verdict == Head::Incomplete) {
            if (m.head.isEmpty() && mayBeLarge(head, m)) return false;
            m.head = head;
            return true;
        }
        if (verdict == Head::Divert || verdict == Head::Stop) return false;
        i += size - m.head.size();
        m.head.clear();
        m.left = length;
        const int op = static_cast<unsigned char>(head[0]) & 0x0F;
        if (op < 8) m.fragmented = !(static_cast<unsigned char>(head[0]) & 0x80);
    }
    return true;
}

void FrameTap::look() {
    if (inLook_ || feeding_ || !alive()) return;
    if (off_ && !diverting_ && stash_.isEmpty()) return;
    const qint64 avail = transport_->bytesAvailable();
    const qint64 arrived = avail - qtLeft_ - tail_;
    if (arrived <= 0) return;
    inLook_ = true;
    bool taken = false;
    if (!diverting_ && stash_.isEmpty() && tail_ == 0 && !off_) {
        // Most looks: nothing to take, and the new bytes stay where they are for Qt.
        Mirror m = mirror_;
        bool clean;
        if (m.head.isEmpty() && m.left >= arrived) {
            m.left -= arrived;
            clean = true;
        } else {
            clean = follow(m, transport_->peek(avail).mid(qtLeft_));
        }
        if (clean) {
            mirror_ = m;
            letQtRead();
            if (alive()) qtLeft_ = transport_->bytesAvailable();
            taken = true;
        }
    }
    if (!taken) take();
    inLook_ = false;
}

void FrameTap::resume() {
    if (!waiting_) return;
    if (inLook_) {
        QMetaObject::invokeMethod(this, &FrameTap::resume, Qt::QueuedConnection);
        return;
    }
    waiting_ = false;
    diverting_ = false;
    if (!alive()) return;
    transport_->setReadBufferSize(normalBuffer_);
    inLook_ = true;
    take();
    inLook_ = false;
}

void FrameTap::stop() {
    discard_ = true;
    if (waiting_) {
        // Read past the waiting frame, dropping it.
        waiting_ = false;
        diverting_ = false;
        if (alive()) transport_->setReadBufferSize(normalBuffer_);
        if (!inLook_ && alive()) {
            inLook_ = true;
            take();
            inLook_ = false;
        }
        return;
    }
    if (diverting_) return;  // off once the frame being taken has been read past
    off_ = true;
    if (!stash_.isEmpty() && !inLook_ && alive()) {
        // An incomplete header held back belongs to Qt after all, behind what is in the buffer.
        const QByteArray rest = transport_->read(transport_->bytesAvailable()) + stash_;
        stash_.clear();
        tail_ = 0;
        putBack(rest);
        letQtRead();
    }
    if (hooks_.changed) hooks_.changed();
}

void FrameTap::putBack(const QByteArray& bytes) {
    // ungetChar puts a byte in front of the buffer: the last one first.
    for (int i = bytes.size() - 1; i >= 0; --i) transport_->ungetChar(bytes[i]);
}

void FrameTap::letQtRead() {
    if (!alive()) return;
    if (transport_->bytesAvailable() > 0) {
        feeding_ = true;
        emit transport_->readyRead();
        feeding_ = false;
    }
    // Qt's reader is a queued slot of the WebSocket: it runs now, so that what it was given is
    // read before what follows it.
    QCoreApplication::sendPostedEvents(socket_, QEvent::MetaCall);
}

void FrameTap::take() {
    const qint64 avail = transport_->bytesAvailable();
    const QByteArray all = transport_->read(avail);
    // Qt's unfinished frame stays in front, as it was.
    QByteArray toQt = all.left(qtLeft_);
    const QByteArray input = stash_ + all.mid(qtLeft_);
    stash_.clear();
    tail_ = 0;
    qtLeft_ = 0;
    qint64 i = 0;
    const qint64 n = input.size();
    while (i < n) {
        if (waiting_) {
            stash_ += input.mid(i);
            break;
        }
        if (diverting_) {
            const qint64 part = std::min(length_ - have_, n - i);
            divertBytes(input.constData() + i, part);
            i += part;
            if (have_ == length_) {
                // What came before the message is read by Qt first.
                putBack(toQt);
                toQt.clear();
                letQtRead();
                if (!alive()) return;
                finishMessage();
                if (!alive()) return;
            }
            continue;
        }
        if (off_) {
            toQt += input.mid(i);
            break;
        }
        if (mirror_.left > 0) {
            const qint64 part = std::min(mirror_.left, n - i);
            toQt += input.mid(i, part);
            mirror_.left -= part;
            i += part;
            continue;
        }
        const QByteArray head = mirror_.head + input.mid(i, kMaxHead - mirror_.head.size());
        qint64 length = 0;
        int size = 0;
        const Head verdict = judge(head, mirror_.fragmented, &length, &size);
        if (verdict == Head::Incomplete) {
            if (mirror_.head.isEmpty() && mayBeLarge(head, mirror_)) {
                stash_ = input.mid(i);
            } else {
                toQt += input.mid(i);
                mirror_.head = head;
            }
            break;
        }
        if (verdict == Head::Divert) {
            bool now = discard_ || hooks_.mayReceive(length);
            if (discard_) now = true;  // the handling ended meanwhile: read past it
            if (!now) {
                waiting_ = true;
                diverting_ = true;
                length_ = length;
                stash_ = input.mid(i);
                break;
            }
            const auto b0 = static_cast<unsigned char>(head[0]);
            const auto b1 = static_cast<unsigned char>(head[1]);
            text_ = (b0 & 0x0F) == 1;
            masked_ = b1 & 0x80;
            if (masked_) std::memcpy(mask_, head.constData() + size - 4, 4);
            length_ = length;
            have_ = 0;
            utf8_ = Utf8Check();
            payload_ = QByteArray();
            if (!discard_) payload_.reserve(int(length));
            diverting_ = true;
            i += size;
            if (hooks_.changed) hooks_.changed();
            continue;
        }
        // A frame for Qt: its header now, its payload as it comes.
        i += size - mirror_.head.size();
        toQt += head.mid(mirror_.head.size(), size - mirror_.head.size());
        mirror_.head.clear();
        mirror_.left = length;
        const int op = static_cast<unsigned char>(head[0]) & 0x0F;
        if (op < 8) mirror_.fragmented = !(static_cast<unsigned char>(head[0]) & 0x80);
        if (verdict == Head::Stop) off_ = true;
    }
    putBack(toQt);
    letQtRead();
    if (!alive()) return;
    if (waiting_ && !stash_.isEmpty() && transport_->bytesAvailable() == 0) {
        // The client is held back: one byte of its frame stays in the buffer, which is full at
        // that, so the socket reads nothing more. Qt has read everything before it already and
        // is not called again until more arrives.
        transport_->setReadBufferSize(1);
        transport_->ungetChar(stash_.back());
        stash_.chop(1);
        tail_ = 1;
    }
    qtLeft_ = transport_->bytesAvailable() - tail_;
    if (hooks_.changed) hooks_.changed();
}

void FrameTap::divertBytes(const char* data, qint64 size) {
    const qint64 at = have_;
    have_ += size;
    if (discard_) return;
    payload_.append(data, int(size));
    char* p = payload_.data() + at;
    if (masked_) {
        // The mask, turned to where this piece starts, eight bytes at a time.
        unsigned char turned[8];
        for (int k = 0; k < 8; ++k) turned[k] = mask_[(at + k) % 4];
        quint64 word;
        std::memcpy(&word, turned, 8);
        qint64 k = 0;
        for (; k + 8 <= size; k += 8) {
            quint64 v;
            std::memcpy(&v, p + k, 8);
            v ^= word;
            std::memcpy(p + k, &v, 8);
        }
        for (; k < size; ++k) p[k] = char(p[k] ^ turned[k % 8]);
    }
    if (text_) utf8_.feed(p, size);
}

void FrameTap::finishMessage() {
    diverting_ = false;
    QByteArray message = std::move(payload_);
    payload_ = QByteArray();
    if (discard_) {
        off_ = true;
        if (hooks_.changed) hooks_.changed();
        return;
    }
    if (text_ && !utf8_.complete()) {
        // As Qt closes a text message that is not UTF-8.
        off_ = true;
        if (hooks_.changed) hooks_.changed();
        socket_->close(QWebSocketProtocol::CloseCodeWrongDatatype,
                       QStringLiteral("Invalid UTF-8 code encountered."));
        return;
    }
    // Qt's decoder drops a byte order mark at the start.
    if (text_ && message.startsWith("\xEF\xBB\xBF")) message.remove(0, 3);
    hooks_.message(std::move(message));
}
