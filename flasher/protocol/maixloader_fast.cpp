// The built-in stub's extensions: compressed, pipelined, verified writes that skip the blocks
// the flash already holds. Every reply names what it answers, so that a late reply, or one to
// a request sent twice, is never taken for the answer to another request:
//
//   D8 begin {address, size, flags}               -> D8 E0 address size
//   D9 data  {sequence, address, out_length, in_length, raw deflate bytes}
//                                                 -> D9 E0 sequence address, as soon as the
//                                                    packet is received and checked
//   DA end   {address, size}                      -> DA E0 address size + SHA-256 of the range
//                                                    as read back
//   DE hash  {address, length, block}             -> DE E0 address length + one SHA-256 per
//                                                    block
// A block that fails after its acknowledgement is reported at the next D9 or DA reply: the
// failure's reason, the reply's own names, then the failed block's address (4 bytes). A
// request whose payload the stub could not read (bad checksum or length) gets the two bytes
// op, reason alone.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"
#include "flasher/protocol/refusal.h"

#include <QVector>

#include <openssl/sha.h>
#include <zlib.h>

#include <cmath>

namespace {
constexpr quint16 kBegin = 0xD8;
constexpr quint16 kData = 0xD9;
constexpr quint16 kEnd = 0xDA;
constexpr quint16 kHash = 0xDE;
constexpr quint8 kExtensionsVersion = 2;
constexpr quint8 kCapDeflate = 0x01;
constexpr quint8 kCapHash = 0x02;
constexpr quint32 kHashReadBack = 0x01;
constexpr quint8 kOk = 0xE0;
constexpr qint64 kBlock = 65536;
constexpr qint64 kMaxStreamPiece = kBlock + 256;  // what the stub's receive buffer takes
// Digests per request: 1 MiB, which the stub reads and hashes in under a second on its usual
// clocks and in at most about 17 s on its slowest (see digestTime).
constexpr int kHashesPerRequest = 16;
// The stub's own computing, in instructions of its code counted in QEMU per byte: SLIP
// decoding and CRC-32 of the request (61), inflating (120), SHA-256 (84), the erased-page
// scan and the read-back compare (14); charged at 2 cycles per instruction, as the chip models
// do, on the slowest CPU clock.
constexpr double kCpuSecondsPerInstruction = 2.0 / MAIXLoader::kStubSlowestCpuHz;
// What the stub spends on a block besides the flash: receiving the packet (at most
// kMaxStreamPiece bytes), inflating it, scanning and comparing what it wrote and hashing what it
// reads back; about 1.4 s at 26 MHz, 0.1 s at 390 MHz.
constexpr double kBlockCpuTime =
    (61.0 * kMaxStreamPiece + (120.0 + 14.0 + 84.0) * kBlock) * kCpuSecondsPerInstruction;
// The flash is read for digests a sector per SPI transfer, each bounded by twice its time at
// the stub's slowest flash clock plus 1 ms, and hashed at 84 instructions per byte.
double digestTime(qint64 bytes) {
    constexpr qint64 kChunk = 4096;
    const double transfers = double((bytes + kChunk - 1) / kChunk + 1);
    return transfers * 0.001 +
           2.0 * 8.0 * double(bytes + 4 * transfers) / MAIXLoader::kStubSlowestSclkHz +
           84.0 * double(bytes) * kCpuSecondsPerInstruction;
}

// OpenSSL's SHA-256 uses the CPU's SHA instructions where there are any: several times faster
// than QtCore's, and the job hashes every block twice.
QByteArray sha256(const QByteArray& data) {
    QByteArray digest(32, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

QString hex32(quint32 v) {
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

quint32 readLe32(const QByteArray& b, int at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
    return v;
}

// Compression level for the line rate. On a fast line the flash is the bottleneck and the
// fastest level is enough; on a slow line level 4 sends 3 % fewer bytes than level 1 on
// RISC-V code, and levels above it save a few tenths of a percent more at twice the CPU time.
int compressionLevel(qint32 baud) {
    return baud >= 1000000 ? 1 : 4;
}

// One raw deflate stream for a session, flushed after every block so that each data packet
// decodes to exactly one block.
class BlockDeflater {
  public:
    explicit BlockDeflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw FlasherError(QStringLiteral("Cannot set up compression"));
    }
    ~BlockDeflater() { deflateEnd(&z_); }
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    QByteArray next(const QByteArray& block, bool last) {
        QByteArray out(int(deflateBound(&z_, uLong(block.size())) + 64), '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.constData()));
        z_.avail_in = uInt(block.size());
        int used = 0;
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z_.avail_out = uInt(out.size() - used);
            const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
            used = out.size() - int(z_.avail_out);
            if (rc == Z_STREAM_ERROR) throw FlasherError(QStringLiteral("Compression failed"));
            if (z_.avail_out > 0 && (!last || rc == Z_STREAM_END)) break;
            out.resize(out.size() * 2);
        }
        out.resize(used);
        return out;
    }

  private:
    z_stream z_{};
};

// Why the stub gave up on a block, from the reason of the reply that reported it.
QString failureCause(int reason) {
    switch (reason) {
        case 0x00:
            return QStringLiteral("the flash does not read back what was programmed");
        case 0xE4:
            return QStringLiteral("the flash stopped answering");
        case 0xE1:
            return QStringLiteral("the compressed data did not decode to the block");
        default:
            return refusal_meaning(quint8(reason)) + QStringLiteral(" (") +
                   refusal_code(quint8(reason)) + QStringLiteral(")");
    }
}
}  // namespace

bool MAIXLoader::fast_path_available() const {
    return stub_is_builtin && stub_extensions_version == kExtensionsVersion &&
           (stub_caps & (kCapDeflate | kCapHash)) == (kCapDeflate | kCapHash);
}

bool MAIXLoader::answers(const QByteArray& reply, int op, const QByteArray& names) {
    if (reply.size() < 2 || quint8(reply[0]) != op) return false;
    // A refusal of a request the stub could not read names nothing; it can only be a refusal.
    if (reply.size() == 2) return quint8(reply[1]) != kOk;
    return reply.mid(2, names.size()) == names;
}

QByteArray MAIXLoader::extensionExchange(const QByteArray& request, int op, const QByteArray& names,
                                         double budget, const QString& what,
                                         const std::function<void()>& meanwhile, int* attempts,
                                         bool mayFail) {
    bool ranMeanwhile = false;
    const double wait = flash_reply_budget(budget, request.size());
    for (int failures = 0;;) {
        checkKillExit();
        if (attempts) *attempts = failures + 1;
        try {
            write(request);
        } catch (const SerialError& e) {
            port_went_away(e);
        }
        if (meanwhile && !ranMeanwhile) {
            ranMeanwhile = true;
            meanwhile();
        }
        QByteArray reply;
        try {
            reply = await_reply(wait, [&](const QByteArray& r) { return answers(r, op, names); });
        } catch (const CancelError&) {
            throw;
        } catch (const SerialError& e) {
            port_went_away(e);
        } catch (const std::exception&) {
            // Silence or a garbled reply: the request is sent again.
        }
        // A reason no stub sends is a reply damaged on the way: it is asked for again.
        const bool known = !reply.isEmpty() && (quint8(reply[1]) == 0x00 ||
                                                (quint8(reply[1]) >= 0xE0 && quint8(reply[1]) <= 0xE4));
        if (known && quint8(reply[1]) != FlashModeResponse::ISP_RET_BAD_DATA_CHECKSUM) {
            line_failures_ = 0;
            return reply;
        }
        // A run of lost or damaged replies at a rate that proved itself: the line stopped
        // working at it. Host and stub step down once and this request is sent again.
        if (++line_failures_ >= kFailuresBeforeStepDown && step_down_during_job()) {
            line_failures_ = 0;
            failures = 0;
            continue;
        }
        if (++failures > job_.MAX_RETRY_TIMES) {
            if (mayFail) return {};
            // The same words as the plain path's, which embedding programs look for; what went
            // unanswered (or what the stub kept refusing) is logged just before.
            if (!reply.isEmpty())
                job_.log({QStringLiteral("the stub refused %1 : %2 (%3), %4 times in a row")
                              .arg(what, refusal_meaning(quint8(reply[1])),
                                   refusal_code(quint8(reply[1])))
                              .arg(failures)});
            else
                job_.log({QStringLiteral("No answer to %1").arg(what)});
            job_.fail({QStringLiteral("Error Count Exceeded, Stop Trying")});
        }
        job_.log({"Failed, retry"});
        discard_stale_reply();
    }
}

QList<QByteArray> MAIXLoader::flash_hashes(quint32 address, quint32 length, quint32 block) {
    const QByteArray names = le32(address) + le32(length);
    const QByteArray request = ispRequest(kHash, names + le32(block));
    const QByteArray reply = extensionExchange(
        request, kHash, names, digestTime(length),
        QStringLiteral("digests of %1 bytes at %2").arg(length).arg(hex32(address)));
    const qint64 count = block == 0 ? 0 : (qint64(length) + block - 1) / block;
    if (quint8(reply[1]) != kOk || reply.size() != 2 + names.size() + 32 * count)
        job_.fail({refusal_text(QStringLiteral("send the digests of %1 bytes at %2")
                                    .arg(length)
                                    .arg(hex32(address)),
                                quint8(reply[1]))});
    QList<QByteArray> digests;
    for (qint64 i = 0; i < count; ++i) digests << reply.mid(int(2 + names.size() + 32 * i), 32);
    return digests;
}

QVector<bool> MAIXLoader::blocks_differing(const QByteArray& data, quint32 address,
                                           const QVector<bool>& which) {
    const qint64 blocks = data.size() / kBlock;
    QVector<bool> differ(int(blocks), false);
    for (qint64 b = 0; b < blocks;) {
        if (!which[int(b)]) {
            ++b;
            continue;
        }
        qint64 n = 0;
        while (b + n < blocks && n < kHashesPerRequest && which[int(b + n)]) ++n;
        const QList<QByteArray> digests =
            flash_hashes(address + quint32(b * kBlock), quint32(n * kBlock), quint32(kBlock));
        for (qint64 i = 0; i < n; ++i)
            differ[int(b + i)] =
                digests[int(i)] != sha256(data.mid(int((b + i) * kBlock), int(kBlock)));
        b += n;
    }
    return differ;
}

bool MAIXLoader::writeSession(const QByteArray& data, quint32 address, qint64 first, qint64 end,
                              const std::function<void()>& blockDone) {
    const quint32 start = address + quint32(first * kBlock);
    const QByteArray range = data.mid(int(first * kBlock), int((end - first) * kBlock));
    const QByteArray session = le32(start) + le32(quint32(range.size()));
    const QByteArray begin = ispRequest(kBegin, session + le32(verify_writes ? kHashReadBack : 0));
    const QByteArray began = extensionExchange(
        begin, kBegin, session, 0, QStringLiteral("the start of a write at %1").arg(hex32(start)));
    if (quint8(began[1]) != kOk)
        job_.fail({refusal_text(
            QStringLiteral("write %1 bytes at %2").arg(range.size()).arg(hex32(start)),
            quint8(began[1]))});

    // A reply with the failure trailer reports a block that failed after it was acknowledged;
    // one without refuses the request itself, for the block at `at`.
    auto failed = [&](const QByteArray& reply, int namesSize, quint32 at) {
        if (reply.size() >= 2 + namesSize + 4)
            job_.fail(
                {QStringLiteral("Programming the flash failed at %1: %2")
                     .arg(hex32(readLe32(reply, 2 + namesSize)), failureCause(quint8(reply[1])))});
        job_.fail({refusal_text(QStringLiteral("take the data for %1").arg(hex32(at)),
                                quint8(reply[1]))});
    };

    Clock& clock = job_.clock();
    session_start_ = clock.now();
    BlockDeflater deflater(compressionLevel(_port->baudRate()));
    const qint64 blocks = end - first;
    QByteArray packed = deflater.next(range.left(int(kBlock)), blocks == 1);
    for (qint64 n = 0; n < blocks; ++n) {
        const quint32 at = start + quint32(n * kBlock);
        if (packed.size() > kMaxStreamPiece)
            job_.fail({QStringLiteral("Block at %1 does not fit one data packet (%2 bytes)")
                           .arg(hex32(at))
                           .arg(packed.size())});
        const QByteArray names = le32(quint32(n)) + le32(at);
        const QByteArray request = ispRequest(
            kData, names + le32(quint32(kBlock)) + le32(quint32(packed.size())) + packed);
        line_bytes_ += request.size() + 2;
        QByteArray following;
        // The acknowledgement waits for the stub's work on the block before this one.
        const double work =
            n == 0 ? 0 : flash_write_budget(at - quint32(kBlock), kBlock) + kBlockCpuTime;
        // The next block is compressed while this one crosses the line.
        const QByteArray reply = extensionExchange(
            request, kData, names, work, QStringLiteral("the data for %1").arg(hex32(at)), [&] {
                if (n + 1 < blocks)
                    following = deflater.next(range.mid(int((n + 1) * kBlock), int(kBlock)),
                                              n + 2 == blocks);
            });
        if (quint8(reply[1]) != kOk) failed(reply, names.size(), at);
        packed = following;
        blockDone();
    }

    int attempts = 0;
    const quint32 last = start + quint32(range.size()) - quint32(kBlock);
    const QByteArray ended = extensionExchange(
        ispRequest(kEnd, session), kEnd, session, flash_write_budget(last, kBlock) + kBlockCpuTime,
        QStringLiteral("the end of the write at %1").arg(hex32(start)), {}, &attempts, true);
    send_seconds_ += clock.now() - session_start_;
    session_start_ = -1;
    const QByteArray expected = sha256(range);
    const int trailer = 2 + session.size();
    if (!ended.isEmpty() && quint8(ended[1]) == kOk && !verify_writes) return true;
    if (!ended.isEmpty() && quint8(ended[1]) == kOk && ended.size() == trailer + 32)
        return ended.mid(trailer) == expected;
    if (!ended.isEmpty() && ended.size() >= trailer + 4) failed(ended, session.size(), start);
    // No usable answer: the answer to the first end request got lost and the session is
    // closed, or no answer came at all. The digests of what the flash holds decide.
    return false;
}

void MAIXLoader::fast_flash(const QByteArray& data, quint32 address, const QString& filename) {
    const qint64 blocks = data.size() / kBlock;
    Clock& clock = job_.clock();
    line_bytes_ = 0;
    send_seconds_ = 0;
    session_start_ = -1;

    // Blocks whose digest already matches are left alone.
    QVector<bool> changed = blocks_differing(data, address, QVector<bool>(int(blocks), true));
    const qint64 unchanged = std::count(changed.begin(), changed.end(), false);
    if (unchanged > 0)
        job_.info({QStringLiteral("%1 of %2 blocks of 64 KiB already hold the image, not written")
                       .arg(unchanged)
                       .arg(blocks)});

    qint64 done = 0;
    std::function<void()> progress = [&] {
        ++done;
        const int columns = job_.get_terminal_size({100, 24}, job_.terminal).columns;
        // Bytes on the line per second of sending them: skipped blocks and digests cost no
        // line time and are not counted.
        const double sending =
            send_seconds_ + (session_start_ >= 0 ? clock.now() - session_start_ : 0.0);
        QString speed;
        if (sending > 1.0)
            speed = QString::number(qint64(std::floor(double(line_bytes_) / 1024 / sending))) +
                    QStringLiteral("kiB/s");
        job_.printProgressBar(done, blocks, QStringLiteral("Programming BIN:"), speed, filename, 1,
                              columns - 35);
    };
    // Writes each run of the blocks marked in `which`, marking in `confirmed` the blocks of
    // the sessions whose read-back digest the stub reported and the image's matched.
    QVector<bool> confirmed(int(blocks), false);
    auto writeRuns = [&](const QVector<bool>& which, const std::function<void()>& blockDone) {
        for (qint64 b = 0; b < blocks;) {
            if (!which[int(b)]) {
                if (blockDone) blockDone();
                ++b;
                continue;
            }
            qint64 end = b;
            while (end < blocks && which[int(end)]) ++end;
            const std::function<void()> step = blockDone ? blockDone : [] {};
            const bool held = writeSession(data, address, b, end, step) && verify_writes;
            for (qint64 i = b; i < end; ++i) confirmed[int(i)] = held;
            b = end;
        }
    };
    // Progress counts every block in order, written or skipped.
    writeRuns(changed, progress);
    last_check_seconds = 0;
    if (!verify_image) return;
    // When nothing was written, the digests just read are those of the flash as the job
    // leaves it: reading them again would check nothing new.
    if (unchanged == blocks) return;

    // The whole range must now hold the image. Written blocks were read back by the stub after
    // programming, and the digest of each session is bound to its range; every other block
    // (skipped ones, and those of a session that ended unconfirmed) is read again now, after
    // the last write. Blocks that differ are written once more and checked again.
    const double checkStart = clock.now();
    QVector<bool> unconfirmed(int(blocks), false);
    for (qint64 b = 0; b < blocks; ++b) unconfirmed[int(b)] = !confirmed[int(b)];
    QVector<bool> differ = blocks_differing(data, address, unconfirmed);
    last_check_seconds = clock.now() - checkStart;
    const qint64 wrong = std::count(differ.begin(), differ.end(), true);
    if (wrong == 0) return;
    job_.warn({QStringLiteral("%1 of %2 blocks of 64 KiB do not hold the image; writing them "
                              "again")
                   .arg(wrong)
                   .arg(blocks)});
    writeRuns(differ, {});
    differ = blocks_differing(data, address, differ);
    for (qint64 b = 0; b < blocks; ++b) {
        if (!differ[int(b)]) continue;
        const quint32 at = address + quint32(b * kBlock);
        const QByteArray expected = sha256(data.mid(int(b * kBlock), int(kBlock)));
        const QByteArray actual = flash_hashes(at, quint32(kBlock), quint32(kBlock)).value(0);
        job_.fail(
            {QStringLiteral("Verification failed: the flash from %1 to %2 does not hold the "
                            "image (SHA-256 %3, expected %4)")
                 .arg(hex32(at), hex32(at + quint32(kBlock)), QString::fromLatin1(actual.toHex()),
                      QString::fromLatin1(expected.toHex()))});
    }
}
