// The stub's compressed write sessions and flash digests, on the host with fake line and flash.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>

#include <zlib.h>

#include "tests/firmware/stubfakes.h"

extern "C" {
#include "firmware/flash-stub/stub_core.h"
}

#include "tests/firmware/hostwire.h"

namespace {

// Host-side requests are fed to the stub core to open a write session, send deflated blocks and
// close it, and to hash, read and erase flash ranges; replies and flash cells are then compared
// with values computed by zlib and Qt. A session runs as begin, data packets numbered from 0, then
// end, and needs a flash init first. A data packet is acknowledged before its block is written, so
// a failed write shows only in the reply to a later request. Core, line and flash are global state
// that the tests reset, and the requests within a test build on each other.
void feed(const QByteArray& wire) {
    for (char c : wire) stub_feed(uint8_t(c));
}

QByteArray exchange(const QByteArray& wire) {
    const int before = fakeLine().sent.size();
    feed(wire);
    return fakeLine().sent.mid(before);
}

// For replies that carry only operation and reason, which the core gives when it cannot take the
// naming words from the request.
QByteArray frame(const char* hex) {
    return slip(QByteArray::fromHex(hex));
}

// Qt computes the digest independently of the stub, so an error in the stub's own SHA-256 cannot
// cancel out.
QByteArray sha(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Raw deflate with a sync flush after every 64 KiB of input: one piece per block.
QList<QByteArray> deflateBlocks(const QByteArray& data) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window, without zlib header or
    // checksum trailer.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QList<QByteArray> pieces;
    // The buffer is far larger than 64 KiB of input can grow to, so one deflate call consumes the
    // input and completes the flush. With too little room, part of a piece would be held back and
    // turn up in the next one.
    QByteArray out(200000, '\0');
    for (int pos = 0; pos < data.size(); pos += 65536) {
        const int n = std::min(65536, int(data.size()) - pos);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()) + pos);
        z.avail_in = uInt(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        // A sync flush ends the piece on a byte boundary but keeps the window, so a later piece
        // may refer back to data in an earlier one. The pieces therefore form a single stream and
        // decode only in order. Z_FINISH on the last one marks the end of the stream.
        deflate(&z, pos + n >= data.size() ? Z_FINISH : Z_SYNC_FLUSH);
        // left() copies the bytes out, which matters because the next round overwrites the buffer.
        pieces << out.left(out.size() - int(z.avail_out));
    }
    deflateEnd(&z);
    return pieces;
}

// Flag value 1 asks for a digest in the reply to the end request; 0 leaves it out.
QByteArray beginRequest(uint32_t address, uint32_t size, uint32_t flags = 1) {
    return slip(request(0xD8, le32(address) + le32(size) + le32(flags)));
}

// outLength is the number of bytes the block decodes to, while the fourth word is the compressed
// size taken from the stream. Being separate, outLength can be made to disagree with the stream,
// and a nonzero crcDelta spoils the checksum.
QByteArray dataRequest(uint32_t sequence, uint32_t address, uint32_t outLength,
                       const QByteArray& stream, uint32_t crcDelta = 0) {
    return slip(request(
        0xD9, le32(sequence) + le32(address) + le32(outLength) + le32(stream.size()) + stream,
        crcDelta));
}

QByteArray endRequest(uint32_t address, uint32_t size) {
    return slip(request(0xDA, le32(address) + le32(size)));
}

// A reply: op and reason (hex), then the two words that name the request it answers, then
// `rest`.
QByteArray named(const char* head, uint32_t first, uint32_t second, const QByteArray& rest = {}) {
    // The words repeat the address and length of the request, or the sequence and address for a
    // data packet, so the host can match a reply to what it sent.
    return slip(QByteArray::fromHex(head) + le32(first) + le32(second) + rest);
}
const QByteArray kInit = slip(request(0xD7, le32(0) + le32(0)));

QByteArray image(int size) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        const quint32 u = quint32(i);
        // The terms repeat at different distances, so data that lands in the wrong sector or block
        // does not match by chance. The arithmetic is unsigned and may wrap, and the cast keeps
        // the low byte. For i = 300 it is 49 ^ 0 ^ 10, which gives 59.
        data[i] = char((u % 251) ^ (u / 4096) ^ (u * u >> 13));
    }
    return data;
}

// Starts each test with a patterned flash that has been initialised. The init reply is already in
// the line's log by then, and exchange() leaves it out.
class StubSession : public ::testing::Test {
  protected:
    void SetUp() override {
        resetStubWorld();
        fakeFlash().fillPattern();
        feed(kInit);
    }
    QByteArray flashAt(uint32_t address, int length) {
        // The constructor copies the cells, so the result is a snapshot that later erases do not
        // change. The range must lie inside the flash.
        return QByteArray(reinterpret_cast<const char*>(&fakeFlash().cells[address]), length);
    }
};

TEST_F(StubSession, WritesTheDecodedImageAndReportsTheDigestOfWhatTheFlashHolds) {
    // The image is 1000 bytes short of three blocks, so the last packet decodes to 64536 bytes and
    // ends in the middle of a sector.
    const QByteArray data = image(3 * 65536 - 1000);
    const QList<QByteArray> blocks = deflateBlocks(data);
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(exchange(beginRequest(0x20000, data.size())), named("d8e0", 0x20000, data.size()));
    for (int n = 0; n < blocks.size(); ++n) {
        // Cleared for each block, so the value read after the exchange belongs to this block's
        // first erase and not to an earlier one.
        fakeFlash().sentAtFirstErase.reset();
        const int before = fakeLine().sent.size();
        const uint32_t at = 0x20000 + n * 65536;
        const uint32_t out = uint32_t(std::min(65536, int(data.size()) - n * 65536));
        const QByteArray ack = named("d9e0", n, at);
        EXPECT_EQ(exchange(dataRequest(n, at, out, blocks[n])), ack) << n;
        // The acknowledgement was on the line before the block's first erase.
        ASSERT_TRUE(fakeFlash().sentAtFirstErase.has_value());
        // The count of sent bytes at the moment of the erase equals the position after the whole
        // acknowledgement. The host can thus send the next packet while the flash is busy.
        EXPECT_EQ(*fakeFlash().sentAtFirstErase, before + ack.size());
    }
    EXPECT_EQ(exchange(endRequest(0x20000, data.size())),
              named("dae0", 0x20000, data.size(), sha(data)));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both images of about 190 KiB.
    EXPECT_TRUE(flashAt(0x20000, data.size()) == data);
    // The image ends at 0x4FC17, inside sector 0x4F000, so the rest of that sector has to survive
    // the erase.
    EXPECT_EQ(fakeFlash().cells[0x20000 + data.size()],
              FakeFlash::patternAt(0x20000 + data.size()));
    EXPECT_EQ(fakeFlash().cells[0x1FFFF], FakeFlash::patternAt(0x1FFFF));
    EXPECT_EQ(fakeFlash().misuse, "");
}

TEST_F(StubSession, WithoutTheHashFlagTheEndCarriesNoDigest) {
    const QByteArray data = image(5000);
    feed(beginRequest(0x1000, data.size(), 0));
    feed(dataRequest(0, 0x1000, data.size(), deflateBlocks(data)[0]));
    EXPECT_EQ(exchange(endRequest(0x1000, data.size())), named("dae0", 0x1000, data.size()));
    EXPECT_TRUE(flashAt(0x1000, data.size()) == data);
}

TEST_F(StubSession, APacketSentAgainIsAcknowledgedWithoutWritingTwice) {
    const QByteArray data = image(2 * 65536);
    const QList<QByteArray> blocks = deflateBlocks(data);
    feed(beginRequest(0, data.size()));
    EXPECT_EQ(exchange(dataRequest(0, 0, 65536, blocks[0])), named("d9e0", 0, 0));
    // Taken after the exchange has returned, when block 0 is already written, so any further erase
    // would come from the repeated packet.
    const size_t erases = fakeFlash().erases.size();
    EXPECT_EQ(exchange(dataRequest(0, 0, 65536, blocks[0])), named("d9e0", 0, 0));
    EXPECT_EQ(fakeFlash().erases.size(), erases);
    // The same sequence for another block is not a packet sent again.
    EXPECT_EQ(exchange(dataRequest(0, 0x10000, 65536, blocks[1])), named("d9e3", 0, 0x10000));
    EXPECT_EQ(exchange(dataRequest(1, 0x10000, 65536, blocks[1])), named("d9e0", 1, 0x10000));
    // The digest and the later block come out right only if the repeated packet was not decoded a
    // second time, since all packets share one deflate stream.
    EXPECT_EQ(exchange(endRequest(0, data.size())), named("dae0", 0, data.size(), sha(data)));
    EXPECT_TRUE(flashAt(0, data.size()) == data);
}

// A block that fails after its acknowledgement is reported at the next request, with the
// address of the block, and nothing after it is written.
TEST_F(StubSession, AFailureIsReportedAtTheNextRequestWithItsAddress) {
    const QByteArray data = image(3 * 65536);
    const QList<QByteArray> blocks = deflateBlocks(data);
    feed(beginRequest(0x40000, data.size()));
    feed(dataRequest(0, 0x40000, 65536, blocks[0]));
    // The cell lies in block 1, at 0x50000. That packet is still answered e0, because the
    // acknowledgement goes out before the write is tried.
    fakeFlash().weakCell = 0x50010;
    EXPECT_EQ(exchange(dataRequest(1, 0x50000, 65536, blocks[1])), named("d9e0", 1, 0x50000));
    // With the cell behaving again, block 2 could be written without trouble, so its refusal can
    // only come from the remembered failure.
    fakeFlash().weakCell.reset();
    // Reason 00 is the read-back mismatch. The first two words name the packet being answered, the
    // third the block that failed.
    EXPECT_EQ(exchange(dataRequest(2, 0x60000, 65536, blocks[2])),
              named("d900", 2, 0x60000, le32(0x50000)));
    EXPECT_EQ(fakeFlash().cells[0x60000], FakeFlash::patternAt(0x60000));
    // An end that names another session is refused and leaves this one open.
    EXPECT_EQ(exchange(endRequest(0, data.size())), named("dae3", 0, data.size()));
    // The matching end repeats the failure instead of giving a digest, and closes the session all
    // the same.
    EXPECT_EQ(exchange(endRequest(0x40000, data.size())),
              named("da00", 0x40000, data.size(), le32(0x50000)));
    // The session is closed.
    EXPECT_EQ(exchange(endRequest(0x40000, data.size())), named("dae4", 0x40000, data.size()));
}

// One row: the requests in before bring the core into a state, and only the answer to wire is
// compared. An empty before leaves the flash without an init.
struct SessionError {
    const char* name;
    QByteArray before;  // requests whose replies are not counted
    QByteArray wire;
    QByteArray reply;
};

class SessionErrors : public ::testing::TestWithParam<SessionError> {};

TEST_P(SessionErrors, AreAnswered) {
    resetStubWorld();
    const SessionError& c = GetParam();
    feed(c.before);
    EXPECT_EQ(exchange(c.wire).toHex(' '), c.reply.toHex(' '));
}

const QByteArray kSmall = image(1000);
// Must stay below kSmall, because objects in one source file are initialised in the order they are
// defined. 1000 bytes make a single, finished piece.
const QByteArray kSmallStream = deflateBlocks(kSmall)[0];

// e3 stands for a packet out of place, by sequence or by address, and e4 for a missing init or
// session. dataBeyondTheSession offers 1000 bytes to a session of 999, and dataLengthDisagrees
// announces 50 stream bytes but carries three. In streamDecodesShort the packet declares 999 bytes
// for a stream that holds 1000, which is noticed only after the acknowledgement and so comes back
// with the end. hashTooManyDigests asks for 65 blocks of 16 bytes, one more than the 64 that are
// served in the next test.
INSTANTIATE_TEST_SUITE_P(
    Stub, SessionErrors,
    ::testing::Values(
        SessionError{"beginBeforeInit", {}, beginRequest(0, 10), named("d8e4", 0, 10)},
        SessionError{"beginPastTheFlash", kInit, beginRequest(FakeFlash::kSize - 4, 10),
                     named("d8e1", FakeFlash::kSize - 4, 10)},
        // A payload the stub cannot read names nothing.
        SessionError{"beginShortPayload", kInit, slip(request(0xD8, le32(0))), frame("d8e1")},
        SessionError{"dataWithoutSession", kInit, dataRequest(0, 0, 1000, kSmallStream),
                     named("d9e4", 0, 0)},
        SessionError{"dataBadChecksum", kInit + beginRequest(0, 1000),
                     dataRequest(0, 0, 1000, kSmallStream, 1), frame("d9e2")},
        SessionError{"dataSkipsASequence", kInit + beginRequest(0, 1000),
                     dataRequest(1, 0, 1000, kSmallStream), named("d9e3", 1, 0)},
        SessionError{"dataForAnotherAddress", kInit + beginRequest(0, 1000),
                     dataRequest(0, 0x1000, 1000, kSmallStream), named("d9e3", 0, 0x1000)},
        SessionError{"dataBeyondTheSession", kInit + beginRequest(0, 999),
                     dataRequest(0, 0, 1000, kSmallStream), named("d9e1", 0, 0)},
        SessionError{"dataLengthDisagrees", kInit + beginRequest(0, 1000),
                     slip(request(0xD9, le32(0) + le32(0) + le32(1000) + le32(50) + "xyz")),
                     named("d9e1", 0, 0)},
        SessionError{"dataShortHead", kInit + beginRequest(0, 1000),
                     slip(request(0xD9, le32(0) + le32(0))), frame("d9e1")},
        // Acknowledged on arrival; the bad stream shows at the end, as a failed block.
        SessionError{"streamNotDeflate",
                     kInit + beginRequest(0x3000, 1000) +
                         dataRequest(0, 0x3000, 1000, QByteArray(40, char(0xFF))),
                     endRequest(0x3000, 1000), named("dae1", 0x3000, 1000, le32(0x3000))},
        SessionError{"streamDecodesShort",
                     kInit + beginRequest(0x3000, 1000) + dataRequest(0, 0x3000, 999, kSmallStream),
                     endRequest(0x3000, 1000), named("dae1", 0x3000, 1000, le32(0x3000))},
        SessionError{"endBeforeAllData",
                     kInit + beginRequest(0x3000, 2000) +
                         dataRequest(0, 0x3000, 1000, deflateBlocks(image(2000))[0].left(400)),
                     endRequest(0x3000, 2000), named("dae1", 0x3000, 2000, le32(0x3000))},
        SessionError{"endWithoutSession", kInit, endRequest(0, 16), named("dae4", 0, 16)},
        SessionError{"endWithoutNames", kInit + beginRequest(0, 1000),
                     slip(request(0xDA, QByteArray())), frame("dae1")},
        SessionError{"hashBeforeInit",
                     {},
                     slip(request(0xDE, le32(0) + le32(16) + le32(16))),
                     named("dee4", 0, 16)},
        SessionError{"hashBlockOfZero", kInit, slip(request(0xDE, le32(0) + le32(16) + le32(0))),
                     named("dee1", 0, 16)},
        SessionError{"hashTooManyDigests", kInit,
                     slip(request(0xDE, le32(0) + le32(65 * 16) + le32(16))),
                     named("dee1", 0, 65 * 16)},
        SessionError{"hashPastTheFlash", kInit,
                     slip(request(0xDE, le32(FakeFlash::kSize - 8) + le32(16) + le32(16))),
                     named("dee1", FakeFlash::kSize - 8, 16)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StubHash, GivesOneDigestPerBlockOfWhatTheFlashHolds) {
    resetStubWorld();
    fakeFlash().fillPattern();
    feed(kInit);
    const QByteArray flash(reinterpret_cast<const char*>(fakeFlash().cells.data()), 0x40000);
    // 64 digests of 4 KiB, and a range whose last block is shorter.
    struct {
        // The second row gives three digests, two of 0x10000 bytes and one of the remaining
        // 0x5000. The third has length zero, which is a valid request answered with the two words
        // and no digest.
        uint32_t address, length, block;
    } rows[] = {{0, 64 * 4096, 4096}, {0x1234, 0x25000, 0x10000}, {0x100, 0, 0x10000}};
    for (const auto& r : rows) {
        QByteArray want = QByteArray::fromHex("dee0") + le32(r.address) + le32(r.length);
        // min() cuts the last block at the end of the range, so bytes behind the range never enter
        // a digest.
        for (uint32_t at = 0; at < r.length; at += r.block)
            want += sha(flash.mid(int(r.address + at), int(std::min(r.block, r.length - at))));
        EXPECT_EQ(exchange(slip(request(0xDE, le32(r.address) + le32(r.length) + le32(r.block)))),
                  slip(want))
            << std::hex << r.address;
    }
}

class StubReadErase : public StubSession {};

TEST_F(StubReadErase, ReadSendsEachPieceWithItsDigestAndErasedPiecesAsAMarker) {
    // Block 1 is made to look erased by writing the cells directly, which leaves the fake's erase
    // log empty for the check at the end.
    std::fill(fakeFlash().cells.begin() + 0x10000, fakeFlash().cells.begin() + 0x20000, 0xFF);
    // From inside block 0 to inside block 2: a 4 KiB piece, an erased block, a 4 KiB piece.
    const QByteArray want =
        slip(QByteArray::fromHex("dbe0") + le32(0xF000) + le32(0x1000) + QByteArray(1, '\0') +
             sha(flashAt(0xF000, 0x1000)) + flashAt(0xF000, 0x1000)) +
        slip(QByteArray::fromHex("dbe0") + le32(0x10000) + le32(0x10000) + QByteArray(1, '\1')) +
        slip(QByteArray::fromHex("dbe0") + le32(0x20000) + le32(0x1000) + QByteArray(1, '\0') +
             sha(flashAt(0x20000, 0x1000)) + flashAt(0x20000, 0x1000));
    EXPECT_TRUE(exchange(slip(request(0xDB, le32(0xF000) + le32(0x12000)))) == want);
    EXPECT_TRUE(fakeFlash().erases.empty());
}

// The next piece is read and hashed between the bytes of the one on the line, as far as the
// line leaves time (a FIFO that fills every 8 bytes: all of it; every 4096: part of it, the
// rest after the piece); none of this shows in what is sent, nor in where a failing flash
// read is answered.
TEST_F(StubReadErase, WorkBetweenBytesLeavesTheRepliesAsTheyAre) {
    std::fill(fakeFlash().cells.begin() + 0x10000, fakeFlash().cells.begin() + 0x20000, 0xFF);
    // Builds the expected frame from the cells themselves. This works for each pass because
    // reading does not change the flash.
    auto piece = [&](uint32_t at, uint32_t length) {
        const QByteArray bytes = flashAt(at, int(length));
        if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return quint8(c) == 0xFF; }))
            return slip(QByteArray::fromHex("dbe0") + le32(at) + le32(length) +
                        QByteArray(1, '\1'));
        return slip(QByteArray::fromHex("dbe0") + le32(at) + le32(length) + QByteArray(1, '\0') +
                    sha(bytes) + bytes);
    };
    const QByteArray whole = piece(0xF000, 0x1000) + piece(0x10000, 0x10000) +
                             piece(0x20000, 0x10000) + piece(0x30000, 0x10000);
    // The failing piece is answered e4 with its own address and length, not those of the request,
    // and only after the three pieces before it have gone out complete.
    const QByteArray failing = piece(0xF000, 0x1000) + piece(0x10000, 0x10000) +
                               piece(0x20000, 0x10000) +
                               slip(QByteArray::fromHex("dbe4") + le32(0x30000) + le32(0x10000));
    for (const int fullEvery : {0, 8, 4096}) {
        SCOPED_TRACE(fullEvery);
        fakeLine().fullEvery = fullEvery;
        fakeLine().fullPolls = 0;
        // The previous pass left a failing address set, which would spoil the read that has to
        // succeed.
        fakeFlash().failReadAt.reset();
        EXPECT_TRUE(exchange(slip(request(0xDB, le32(0xF000) + le32(0x31000)))) == whole);
        // Makes sure the setup took effect: the core met a full FIFO exactly in the passes that
        // simulate one.
        EXPECT_EQ(fakeLine().fullPolls > 0, fullEvery > 0);
        // The address is eight bytes into the last piece. If that piece is read ahead, the error
        // has to wait until the piece on the line is finished.
        fakeFlash().failReadAt = 0x30008;
        EXPECT_TRUE(exchange(slip(request(0xDB, le32(0xF000) + le32(0x31000)))) == failing);
        EXPECT_EQ(fakeFlash().misuse, "");
    }
}

// Past the range the stub reads ahead only while that costs no line time: once a slice has
// let the transmit FIFO run empty it stops until the next read.
TEST_F(StubReadErase, LookingAheadStopsWhenItWouldLeaveTheLineIdle) {
    fakeLine().fullEvery = 8;
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry);
        feed(kInit);  // forgets what an earlier read found
        fakeLine().runsDry = dry;
        // Cleared after the init, so only reads caused by the request below are counted.
        fakeFlash().reads = 0;
        exchange(slip(request(0xDB, le32(0) + le32(0x10000))));
        // The piece in one read; then a 64-byte slice of each later block, all holding data.
        EXPECT_EQ(fakeFlash().reads, dry ? 2 : 1 + 15);
    }
}

TEST_F(StubReadErase, EraseRegionTakesBlocksWhereTheyFitAndSectorsElsewhere) {
    EXPECT_EQ(exchange(slip(request(0xDC, le32(0x3000) + le32(0x1E000)))),
              named("dce0", 0x3000, 0x1E000));
    // The range 0x3000 to 0x20FFF holds one whole aligned block, at 0x10000. The 13 sectors before
    // it and the one after it are erased singly, because a 64k erase there would reach outside the
    // range.
    EXPECT_EQ(fakeFlash().erases,
              (std::vector<std::string>{"4k 0x3000", "4k 0x4000", "4k 0x5000", "4k 0x6000",
                                        "4k 0x7000", "4k 0x8000", "4k 0x9000", "4k 0xa000",
                                        "4k 0xb000", "4k 0xc000", "4k 0xd000", "4k 0xe000",
                                        "4k 0xf000", "64k 0x10000", "4k 0x20000"}));
    // These are the bytes directly before and after the range, which a wrongly rounded start or
    // end would clear.
    for (uint32_t a : {0x2FFFu, 0x21000u})
        EXPECT_EQ(fakeFlash().cells[a], FakeFlash::patternAt(a)) << std::hex << a;
    for (uint32_t a : {0x3000u, 0x15555u, 0x20FFFu}) EXPECT_EQ(fakeFlash().cells[a], 0xFF);
}

// Uses no fixture, because the first two requests have to arrive before any flash init.
TEST(StubReadEraseRefusals, AreNamedAndTouchNothing) {
    resetStubWorld();
    fakeFlash().fillPattern();
    const uint32_t end = FakeFlash::kSize;
    // Before a flash init, then out of range, empty or misaligned.
    EXPECT_EQ(exchange(slip(request(0xDB, le32(0) + le32(16)))), named("dbe4", 0, 16));
    EXPECT_EQ(exchange(slip(request(0xDC, le32(0) + le32(0x1000)))), named("dce4", 0, 0x1000));
    feed(kInit);
    // A read may start anywhere but must not be empty, unlike a hash. An erase needs both address
    // and length in whole 4 KiB sectors, so 0x800 is refused in either place. The last row starts
    // at the final sector and runs one sector too far.
    struct {
        quint8 op;
        uint32_t address, length;
        const char* head;
    } rows[] = {{0xDB, end - 8, 16, "dbe1"},
                {0xDB, 0, 0, "dbe1"},
                {0xDC, 0x800, 0x1000, "dce1"},
                {0xDC, 0x1000, 0x800, "dce1"},
                {0xDC, end - 0x1000, 0x2000, "dce1"}};
    for (const auto& r : rows)
        EXPECT_EQ(exchange(slip(request(r.op, le32(r.address) + le32(r.length)))),
                  named(r.head, r.address, r.length))
            << r.head << std::hex << " " << r.address << " " << r.length;
    // A payload of the wrong size cannot be named.
    EXPECT_EQ(exchange(slip(request(0xDB, le32(0)))), frame("dbe1"));
    EXPECT_TRUE(fakeFlash().erases.empty());
    EXPECT_EQ(fakeFlash().cells[0x1000], FakeFlash::patternAt(0x1000));
}

}  // namespace
