// The stub's deflate decoder and SHA-256, checked against zlib's and OpenSSL's results.
#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/sha.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

extern "C" {
#include "firmware/flash-stub/inflate.h"
#include "firmware/flash-stub/sha256.h"
}

namespace {

// Raw deflate of `data` by zlib with the given level and strategy; with `flushEvery` > 0 a
// sync flush follows every that many input bytes, as the flasher sends it.
QByteArray zlibDeflate(const QByteArray& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                       int flushEvery = 0) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    QByteArray out;
    std::vector<unsigned char> buffer(1 << 16);
    int pos = 0;
    const int step = flushEvery > 0 ? flushEvery : std::max<int>(data.size(), 1);
    do {
        const int n = std::min<int>(step, data.size() - pos);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + pos));
        z.avail_in = uInt(n);
        pos += n;
        const int flush = pos >= data.size() ? Z_FINISH : Z_SYNC_FLUSH;
        int rc;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buffer.data()),
                       int(buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (pos < data.size());
    deflateEnd(&z);
    return out;
}

// zlib's own decoding of a raw stream; nullopt unless it ends properly.
std::optional<QByteArray> zlibInflate(const QByteArray& stream) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    QByteArray out(1 << 20, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const int n = out.size() - int(z.avail_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out.left(n);
}

struct Decoded {
    int status = INFLATE_MORE;
    QByteArray out;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once) to a fresh decoder with
// `room` bytes of output per piece; stops at the first status other than MORE.
Decoded stubInflate(const QByteArray& stream, int piece = 0, uint32_t room = 1u << 20) {
    static inflate_state state;  // 34 KiB: too big for a test's stack frame habits
    stub_inflate_init(&state);
    std::vector<uint8_t> out(room);
    Decoded d;
    const int step = piece > 0 ? piece : std::max<int>(stream.size(), 1);
    for (int pos = 0; pos < stream.size() || pos == 0; pos += step) {
        const int n = std::min<int>(step, stream.size() - pos);
        uint32_t produced = 0;
        d.status =
            stub_inflate_feed(&state, reinterpret_cast<const uint8_t*>(stream.constData()) + pos,
                              uint32_t(n), out.data(), room, &produced);
        d.out.append(reinterpret_cast<const char*>(out.data()), int(produced));
        if (d.status != INFLATE_MORE) break;
        if (stream.isEmpty()) break;
    }
    return d;
}

// Text with long-range repeats (references reach across 32 KiB) and noise that does not
// compress, so that every kind of block and distance appears.
QByteArray mixedData(int size, unsigned seed) {
    std::mt19937 rng(seed);
    QByteArray data;
    const QByteArray words[] = {"flash ", "block ", "sector ",    "page ",
                                "erase ", "\n",     "0x80000000 "};
    while (data.size() < size) {
        const unsigned pick = rng() % 10;
        if (pick < 6) {
            data += words[rng() % 7];
        } else if (pick < 8 && data.size() > 100) {
            const int back = int(rng() % std::min<int>(data.size(), 32768)) + 1;
            const int len = int(rng() % 200) + 3;
            for (int i = 0; i < len; ++i) data += data[data.size() - back];
        } else {
            for (int i = 0; i < 40; ++i) data += char(rng());
        }
    }
    return data.left(size);
}

struct StreamCase {
    const char* name;
    QByteArray data;
    int level;
    int strategy;
    int flushEvery;
};

class InflateStreams : public ::testing::TestWithParam<StreamCase> {};

// Whole, byte by byte and in odd-sized pieces, the decoder gives what went in.
TEST_P(InflateStreams, DecodesWhatZlibEncodedWhateverThePieces) {
    const StreamCase& c = GetParam();
    const QByteArray stream = zlibDeflate(c.data, c.level, c.strategy, c.flushEvery);
    ASSERT_EQ(zlibInflate(stream), c.data);
    for (int piece : {0, 1, 7, 1000, 4093}) {
        const Decoded d = stubInflate(stream, piece);
        EXPECT_EQ(d.status, INFLATE_DONE) << "piece " << piece;
        EXPECT_TRUE(d.out == c.data) << "piece " << piece << ": " << d.out.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stub, InflateStreams,
    ::testing::Values(StreamCase{"empty", QByteArray(), 6, Z_DEFAULT_STRATEGY, 0},
                      StreamCase{"stored", mixedData(70000, 1), 0, Z_DEFAULT_STRATEGY, 0},
                      StreamCase{"fixed", mixedData(50000, 2), 6, Z_FIXED, 0},
                      StreamCase{"dynamic", mixedData(200000, 3), 9, Z_DEFAULT_STRATEGY, 0},
                      StreamCase{"fastLevel", mixedData(200000, 4), 1, Z_DEFAULT_STRATEGY, 0},
                      StreamCase{"huffmanOnly", mixedData(30000, 5), 6, Z_HUFFMAN_ONLY, 0},
                      StreamCase{"longRuns", QByteArray(100000, 'z'), 6, Z_RLE, 0},
                      StreamCase{"syncFlushedBlocks", mixedData(300000, 6), 6, Z_DEFAULT_STRATEGY,
                                 65536}),
    [](const auto& info) { return std::string(info.param.name); });

// Deflate's bit order: fields least significant bit first, Huffman codes most significant
// first. Builds hand-made streams that zlib would never produce.
struct BitWriter {
    QByteArray bytes;
    int bit = 0;
    void put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            if (bit == 0) bytes += '\0';
            if ((value >> i) & 1) bytes[bytes.size() - 1] = char(bytes.back() | (1 << bit));
            bit = (bit + 1) & 7;
        }
    }
    void code(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) put((value >> i) & 1, 1);
    }
};

QByteArray fixedBlock(const std::function<void(BitWriter&)>& body) {
    BitWriter w;
    w.put(1, 1);  // last block
    w.put(1, 2);  // fixed codes
    body(w);
    return w.bytes;
}

// A dynamic block whose distance code is one code of `distBits` bits: 'A', then a copy of
// length 3 at distance 1, so "AAAA". Deflate sends a lone distance code with one bit.
QByteArray singleDistanceCode(int distBits) {
    BitWriter w;
    w.put(1, 1);   // last block
    w.put(2, 2);   // dynamic codes
    w.put(1, 5);   // 258 literal/length codes
    w.put(0, 5);   // 1 distance code
    w.put(14, 4);  // 18 code length code lengths
    // In the code length code's order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: symbol 18
    // (a run of zeros) gets 1 bit (code 0), symbols 1 and 2 get 2 bits (codes 10 and 11).
    const int codeLengthLengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int n : codeLengthLengths) w.put(uint32_t(n), 3);
    auto zeros = [&w](int n) {
        w.code(0, 1);
        w.put(uint32_t(n - 11), 7);
    };
    auto length = [&w](int n) { w.code(n == 1 ? 2 : 3, 2); };
    zeros(65);     // literals 0-64
    length(1);     // 'A': code 0
    zeros(138);    // literals 66-203
    zeros(52);     // literals 204-255
    length(2);     // end of block: code 10
    length(2);     // length 3: code 11
    length(distBits);
    w.code(0, 1);         // 'A'
    w.code(3, 2);         // length 3
    w.code(0, distBits);  // distance 1
    w.code(2, 2);         // end of block
    return w.bytes;
}

struct CorruptCase {
    const char* name;
    QByteArray stream;
    int status;
};

class InflateCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(InflateCorrupt, AnswersWithAnError) {
    const CorruptCase& c = GetParam();
    EXPECT_FALSE(zlibInflate(c.stream).has_value());
    EXPECT_EQ(stubInflate(c.stream).status, c.status);
    EXPECT_EQ(stubInflate(c.stream, 1).status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Stub, InflateCorrupt,
    ::testing::Values(CorruptCase{"reservedBlockType", QByteArray::fromHex("07"), INFLATE_ERR_DATA},
                      CorruptCase{"storedLengthsDisagree", QByteArray::fromHex("0105000000"),
                                  INFLATE_ERR_DATA},
                      CorruptCase{"distanceBeforeTheStart", fixedBlock([](BitWriter& w) {
                                      w.code(0x41 + 0x30, 8);  // literal 'A'
                                      w.code(1, 7);            // length 3
                                      w.code(1, 5);            // distance 2: one byte too far back
                                      w.code(0, 7);
                                  }),
                                  INFLATE_ERR_DATA},
                      CorruptCase{"oversubscribedCodeLengthCode",
                                  [] {
                                      BitWriter w;
                                      w.put(1, 1);
                                      w.put(2, 2);
                                      w.put(0, 5);
                                      w.put(0, 5);
                                      w.put(15, 4);
                                      for (int i = 0; i < 19; ++i) w.put(1, 3);
                                      return w.bytes;
                                  }(),
                                  INFLATE_ERR_DATA},
                      CorruptCase{"loneDistanceCodeOfTwoBits", singleDistanceCode(2),
                                  INFLATE_ERR_DATA},
                      CorruptCase{"invalidLengthSymbol", fixedBlock([](BitWriter& w) {
                                      w.code(0xC6, 8);  // symbol 286 does not exist
                                      w.code(0, 7);
                                  }),
                                  INFLATE_ERR_DATA},
                      CorruptCase{"truncatedIsNeverDone",
                                  zlibDeflate(mixedData(5000, 7), 6).left(900), INFLATE_MORE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Inflate, LoneDistanceCodeOfOneBitIsValid) {
    const QByteArray stream = singleDistanceCode(1);
    EXPECT_EQ(zlibInflate(stream), QByteArray("AAAA"));
    const Decoded d = stubInflate(stream);
    EXPECT_EQ(d.status, INFLATE_DONE);
    EXPECT_EQ(d.out, QByteArray("AAAA"));
}

TEST(Inflate, OutputBeyondTheRoomIsAnErrorNotAnOverrun) {
    const QByteArray data = mixedData(10000, 8);
    const Decoded d = stubInflate(zlibDeflate(data, 6), 0, 9999);
    EXPECT_EQ(d.status, INFLATE_ERR_OUTPUT);
    EXPECT_LE(d.out.size(), 9999);
}

TEST(Inflate, DamagedStreamsNeverCrashAndAgreeWithZlibWhenValid) {
    const QByteArray data = mixedData(20000, 9);
    const QByteArray stream = zlibDeflate(data, 6);
    std::mt19937 rng(42);
    int rejected = 0;
    for (int round = 0; round < 400; ++round) {
        QByteArray damaged = stream;
        for (int k = 0; k < 3; ++k) damaged[int(rng() % damaged.size())] = char(rng());
        const Decoded d = stubInflate(damaged, int(rng() % 300) + 1, 1u << 16);
        const std::optional<QByteArray> expected = zlibInflate(damaged);
        if (expected && expected->size() <= (1 << 16)) {
            EXPECT_EQ(d.status, INFLATE_DONE) << "round " << round;
            EXPECT_TRUE(d.out == *expected) << "round " << round;
        }
        if (d.status < 0) ++rejected;
    }
    EXPECT_GT(rejected, 100);  // the damage was seen, not decoded into something
}

QByteArray stubSha(const QByteArray& data, int piece) {
    sha256_state s;
    stub_sha256_init(&s);
    for (int pos = 0; pos < data.size(); pos += piece)
        stub_sha256_update(&s, reinterpret_cast<const uint8_t*>(data.constData()) + pos,
                           uint32_t(std::min(piece, int(data.size()) - pos)));
    uint8_t digest[32];
    stub_sha256_final(&s, digest);
    return QByteArray(reinterpret_cast<const char*>(digest), 32);
}

QByteArray opensslSha(const QByteArray& data) {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), 32);
}

TEST(Sha256, PublishedExamples) {
    EXPECT_EQ(stubSha("abc", 3).toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(stubSha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 5).toHex(),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(stubSha(QByteArray(), 1).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every length around the padding boundaries, whole and in pieces.
TEST(Sha256, AgreesWithOpensslOnEveryLengthAndPieceSize) {
    const QByteArray data = mixedData(70000, 10);
    for (int len = 0; len <= 200; ++len)
        for (int piece : {1, 63, 64, 1000})
            ASSERT_EQ(stubSha(data.left(len), piece), opensslSha(data.left(len)))
                << len << " in pieces of " << piece;
    EXPECT_EQ(stubSha(data, 4096), opensslSha(data));
}

}  // namespace
