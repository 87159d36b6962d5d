// The K210 model's flash: timing of the stub's write procedure on a NOR chip, and the
// extensions our own stub serves.

#include "sim/k210/k210bytes.h"
#include "sim/k210/k210chip.h"

#include <QCryptographicHash>

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace {
using namespace k210bytes;
constexpr quint8 READ_BACK_WRONG = 0x00;
constexpr qint64 kBlock = 65536;
constexpr qint64 kSector = 4096;
constexpr qint64 kPage = 256;
constexpr qint64 kMaxStreamPiece = kBlock + 256;
constexpr int kMaxDigests = 64;

QByteArray le32(quint32 v) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char(v >> (8 * i));
    return out;
}

}  // namespace

K210Chip::FlashTiming K210Chip::FlashTiming::typical() {
    FlashTiming t;
    t.pageProgram = 0.0007;
    t.erase4k = 0.045;
    t.erase64k = 0.150;
    t.eraseChip = 40;
    // PLL0 780 MHz / 8 = 97.5 MHz SSI clock, / 4.
    t.sclkHz = 24.375e6;
    // Instructions of the stub's code, built as for the chip and counted in QEMU
    // (bench/flasher_fast/icount): inflating 120 per output byte (the worst block of picolibc
    // code), SHA-256 84 per byte, SLIP decoding 42 and CRC-32 19 per request byte, the erased
    // page scan and the read-back compare 7 each per written byte; at 2 cycles each on
    // 390 MHz.
    constexpr double cyclesPerSecond = 390e6 / 2;
    t.inflateBytesPerSecond = cyclesPerSecond / 120;
    t.hashBytesPerSecond = cyclesPerSecond / 84;
    t.receiveBytesPerSecond = cyclesPerSecond / (42 + 19);
    t.compareBytesPerSecond = cyclesPerSecond / (7 + 7);
    return t;
}

K210Chip::FlashTiming K210Chip::FlashTiming::maximum() {
    FlashTiming t = typical();
    t.pageProgram = 0.003;
    t.erase4k = 0.400;
    t.erase64k = 2.0;
    t.eraseChip = 200;
    return t;
}

struct K210Chip::Session {
    Session() { inflateInit2(&z, -15); }
    ~Session() { inflateEnd(&z); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    z_stream z{};
    bool open = false;
    bool failed = false;
    bool finished = false;
    quint8 reason = 0;
    quint32 failedAt = 0;
    quint32 address = 0;
    quint32 size = 0;
    quint32 flags = 0;
    quint32 next = 0;
    quint32 written = 0;
    quint32 lastAt = 0;  // flash address of the last packet taken
    QCryptographicHash hash{QCryptographicHash::Sha256};

    void fail(quint8 why, quint32 at) {
        failed = true;
        reason = why;
        failedAt = at;
    }
    // The failure of an earlier block, reported in the reply that names `names`.
    QByteArray failure(int op, const QByteArray& names) const {
        return head(op, reason) + names + le32(failedAt);
    }
};

K210Chip::~K210Chip() = default;

double K210Chip::readTime(qint64 bytes, qint64 perCommand) const {
    const double sclk = config_.flash.sclkHz;
    if (sclk <= 0 || bytes <= 0) return 0;
    // Read commands of four bytes each.
    const qint64 commands = (bytes + perCommand - 1) / perCommand;
    return double(bytes + 4 * commands) * 8 / sclk;
}

void K210Chip::noteWritten(quint32 address, qint64 length) {
    if (length <= 0) return;
    if (writtenEnd_ == writtenBegin_) {
        writtenBegin_ = address;
        writtenEnd_ = address + quint32(length);
    } else {
        writtenBegin_ = std::min(writtenBegin_, address);
        writtenEnd_ = std::max(writtenEnd_, address + quint32(length));
    }
}

void K210Chip::storeInFlash(quint32 address, const QByteArray& data, bool* weak) {
    QByteArray& flash = flashBytes();
    const qint64 end = qint64(address) + data.size();
    flash.replace(int(address), data.size(), data);
    noteWritten(address, data.size());
    *weak = config_.weakPageAt && *config_.weakPageAt >= address && *config_.weakPageAt < end;
    if (*weak) flash[int(*config_.weakPageAt)] = char(flash[int(*config_.weakPageAt)] ^ 0x01);
    if (config_.corruptPageAt && *config_.corruptPageAt >= address && *config_.corruptPageAt < end)
        flash[int(*config_.corruptPageAt)] = char(flash[int(*config_.corruptPageAt)] ^ 0x01);
}

double K210Chip::writeWholeBlock(quint32 address, const QByteArray& data, double inflateTime,
                                 bool hashing, bool* weak) {
    storeInFlash(address, data, weak);
    const QByteArray& flash = flashBytes();
    const FlashTiming& t = config_.flash;
    const double pageTransfer = t.sclkHz > 0 ? double(4 + kPage) * 8 / t.sclkHz : 0;
    const double hashPage = hashing && t.hashBytesPerSecond > 0 ? kPage / t.hashBytesPerSecond : 0;
    const double checkPage = readTime(kPage) +
                             (t.compareBytesPerSecond > 0 ? kPage / t.compareBytesPerSecond : 0) +
                             hashPage;
    // The stub starts the block's erase and inflates while it runs; then it programs page by
    // page, reading back, comparing and hashing each page while the next one programs.
    double seconds = std::max(inflateTime, t.erase64k);
    double pending = 0;  // checking of the last programmed page, not yet overlapped
    for (qint64 page = address; page < qint64(address) + data.size(); page += kPage) {
        const char* p = flash.constData() + page;
        if (std::any_of(p, p + kPage, [](char c) { return quint8(c) != 0xFF; })) {
            seconds += pageTransfer + std::max(t.pageProgram, pending);
            pending = checkPage;
        } else {
            // Left erased: nothing to program, only the digest takes the page.
            seconds += pending;
            pending = hashPage;
        }
    }
    seconds += pending;
    flashWork_ += seconds;
    return seconds;
}

double K210Chip::writeFlash(quint32 address, const QByteArray& data, bool* weak) {
    storeInFlash(address, data, weak);
    const QByteArray& flash = flashBytes();
    const qint64 end = qint64(address) + data.size();
    const FlashTiming& t = config_.flash;
    const double pageTransfer = t.sclkHz > 0 ? double(4 + kPage) * 8 / t.sclkHz : 0;
    // Pages left all 0xFF are not programmed: erased flash already reads so.
    auto program = [&](qint64 from, qint64 to) {
        double seconds = 0;
        for (qint64 page = from; page < to; page += kPage) {
            const char* p = flash.constData() + page;
            if (std::any_of(p, p + kPage, [](char c) { return quint8(c) != 0xFF; }))
                seconds += t.pageProgram + pageTransfer;
        }
        return seconds;
    };
    double seconds = 0;
    for (qint64 pos = address; pos < end;) {
        if (pos % kBlock == 0 && end - pos >= kBlock) {
            seconds += t.erase64k + program(pos, pos + kBlock);
            pos += kBlock;
            continue;
        }
        const qint64 sector = pos - pos % kSector;
        const qint64 pieceEnd = std::min(end, sector + kSector);
        // A sector covered in part is read first, to keep its other bytes.
        if (pos != sector || pieceEnd != sector + kSector) seconds += readTime(kSector);
        seconds += t.erase4k + program(sector, sector + kSector);
        pos = pieceEnd;
    }
    seconds += readTime(data.size());  // the stub reads everything back
    if (t.compareBytesPerSecond > 0) seconds += double(data.size()) / t.compareBytesPerSecond;
    flashWork_ += seconds;
    return seconds;
}

QByteArray K210Chip::handleExtension(Request& r, const QByteArray& body, double* work,
                                     double* after) {
    const int op = r.op;
    if (!r.crcOk) return head(op, BAD_CHECKSUM);
    const FlashTiming& t = config_.flash;
    switch (op) {
        case 0xD8: {
            // Every reply names what it answers (our stub's extensions, version 2); a request
            // whose payload cannot be read gets the bare two bytes.
            if (body.size() != 12) return head(op, BAD_LEN);
            const QByteArray names = body.left(8);
            session_.reset();
            if (flashType_ < 0) return head(op, BAD_INIT) + names;
            const quint32 size = word(body, 4);
            if (r.address > kFlashSize || size > kFlashSize - r.address)
                return head(op, BAD_LEN) + names;
            session_ = std::make_shared<Session>();
            session_->open = true;
            session_->address = r.address;
            session_->size = size;
            session_->flags = word(body, 8);
            return head(op, OK) + names;
        }
        case 0xD9: {
            if (body.size() < 16) return head(op, BAD_LEN);
            const QByteArray names = body.left(8);
            const quint32 sequence = word(body, 0);
            const quint32 blockAt = word(body, 4);
            const quint32 outLength = word(body, 8);
            const quint32 inLength = word(body, 12);
            if (inLength > kMaxStreamPiece || qint64(body.size()) - 16 != inLength ||
                outLength > kBlock)
                return head(op, BAD_LEN) + names;
            if (!session_ || !session_->open) return head(op, BAD_INIT) + names;
            Session& s = *session_;
            if (s.failed) return s.failure(op, names);
            // A packet sent again because its answer got lost: it was taken already.
            if (s.next > 0 && sequence == s.next - 1 && blockAt == s.lastAt)
                return head(op, OK) + names;
            if (sequence != s.next || blockAt != s.address + s.written)
                return head(op, INVALID_COMMAND) + names;
            if (outLength > s.size - s.written) return head(op, BAD_LEN) + names;
            ++s.next;
            s.lastAt = blockAt;
            // Acknowledged now; what follows is the work done while the next packet arrives.
            const quint32 at = s.address + s.written;
            QByteArray stream = body.mid(16);
            QByteArray out(int(outLength) + 1, '\0');
            s.z.next_in = reinterpret_cast<Bytef*>(stream.data());
            s.z.avail_in = uInt(stream.size());
            s.z.next_out = reinterpret_cast<Bytef*>(out.data());
            s.z.avail_out = uInt(out.size());
            const int rc = s.finished ? Z_DATA_ERROR : inflate(&s.z, Z_SYNC_FLUSH);
            const qint64 produced = out.size() - qint64(s.z.avail_out);
            if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || produced != outLength ||
                s.z.avail_in != 0) {
                s.fail(BAD_LEN, at);
                return head(op, OK) + names;
            }
            s.finished = rc == Z_STREAM_END;
            bool weak = false;
            const double inflateTime =
                t.inflateBytesPerSecond > 0 ? double(outLength) / t.inflateBytesPerSecond : 0;
            const double receive =
                t.receiveBytesPerSecond > 0 ? double(body.size()) / t.receiveBytesPerSecond : 0;
            const bool wholeBlock = at % kBlock == 0 && outLength == kBlock;
            flashWork_ += receive;
            if (wholeBlock) {
                *after = receive + writeWholeBlock(at, out.left(int(outLength)), inflateTime,
                                                   s.flags & 1, &weak);
            } else {
                flashWork_ += inflateTime;
                *after = receive + inflateTime + writeFlash(at, out.left(int(outLength)), &weak);
            }
            if (weak) {
                s.fail(READ_BACK_WRONG, at);
                return head(op, OK) + names;
            }
            if (s.flags & 1) {
                s.hash.addData(flashBytes().mid(int(at), int(outLength)));
                if (!wholeBlock && t.hashBytesPerSecond > 0) {
                    *after += double(outLength) / t.hashBytesPerSecond;
                    flashWork_ += double(outLength) / t.hashBytesPerSecond;
                }
            }
            s.written += outLength;
            return head(op, OK) + names;
        }
        case 0xDA: {
            if (body.size() != 8) return head(op, BAD_LEN);
            const QByteArray names = body.left(8);
            if (!session_ || !session_->open) return head(op, BAD_INIT) + names;
            Session& s = *session_;
            if (r.address != s.address || r.length != s.size)
                return head(op, INVALID_COMMAND) + names;
            s.open = false;
            if (!s.failed && (s.written != s.size || !s.finished))
                s.fail(BAD_LEN, s.address + s.written);
            if (s.failed) return s.failure(op, names);
            if (!(s.flags & 1)) return head(op, OK) + names;
            return head(op, OK) + names + s.hash.result();
        }
        default: {  // 0xDE
            if (body.size() != 12) return head(op, BAD_LEN);
            const QByteArray names = body.left(8);
            if (flashType_ < 0) return head(op, BAD_INIT) + names;
            const quint32 length = r.length;
            const quint32 block = word(body, 8);
            if (block == 0 || r.address > kFlashSize || length > kFlashSize - r.address ||
                (qint64(length) + block - 1) / block > kMaxDigests)
                return head(op, BAD_LEN) + names;
            QByteArray answer = head(op, OK) + names;
            for (quint32 done = 0; done < length; done += block) {
                const int n = int(std::min(block, length - done));
                answer += QCryptographicHash::hash(flashBytes().mid(int(r.address + done), n),
                                                   QCryptographicHash::Sha256);
            }
            *work = readTime(length) +
                    (t.hashBytesPerSecond > 0 ? double(length) / t.hashBytesPerSecond : 0);
            flashWork_ += *work;
            return answer;
        }
    }
}

bool K210Chip::knownErased(qint64 address) const {
    const qint64 b = address / kBlock;
    return ahead_.valid && b < qint64(ahead_.erased.size()) && ahead_.erased[size_t(b)];
}

void K210Chip::lookAhead(double seconds) {
    // Slices of 64 bytes: a read command of its own, each byte taken out of the controller's
    // FIFO and scanned (7 instructions each, as the read-back compare's two loops). A block is
    // left at its first slice with data, and marked once all of its slices were erased.
    const FlashTiming& t = config_.flash;
    constexpr qint64 kSlice = 64;
    const double slice = readTime(kSlice, kSlice) +
                         (t.compareBytesPerSecond > 0 ? kSlice / t.compareBytesPerSecond : 0);
    // Looking ahead must not cost the read line time: a slice that outlasts the transmit FIFO
    // (8 characters) would leave the line idle, and the stub stops at its first such slice.
    const qint32 rate = chipRate_ > 0 ? chipRate_ : 115200;
    if (slice >= 8 * 10.0 / rate) return;
    const QByteArray& flash = flashBytes();
    const qint64 blocks = flash.size() / kBlock;
    double left = seconds;
    while (ahead_.next < blocks) {
        const size_t b = size_t(ahead_.next);
        if (ahead_.offset == 0 && ahead_.erased[b]) {
            ++ahead_.next;
            continue;
        }
        const char* bytes = flash.constData() + ahead_.next * kBlock;
        qint64 firstData = ahead_.offset;
        while (firstData < kBlock && quint8(bytes[firstData]) == 0xFF) ++firstData;
        const qint64 need =
            (firstData < kBlock ? (firstData / kSlice + 1) * kSlice : kBlock) - ahead_.offset;
        const double cost = slice * double(need / kSlice);
        if (cost > left) {
            const qint64 done = slice > 0 ? qint64(left / slice) : need;
            ahead_.offset += done * kSlice;
            flashWork_ += slice * double(done);
            return;
        }
        left -= cost;
        flashWork_ += cost;
        if (firstData >= kBlock) ahead_.erased[b] = true;
        ++ahead_.next;
        ahead_.offset = 0;
    }
}

double K210Chip::frameLineTime(const QByteArray& payload) const {
    const qint32 rate = chipRate_ > 0 ? chipRate_ : 115200;
    qint64 bytes = 2 + payload.size();
    for (char c : payload)
        if (quint8(c) == 0xC0 || quint8(c) == 0xDB) ++bytes;
    return double(bytes) * 10 / rate;
}

QByteArray K210Chip::handleReadErase(Request& r, const QByteArray& body, double* work) {
    const int op = r.op;
    if (!r.crcOk) return head(op, BAD_CHECKSUM);
    if (body.size() != 8) return head(op, BAD_LEN);
    const QByteArray names = body.left(8);
    if (flashType_ < 0) return head(op, BAD_INIT) + names;
    const quint32 address = r.address;
    const quint32 length = r.length;
    if (address > kFlashSize || length > kFlashSize - address) return head(op, BAD_LEN) + names;
    const FlashTiming& t = config_.flash;
    if (op == 0xDC) {
        if (address % kSector != 0 || length % kSector != 0) return head(op, BAD_LEN) + names;
        double seconds = 0;
        for (qint64 at = address; at < qint64(address) + length;) {
            const bool whole = at % kBlock == 0 && qint64(address) + length - at >= kBlock;
            seconds += whole ? t.erase64k : t.erase4k;
            at += whole ? kBlock : kSector;
        }
        flashBytes().replace(int(address), int(length), QByteArray(int(length), char(0xFF)));
        *work = seconds;
        flashWork_ += seconds;
        return head(op, OK) + names;
    }
    if (length == 0) return head(op, BAD_LEN) + names;
    // The stub reads a piece, scans it for erased bytes (7 instructions a byte, half of the
    // scan-and-compare figure) and hashes it when it holds data; a piece of a block it found
    // erased earlier is ready at once. The first piece is made ready in one go; each next one
    // while the piece before it is on the line, in slices between the line's bytes (a read
    // command of 64 bytes each), and what that line time did not cover in one go once it has
    // been sent. Line time left over is spent looking past the range for erased blocks.
    const qint64 end = qint64(address) + length;
    const qint64 past = (end + kBlock - 1) / kBlock;
    if (ahead_.erased.empty()) ahead_.erased.assign(size_t(kFlashSize / kBlock), false);
    if (!ahead_.valid) std::fill(ahead_.erased.begin(), ahead_.erased.end(), false);
    if (!ahead_.valid || ahead_.next < past) {
        ahead_.next = past;
        ahead_.offset = 0;
    }
    ahead_.valid = true;
    const double scanRate = t.compareBytesPerSecond > 0 ? 2 * t.compareBytesPerSecond : 0;
    auto pieceWork = [&](qint64 piece, bool erased, qint64 perCommand) {
        double seconds =
            readTime(piece, perCommand) + (scanRate > 0 ? double(piece) / scanRate : 0);
        if (!erased && t.hashBytesPerSecond > 0) seconds += double(piece) / t.hashBytesPerSecond;
        return seconds;
    };
    double start = 0;          // when the stub starts sending the piece
    double lineFree = 0;       // when the piece before it has left
    double previousLine = -1;  // the line time of the piece before it; -1 for the first
    QByteArray answer;
    for (qint64 at = address; at < end;) {
        const qint64 piece = std::min(end - at, kBlock - at % kBlock);
        const QByteArray data = flashBytes().mid(int(at), int(piece));
        const bool erased =
            std::all_of(data.begin(), data.end(), [](char c) { return quint8(c) == 0xFF; });
        const bool known = knownErased(at);
        answer = head(op, OK) + le32(quint32(at)) + le32(quint32(piece));
        if (erased) {
            answer += char(1);
        } else {
            answer += char(0);
            answer += QCryptographicHash::hash(data, QCryptographicHash::Sha256);
            answer += data;
        }
        const double whole = known ? 0 : pieceWork(piece, erased, kPage);
        double seconds = whole;
        if (previousLine >= 0) {
            const double sliced = known ? 0 : pieceWork(piece, erased, 64);
            if (sliced <= previousLine) {
                seconds = sliced;
                lookAhead(previousLine - sliced);
            } else {
                seconds = previousLine + (1 - previousLine / sliced) * whole;
            }
        }
        flashWork_ += seconds;
        start = std::max(start + seconds, lineFree);
        at += piece;
        if (at < end) {
            sendFrame(answer, start);
            previousLine = frameLineTime(answer);
            lineFree = start + previousLine;
        } else {
            lookAhead(frameLineTime(answer));
        }
    }
    *work = start;
    return answer;
}
