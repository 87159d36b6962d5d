// Reads and erases through the built-in stub's extensions (bit 0x04 of its greeting):
//
//   DB read  {address, length}   -> one reply per piece, each piece the part of one 64 KiB
//                                   block of the flash that the range covers:
//                                   DB E0 address length 00 SHA-256 bytes   (piece with data)
//                                   DB E0 address length 01                 (piece all 0xFF)
//   DC erase {address, length}   -> DC E0 address length once erased (both multiples of 4 KiB)
//
// A refusal repeats the request's address and length after its reason, or is the two bytes op
// and reason alone when the payload could not be read. The whole-chip erase is the plain D3
// request, answered once the flash is done.

#include "flasher/console/byterepr.h"
#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"
#include "flasher/protocol/refusal.h"

#include <openssl/sha.h>

#include <algorithm>

namespace {
constexpr quint16 kRead = 0xDB;
constexpr quint16 kEraseRegion = 0xDC;
constexpr quint8 kCapReadErase = 0x04;
constexpr quint8 kOk = 0xE0;
constexpr qint64 kBlock = 65536;
constexpr qint64 kSector = 4096;
constexpr int kPieceHead = 2 + 9;  // op, reason, address, length, kind
constexpr quint8 kPieceData = 0;
constexpr quint8 kPieceErased = 1;
// A read request covers 1 MiB: a lost piece costs at most the rest of that megabyte again.
constexpr qint64 kReadRequest = 16 * kBlock;
constexpr qint64 kEraseRequest = 16 * kBlock;
// The stub's computing per byte read, in instructions of its code: the erased scan (7) and
// SHA-256 (84); at 2 cycles per instruction on its slowest clock (26 MHz).
constexpr double kReadCpuPerByte = (7.0 + 84.0) * 2.0 / MAIXLoader::kStubSlowestCpuHz;
// Worst-case waits of the stub on the flash (its K210 back end), as for writes.
constexpr double kErase64kBound = 4.0;
constexpr double kErase4kBound = 1.0;

quint32 readLe32(const QByteArray& b, int at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
    return v;
}

QString hex32(quint32 v) {
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

QByteArray sha256(const QByteArray& data) {
    QByteArray digest(32, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// SLIP frames taken off the port as many bytes at a time as have arrived, not byte by byte as
// the short replies of other requests are. The bytes of a frame still arriving when a wait
// ends, and those past a frame, stay here for the next wait.
class FrameCollector {
  public:
    // The next whole frame's payload, unescaped; TimeoutError once `deadline` has passed
    // without one.
    QByteArray next(SerialPort& port, Clock& clock, double deadline) {
        for (;;) {
            const int start = int(rx_.indexOf(char(0xC0)));
            if (start < 0) rx_.clear();
            if (start > 0) rx_.remove(0, start);
            const int stop = start < 0 ? -1 : int(rx_.indexOf(char(0xC0), 1));
            if (stop == 1) {
                rx_.remove(0, 1);  // the END between two frames, or an empty frame
                continue;
            }
            if (stop > 1) {
                const QByteArray framed = rx_.mid(1, stop - 1);
                rx_.remove(0, stop);
                return unescape(framed);
            }
            const double left = deadline - clock.now();
            if (left <= 0) throw TimeoutError();
            const qint64 waiting = port.bytesWaiting();
            rx_ += port.read(std::max<qint64>(1, waiting), std::min(left, 0.1));
        }
    }
    // Forgets what has arrived so far.
    void clear() { rx_.clear(); }

  private:
    static QByteArray unescape(const QByteArray& framed) {
        QByteArray payload;
        payload.reserve(framed.size());
        for (int i = 0; i < framed.size(); ++i) {
            if (framed[i] != char(0xDB)) {
                payload += framed[i];
            } else if (i + 1 < framed.size() && framed[i + 1] == char(0xDC)) {
                payload += char(0xC0);
                ++i;
            } else if (i + 1 < framed.size() && framed[i + 1] == char(0xDD)) {
                payload += char(0xDB);
                ++i;
            } else if (i + 1 == framed.size()) {
                break;  // an escape cut short by the frame's END goes with it
            } else {
                throw GarbledReplyError(QStringLiteral("Invalid SLIP escape (%1%2)")
                                            .arg(byteRepr(0xDB), byteRepr(quint8(framed[i + 1]))));
            }
        }
        if (payload.size() > MAIXLoader::MAX_REPLY_SIZE)
            throw GarbledReplyError(
                QStringLiteral("reply longer than %1 bytes").arg(MAIXLoader::MAX_REPLY_SIZE));
        return payload;
    }

    QByteArray rx_;
};
}  // namespace

bool MAIXLoader::tools_available() const {
    return stub_is_builtin && stub_extensions_version == 2 && (stub_caps & kCapReadErase);
}

double MAIXLoader::chip_erase_typical(quint64 bytes) {
    // W25Q128JV: 40 s typical for 16 MiB; the family's smaller and larger parts scale with size.
    return 40.0 * double(bytes) / double(16 * 1024 * 1024);
}

void MAIXLoader::flash_read(quint32 address, quint32 length,
                            const std::function<void(const QByteArray&)>& sink,
                            const std::function<void(qint64)>& progress) {
    const qint64 end = qint64(address) + length;
    qint64 at = address;  // the next piece expected
    int failures = 0;
    // The refusal that the latest failed attempt got, if it was one (-1: it was not).
    int refused = -1;
    // Pieces are large: they are taken off the line as many bytes at a time as have arrived.
    // None are left once the last piece of the range has come, since the stub sends nothing
    // after it.
    FrameCollector frames;
    auto nextFrame = [&](double deadline) { return frames.next(*_port, job_.clock(), deadline); };
    while (at < end) {
        checkKillExit();
        const qint64 requestEnd = std::min(end, (at / kReadRequest + 1) * kReadRequest);
        const QByteArray names = le32(quint32(at)) + le32(quint32(requestEnd - at));
        const QByteArray request = ispRequest(kRead, names);
        try {
            write(request);
        } catch (const SerialError& e) {
            port_went_away(e);
        }
        bool lost = false;
        while (at < requestEnd && !lost) {
            const qint64 piece = std::min(requestEnd - at, kBlock - at % kBlock);
            // Reading, scanning and hashing at the stub's slowest clocks, then the piece on the
            // line with every byte escaped at worst.
            const double work = 2.0 * 8.0 * double(piece + 4) / kStubSlowestSclkHz + 0.001 +
                                double(piece) * kReadCpuPerByte;
            const double budget =
                flash_reply_budget(work, request.size()) + line_time(2 * (piece + 64));
            const QByteArray want = le32(quint32(at));
            QByteArray reply;
            try {
                const double deadline = job_.clock().now() + budget;
                for (;;) {
                    reply = nextFrame(deadline);
                    note_received(reply);
                    if (reply.size() < 2) throw ShortResponseError(int(reply.size()));
                    if (show_stub_text(reply) || quint8(reply[0]) != kRead) continue;
                    if (reply.size() == 2 && quint8(reply[1]) != kOk) break;
                    // A refusal names the request, a piece names itself.
                    if (reply.mid(2, 4) == want ||
                        (quint8(reply[1]) != kOk && reply.mid(2, 8) == names))
                        break;
                }
            } catch (const CancelError&) {
                throw;
            } catch (const SerialError& e) {
                port_went_away(e);
            } catch (const std::exception&) {
                lost = true;  // silence or a garbled frame: ask again from this piece
                refused = -1;
                continue;
            }
            const quint8 reason = quint8(reply[1]);
            if (reason != kOk) {
                if (reason == FlashModeResponse::ISP_RET_BAD_DATA_CHECKSUM) {
                    // The request arrived damaged: it is sent again, like a lost one.
                    lost = true;
                    refused = reason;
                    continue;
                }
                job_.fail({refusal_text(QStringLiteral("read %1").arg(hex32(quint32(at))), reason)});
            }
            const quint8 kind = reply.size() >= kPieceHead ? quint8(reply[kPieceHead - 1]) : 0xFF;
            QByteArray data;
            if (readLe32(reply, 6) == quint32(piece) && kind == kPieceErased &&
                reply.size() == kPieceHead) {
                data = QByteArray(int(piece), char(0xFF));
            } else if (readLe32(reply, 6) == quint32(piece) && kind == kPieceData &&
                       reply.size() == kPieceHead + 32 + piece) {
                data = reply.mid(kPieceHead + 32);
                if (sha256(data) != reply.mid(kPieceHead, 32)) data.clear();
            }
            if (data.isEmpty()) {
                lost = true;  // damaged on the line: its digest or its shape is wrong
                refused = -1;
                continue;
            }
            sink(data);
            at += piece;
            failures = 0;
            refused = -1;
            if (progress) progress(at - address);
        }
        if (!lost) continue;
        if (++failures > job_.MAX_RETRY_TIMES) {
            // Silence is "no answer"; a stub that kept refusing is named as refusing.
            if (refused >= 0)
                job_.log({refusal_text(QStringLiteral("read %1").arg(hex32(quint32(at))),
                                       quint8(refused)) +
                          QStringLiteral(", %1 times in a row").arg(failures)});
            else
                job_.log({QStringLiteral("No answer to the read at %1").arg(hex32(quint32(at)))});
            job_.fail({QStringLiteral("Error Count Exceeded, Stop Trying")});
        }
        job_.log({"Failed, retry"});
        // The rest of this request's pieces may still be coming: they are let pass first.
        frames.clear();
        discard_stale_reply(line_time(requestEnd - at));
    }
}

void MAIXLoader::flash_erase_region(quint32 address, quint32 length,
                                    const std::function<void(qint64)>& progress) {
    if (address % kSector != 0 || length % kSector != 0)
        job_.raise_exception(InvalidValueError(
            QStringLiteral("The region to erase must start and end on a 4 KiB boundary")));
    const qint64 end = qint64(address) + length;
    for (qint64 at = address; at < end;) {
        const qint64 stop = std::min(end, (at / kEraseRequest + 1) * kEraseRequest);
        double work = 0;
        for (qint64 p = at; p < stop;) {
            const bool whole = p % kBlock == 0 && stop - p >= kBlock;
            work += whole ? kErase64kBound : kErase4kBound;
            p += whole ? kBlock : kSector;
        }
        const QByteArray names = le32(quint32(at)) + le32(quint32(stop - at));
        // A megabyte of a slow flash may take longer than a silent board is waited for.
        job_.allow_silence(work);
        const QByteArray reply = extensionExchange(
            ispRequest(kEraseRegion, names), kEraseRegion, names, work,
            QStringLiteral("the erase of %1 bytes at %2").arg(stop - at).arg(hex32(quint32(at))));
        if (quint8(reply[1]) != kOk)
            job_.fail({refusal_text(
                QStringLiteral("erase %1 bytes at %2").arg(stop - at).arg(hex32(quint32(at))),
                quint8(reply[1]))});
        at = stop;
        if (progress) progress(at - address);
    }
}

void MAIXLoader::flash_erase_chip(const std::function<void(double)>& tick) {
    Clock& clock = job_.clock();
    checkKillExit();
    // Sent as stored bytes, past write(): the change to the flash is noted here.
    job_.note_flash_change(0, true);
    // The stub says nothing until the flash is done.
    job_.allow_silence(flash_reply_budget(kChipEraseBound, 16));
    try {
        _port->write(flashEraseRequest());
    } catch (const SerialError& e) {
        port_went_away(e);
    }
    const double start = clock.now();
    // The stub answers when the flash is done, or with E4 once its own bound has passed.
    const double budget = flash_reply_budget(kChipEraseBound, 16);
    // The wait is cut into half-second slices for the progress line; a reply that is still
    // arriving when a slice ends is completed in the next one.
    FrameCollector frames;
    for (;;) {
        checkKillExit();
        const double spent = clock.now() - start;
        if (spent >= budget)
            job_.fail(
                {QStringLiteral("No answer to the chip erase after %1 s").arg(qint64(spent))});
        QByteArray reply;
        try {
            reply = frames.next(*_port, clock, clock.now() + std::min(0.5, budget - spent));
            if (reply.size() < 2) throw ShortResponseError(int(reply.size()));
            if (show_stub_text(reply) || quint8(reply[0]) != FlashModeResponse::ISP_FLASH_ERASE)
                continue;  // text, or a late reply to an earlier request
        } catch (const CancelError&) {
            throw;
        } catch (const SerialError& e) {
            port_went_away(e);
        } catch (const TimeoutError&) {
            if (tick) tick(clock.now() - start);
            continue;
        }
        if (quint8(reply[1]) != kOk)
            job_.fail({refusal_text(QStringLiteral("erase the chip"), quint8(reply[1]))});
        return;
    }
}
