// The built-in stub's extensions: compressed, pipelined, verified writes that skip the blocks
// the flash already holds.
//
//   D8 begin {address, size, flags}              -> D8 E0
//   D9 data  {sequence, out_length, in_length, raw deflate bytes}
//                                                -> D9 E0 as soon as received and checked
//   DA end   {}                                  -> DA E0 + SHA-256 of the range as read back
//   DE hash  {address, length, block}            -> DE E0 + one SHA-256 per block
// A block that fails after its acknowledgement is reported at the next D9 or DA reply: the
// failure's reason followed by the block's address (4 bytes).

#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

#include <QVector>

#include <openssl/sha.h>
#include <zlib.h>

#include <cmath>

namespace {
constexpr quint16 kBegin = 0xD8;
constexpr quint16 kData = 0xD9;
constexpr quint16 kEnd = 0xDA;
constexpr quint16 kHash = 0xDE;
constexpr quint8 kCapDeflate = 0x01;
constexpr quint8 kCapHash = 0x02;
constexpr quint32 kHashReadBack = 0x01;
constexpr quint8 kOk = 0xE0;
constexpr qint64 kBlock = 65536;
constexpr qint64 kMaxStreamPiece = kBlock + 256;  // what the stub's receive buffer takes
// Digests per request: 1 MiB takes the stub about 0.9 s to read at its 10 MHz SPI clock, well
// inside the reply budget.
constexpr int kHashesPerRequest = 16;
// A 64 KiB erase, program and read-back on the slowest flash the datasheets allow stays below
// 3 s; the acknowledgement of a block waits for the work on the block before it.
constexpr double kBlockWorkTime = 4.0;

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
            return QStringLiteral("reason 0x%1").arg(reason, 2, 16, QLatin1Char('0'));
    }
}
}  // namespace

bool MAIXLoader::fast_path_available() const {
    return stub_is_builtin && (stub_caps & (kCapDeflate | kCapHash)) == (kCapDeflate | kCapHash);
}

QByteArray MAIXLoader::extensionExchange(const QByteArray& request, int op, double extraTime,
                                         const std::function<void()>& meanwhile, int* attempts) {
    bool ranMeanwhile = false;
    for (int failures = 0;;) {
        checkKillExit();
        if (attempts) *attempts = failures + 1;
        write(request);
        if (meanwhile && !ranMeanwhile) {
            ranMeanwhile = true;
            meanwhile();
        }
        QByteArray reply;
        const double budget = job_.ISP_RECEIVE_TIMEOUT;
        job_.ISP_RECEIVE_TIMEOUT = budget + extraTime;
        try {
            reply = recv_one_return();
        } catch (const CancelError&) {
            job_.ISP_RECEIVE_TIMEOUT = budget;
            throw;
        } catch (const std::exception&) {
            // Silence or a garbled reply: the request is sent again.
        }
        job_.ISP_RECEIVE_TIMEOUT = budget;
        if (reply.size() >= 2 && quint8(reply[0]) == op &&
            quint8(reply[1]) != FlashModeResponse::ISP_RET_BAD_DATA_CHECKSUM)
            return reply;
        if (++failures > job_.MAX_RETRY_TIMES)
            job_.fail({QStringLiteral("Error Count Exceeded, Stop Trying")});
        job_.log({"Failed, retry"});
    }
}

QList<QByteArray> MAIXLoader::flash_hashes(quint32 address, quint32 length, quint32 block) {
    const QByteArray request = ispRequest(kHash, le32(address) + le32(length) + le32(block));
    const QByteArray reply = extensionExchange(request, kHash, 0);
    const qint64 count = block == 0 ? 0 : (qint64(length) + block - 1) / block;
    if (quint8(reply[1]) != kOk || reply.size() != 2 + 32 * count)
        job_.fail({QStringLiteral("The stub refused to read the flash at %1 (reason 0x%2)")
                       .arg(hex32(address))
                       .arg(quint8(reply[1]), 2, 16, QLatin1Char('0'))});
    QList<QByteArray> digests;
    for (qint64 i = 0; i < count; ++i) digests << reply.mid(int(2 + 32 * i), 32);
    return digests;
}

void MAIXLoader::writeSession(const QByteArray& data, quint32 address, qint64 first, qint64 end,
                              const std::function<void()>& blockDone) {
    const quint32 start = address + quint32(first * kBlock);
    const QByteArray range = data.mid(int(first * kBlock), int((end - first) * kBlock));
    const QByteArray begin = ispRequest(kBegin, le32(start) + le32(quint32(range.size())) +
                                                    le32(verify_writes ? kHashReadBack : 0));
    const QByteArray began = extensionExchange(begin, kBegin, 0);
    if (quint8(began[1]) != kOk)
        job_.fail({QStringLiteral("The stub refused to write %1 bytes at %2 (reason 0x%3)")
                       .arg(range.size())
                       .arg(hex32(start))
                       .arg(quint8(began[1]), 2, 16, QLatin1Char('0'))});

    // A reply with the failure trailer reports a block that failed after it was acknowledged.
    auto failed = [&](const QByteArray& reply) {
        if (reply.size() >= 6)
            job_.fail({QStringLiteral("Programming the flash failed at %1: %2")
                           .arg(hex32(readLe32(reply, 2)), failureCause(quint8(reply[1])))});
        job_.fail({QStringLiteral("The stub refused the data for %1 (reason 0x%2)")
                       .arg(hex32(start))
                       .arg(quint8(reply[1]), 2, 16, QLatin1Char('0'))});
    };

    BlockDeflater deflater(compressionLevel(_port->baudRate()));
    const qint64 blocks = end - first;
    QByteArray packed = deflater.next(range.left(int(kBlock)), blocks == 1);
    for (qint64 n = 0; n < blocks; ++n) {
        if (packed.size() > kMaxStreamPiece)
            job_.fail({QStringLiteral("Block at %1 does not fit one data packet (%2 bytes)")
                           .arg(hex32(start + quint32(n * kBlock)))
                           .arg(packed.size())});
        const QByteArray request = ispRequest(kData, le32(quint32(n)) + le32(quint32(kBlock)) +
                                                         le32(quint32(packed.size())) + packed);
        QByteArray following;
        // The next block is compressed while this one crosses the line.
        const QByteArray reply = extensionExchange(request, kData, kBlockWorkTime, [&] {
            if (n + 1 < blocks)
                following =
                    deflater.next(range.mid(int((n + 1) * kBlock), int(kBlock)), n + 2 == blocks);
        });
        if (quint8(reply[1]) != kOk) failed(reply);
        packed = following;
        blockDone();
    }

    int attempts = 0;
    const QByteArray ended =
        extensionExchange(ispRequest(kEnd, {}), kEnd, kBlockWorkTime, {}, &attempts);
    const QByteArray expected = sha256(range);
    QByteArray actual;
    if (quint8(ended[1]) == kOk && !verify_writes) return;
    if (quint8(ended[1]) == kOk && ended.size() == 2 + 32) {
        actual = ended.mid(2);
    } else if (attempts > 1 && quint8(ended[1]) == FlashModeResponse::ISP_RET_BAD_INITIALIZATION) {
        // The answer to the first end request got lost and the session is closed: ask for the
        // digests of what the flash holds instead.
        for (qint64 b = 0; b < blocks; b += kHashesPerRequest) {
            const qint64 n = std::min<qint64>(kHashesPerRequest, blocks - b);
            const QList<QByteArray> digests =
                flash_hashes(start + quint32(b * kBlock), quint32(n * kBlock), quint32(kBlock));
            for (qint64 i = 0; i < n; ++i)
                if (digests[int(i)] != sha256(range.mid(int((b + i) * kBlock), int(kBlock))))
                    actual = digests[int(i)];
        }
        if (actual.isEmpty()) actual = expected;
    } else {
        failed(ended);
    }
    if (actual != expected)
        job_.fail(
            {QStringLiteral("Verification failed: the flash from %1 to %2 does not hold the "
                            "image (SHA-256 %3, expected %4)")
                 .arg(hex32(start), hex32(start + quint32(range.size())),
                      QString::fromLatin1(actual.toHex()), QString::fromLatin1(expected.toHex()))});
}

void MAIXLoader::fast_flash(const QByteArray& data, quint32 address, const QString& filename) {
    const qint64 blocks = data.size() / kBlock;
    Clock& clock = job_.clock();
    const double startTime = clock.now();

    // Blocks whose digest already matches are left alone.
    QVector<bool> changed(int(blocks), true);
    for (qint64 b = 0; b < blocks; b += kHashesPerRequest) {
        const qint64 n = std::min<qint64>(kHashesPerRequest, blocks - b);
        const QList<QByteArray> digests =
            flash_hashes(address + quint32(b * kBlock), quint32(n * kBlock), quint32(kBlock));
        for (qint64 i = 0; i < n; ++i)
            changed[int(b + i)] =
                digests[int(i)] != sha256(data.mid(int((b + i) * kBlock), int(kBlock)));
    }
    const qint64 unchanged = std::count(changed.begin(), changed.end(), false);
    if (unchanged > 0)
        job_.info({QStringLiteral("%1 of %2 blocks of 64 KiB already hold the image, not written")
                       .arg(unchanged)
                       .arg(blocks)});

    qint64 done = 0;
    auto progress = [&] {
        ++done;
        const int columns = job_.get_terminal_size({100, 24}, job_.terminal).columns;
        const double elapsed = clock.now() - startTime;
        QString speed;
        if (elapsed > 1.0)
            speed = QString::number(qint64(std::floor(double(done * 64) / elapsed))) +
                    QStringLiteral("kiB/s");
        job_.printProgressBar(done, blocks, QStringLiteral("Programming BIN:"), speed, filename, 1,
                              columns - 35);
    };
    for (qint64 b = 0; b < blocks;) {
        if (!changed[int(b)]) {
            progress();
            ++b;
            continue;
        }
        qint64 end = b;
        while (end < blocks && changed[int(end)]) ++end;
        writeSession(data, address, b, end, progress);
        b = end;
    }
}
