// The stub's protocol core built for the host, driven byte by byte with fake line and flash.
#include <gtest/gtest.h>

#include <QByteArray>

#include <cstring>

#include "tests/firmware/stubfakes.h"

extern "C" {
#include "firmware/flash-stub/crc32.h"
#include "firmware/flash-stub/stub_core.h"
}

#include "tests/firmware/hostwire.h"

namespace {

QByteArray bytes(const char* hexText) {
    return QByteArray::fromHex(hexText);
}

// Builds the payload as address, then length, then data. The length comes from the data itself, so
// the two agree here; cases that need a wrong length build the payload by hand through request().
QByteArray writeRequest(uint32_t address, const QByteArray& data) {
    return slip(request(0xD4, le32(address) + le32(data.size()) + data));
}

QByteArray initRequest(uint32_t type) {
    return slip(request(0xD7, le32(type) + le32(0)));
}

// The core works one byte at a time and keeps its place in a frame between calls, so a frame may
// be spread over several feed() calls.
void feed(const QByteArray& wire) {
    for (char c : wire) stub_feed(uint8_t(c));
}

// Runs `wire` on a fresh core and returns what the core sent back.
QByteArray exchange(const QByteArray& wire) {
    // The fake line's sent bytes pile up over a whole test, so remembering the size beforehand
    // separates this exchange's reply from earlier ones. Core state carries over too, such as a
    // finished flash init; resetStubWorld() is what starts a test from scratch.
    const int before = fakeLine().sent.size();
    feed(wire);
    return fakeLine().sent.mid(before);
}

const QByteArray kGreeting = bytes("c0d2000000000000000000000000c0");
const QByteArray kErase = bytes("c0d3000000000000000000000000c0");
// The host's flash init requests for types 0 and 1, byte for byte.
const QByteArray kInitType0 = bytes("c0d700000069df2265") + QByteArray(8, '\0') + bytes("c0");
// The type is the first payload word in little-endian order, 01 00 00 00, followed by a zero word.
// Because these frames are literal bytes, the init replies are checked without depending on slip()
// or request().
const QByteArray kInitType1 = bytes("c0d7000000f7df88a9") + bytes("0100000000000000") + bytes("c0");

// Holds 208 bytes, of which 205 are C0 or DB and so become two bytes each in SLIP, making 413 on
// the wire. The bare DC and DD must come through unchanged, since they have a special meaning only
// after DB.
QByteArray escapeHeavyData() {
    QByteArray data = bytes("c0dbdbc0dcdd00c0");
    data += QByteArray(100, char(0xC0)) + QByteArray(100, char(0xDB));
    return data;
}

struct RequestCase {
    const char* name;
    bool initFirst;  // flash init (type 0) before the wire bytes, its reply not counted
    // May hold noise, part of a frame or several frames in a row, not just one request.
    QByteArray wire;
    // All the core sends for the wire bytes, with replies joined in order; empty means it must
    // stay silent.
    QByteArray reply;
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, AnswersEachFrameAsExpected) {
    resetStubWorld();
    const RequestCase& c = GetParam();
    // This goes through an exchange of its own, so the init reply is consumed before the case's
    // reply is captured. ASSERT ends the case here if init fails, as later replies would then say
    // nothing about the request under test.
    if (c.initFirst) {
        ASSERT_EQ(exchange(kInitType0), bytes("c0d7e0ef40140000c0"));
    }
    // Compared as spaced hex so that a failure prints readable bytes.
    EXPECT_EQ(exchange(c.wire).toHex(' '), c.reply.toHex(' '));
    // Counts every byte since the reset, including the init reply. A reply left in a buffer would
    // keep the host waiting.
    EXPECT_EQ(fakeLine().flushedBytes, fakeLine().sent.size()) << "reply left unflushed";
    EXPECT_EQ(fakeFlash().misuse, "");
}

// In the replies the op is followed by a status: e0 for success, e1 for a bad shape, length or
// range, e2 for a bad checksum or escape pair, e3 for an unknown op, and e4 for flash that is not
// initialised or an init that fails. The write limits are tested just past the edge: three bytes
// at kSize - 2 end one byte beyond the flash, 0xFFFFFFFF + 3 wraps to 2 in 32 bits and would pass
// a plain end check, and 65537 data bytes are one more than the 0x10000 that FlashWrite gets
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Stub, RequestTable,
    ::testing::Values(
        RequestCase{"greeting", false, kGreeting, bytes("c0d2e05a43020fc0")},
        RequestCase{"noiseBeforeFirstEndIsIgnored", false, bytes("0102ff") + kGreeting,
                    bytes("c0d2e05a43020fc0")},
        RequestCase{"backToBackFrames", false, kGreeting + kGreeting,
                    bytes("c0d2e05a43020fc0c0d2e05a43020fc0")},
        RequestCase{"framesSharingOneEnd", false, kGreeting + kGreeting.mid(1),
                    bytes("c0d2e05a43020fc0c0d2e05a43020fc0")},
        RequestCase{"emptyFramesAreNothing", false, bytes("c0c0c0c0"), QByteArray()},
        RequestCase{"initType0", false, kInitType0, bytes("c0d7e0ef40140000c0")},
        RequestCase{"initType1", false, kInitType1, bytes("c0d7e0ef40140100c0")},
        RequestCase{"initUnknownType", false, initRequest(2), bytes("c0d7e4c0")},
        RequestCase{"initBadCrc", false, slip(request(0xD7, QByteArray(8, '\0'), 1)),
                    bytes("c0d7e2c0")},
        RequestCase{"initShortPayload", false, slip(request(0xD7, QByteArray(4, '\0'))),
                    bytes("c0d7e1c0")},
        RequestCase{"shorterThanHeader", false, bytes("c0d4000000c0"), bytes("c0d4e1c0")},
        RequestCase{"unknownOp", false, slip(request(0xD5, QByteArray(8, '\0'))),
                    bytes("c0d5e3c0")},
        RequestCase{"ispModeOpIsUnknownHere", false, slip(request(0xC3, QByteArray(8, '\0'))),
                    bytes("c0c3e3c0")},
        RequestCase{"brokenEscapePair", false, bytes("c0d2000000db41000000000000000000c0"),
                    bytes("c0d2e2c0")},
        RequestCase{"escapePendingAtEndIsDropped", false,
                    kGreeting.left(kGreeting.size() - 1) + bytes("dbc0"),
                    bytes("c0d2e05a43020fc0")},
        RequestCase{"writeBeforeInit", false, writeRequest(0, "abc"), bytes("c0d4e4c0")},
        RequestCase{"eraseBeforeInit", false, kErase, bytes("c0d3e4c0")},
        RequestCase{"write", true, writeRequest(0x1000, "abc"), bytes("c0d4e0c0")},
        RequestCase{"writeWithEscapesInPayload", true, writeRequest(0x2000, escapeHeavyData()),
                    bytes("c0d4e0c0")},
        RequestCase{"writeBadCrc", true, slip(request(0xD4, le32(0) + le32(1) + "x", 5)),
                    bytes("c0d4e2c0")},
        RequestCase{"writeLengthDisagrees", true, slip(request(0xD4, le32(0) + le32(4) + "xyz")),
                    bytes("c0d4e1c0")},
        RequestCase{"writePastFlashEnd", true, writeRequest(FakeFlash::kSize - 2, "xyz"),
                    bytes("c0d4e1c0")},
        RequestCase{"writeAddressWraps", true, writeRequest(0xFFFFFFFFu, "xyz"), bytes("c0d4e1c0")},
        RequestCase{"writeOverCapacity", true,
                    slip(request(0xD4, le32(0) + le32(65537) + QByteArray(65537, 'x'))),
                    bytes("c0d4e1c0")},
        RequestCase{"chipErase", true, kErase, bytes("c0d3e0c0")},
        RequestCase{"rateChangeHasNoReply", false,
                    slip(request(0xD6, le32(0) + le32(4) + le32(1500000))), QByteArray()},
        RequestCase{"rateChangeBadShape", false,
                    slip(request(0xD6, le32(0) + le32(2) + le32(1500000))), bytes("c0d6e1c0")},
        RequestCase{"rateChangeBadCrc", false,
                    slip(request(0xD6, le32(0) + le32(4) + le32(1500000), 1)), bytes("c0d6e2c0")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StubCore, ChecksumMatchesTheStandardCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(stub_crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // With length zero the null pointer must not be read, and the checksum of nothing is 0.
    EXPECT_EQ(stub_crc32(nullptr, 0), 0u);
}

TEST(StubCore, RequestSplitAcrossArrivalsIsAnsweredOnlyAtItsEnd) {
    resetStubWorld();
    feed(kInitType0);
    const QByteArray wire = writeRequest(0x3000, escapeHeavyData());
    // Cut inside an escape pair: the second half starts with the pair's second byte.
    const int cut = wire.indexOf(char(0xDB)) + 1;
    // The first half ends with the escape byte DB, so the core has to remember the pending escape
    // until the next arrival and send nothing yet.
    EXPECT_EQ(exchange(wire.left(cut)), QByteArray());
    EXPECT_EQ(exchange(wire.mid(cut)), bytes("c0d4e0c0"));
    const QByteArray data = escapeHeavyData();
    // Looks at the flash cells directly, because an e0 reply alone would not show that the escapes
    // were decoded correctly across the cut.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&fakeFlash().cells[0x3000]), data.size()),
              data);
}

// The greeting comes first so that there is a reply to drain. Bytes still going out when the rate
// changes would reach the host garbled. A successful change is silent, while a refused one answers
// e3 at the old rate and adds nothing to the recorded rates.
TEST(StubCore, RateChangeSwitchesAfterDrainingAndRefusalIsAnswered) {
    resetStubWorld();
    feed(kGreeting);
    feed(slip(request(0xD6, le32(0) + le32(4) + le32(921600))));
    EXPECT_EQ(fakeLine().rates, std::vector<uint32_t>{921600});
    EXPECT_FALSE(fakeLine().unflushedAtRateChange);
    fakeLine().refuseRates = true;
    EXPECT_EQ(exchange(slip(request(0xD6, le32(0) + le32(4) + le32(1)))), bytes("c0d6e3c0"));
    EXPECT_EQ(fakeLine().rates.size(), 1u);
}

TEST(StubCore, FlashInitRejectsAChipThatGivesNoId) {
    // An SPI data line that no chip drives commonly reads as constant zeros or ones, so both fills
    // must count as no chip.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        resetStubWorld();
        std::memset(fakeFlash().id, fill, 3);
        EXPECT_EQ(exchange(kInitType1), bytes("c0d7e4c0")) << int(fill);
        // Type 1 found nothing on SPI0 and looked on SPI3 last.
        EXPECT_EQ(fakeFlash().initType, 0u);
        // A failed init leaves the flash unusable.
        EXPECT_EQ(exchange(writeRequest(0, "x")), bytes("c0d4e4c0"));
    }
}

// The first init succeeds, so readiness has to be withdrawn when the second one reads no id. The
// erase must then be refused before it reaches the flash, which is why the erase list is checked
// as well as the reply.
TEST(StubCore, FailedReinitDisablesAFlashThatWasReady) {
    resetStubWorld();
    feed(kInitType0);
    fakeFlash().id[0] = fakeFlash().id[1] = fakeFlash().id[2] = 0;
    EXPECT_EQ(exchange(kInitType0), bytes("c0d7e4c0"));
    EXPECT_EQ(exchange(kErase), bytes("c0d3e4c0"));
    EXPECT_TRUE(fakeFlash().erases.empty());
}

// A 70000-byte payload exceeds what the core accepts. It must answer e1 once, skip the rest of the
// frame up to its end byte, and then take the greeting as a new frame instead of as leftover data.
TEST(StubCore, OversizedFrameIsRejectedAndTheNextFrameStillServed) {
    resetStubWorld();
    feed(kInitType0);
    const QByteArray huge = slip(request(0xD4, QByteArray(70000, 'x')));
    EXPECT_EQ(exchange(huge + kGreeting), bytes("c0d4e1c0c0d2e05a43020fc0"));
}

struct WriteCase {
    const char* name;
    uint32_t address;
    uint32_t length;
    // Expected erases in order, each as block size and start address; an empty list means the
    // flash must not be erased at all.
    std::vector<std::string> erases;
};

class FlashWrite : public ::testing::TestWithParam<WriteCase> {};

// The flash starts with a pattern no erase produces; afterwards the written range holds the
// data and every other byte still holds the pattern.
TEST_P(FlashWrite, ErasesWhatTheRangeNeedsAndKeepsEverythingElse) {
    const WriteCase& c = GetParam();
    resetStubWorld();
    fakeFlash().fillPattern();
    feed(kInitType0);
    QByteArray data(int(c.length), '\0');
    // As 13 is odd, 256 consecutive bytes take 256 different values, so data written a few bytes
    // off shows up as a mismatch.
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 5);
    // Whole pages of 0xFF are left to the erase; make sure such a page is present.
    if (data.size() > 1024) data.replace(512, 256, QByteArray(256, char(0xFF)));

    EXPECT_EQ(exchange(writeRequest(c.address, data)), bytes("c0d4e0c0"));
    EXPECT_EQ(fakeFlash().erases, c.erases);
    EXPECT_EQ(fakeFlash().misuse, "");
    const auto& cells = fakeFlash().cells;
    // Walks the whole flash and not just the written range, so that damage to neighbours in an
    // erased sector, or anywhere else, is caught. ASSERT stops at the first wrong byte instead of
    // reporting up to kSize failures.
    for (uint32_t a = 0; a < FakeFlash::kSize; ++a) {
        const bool inside = a >= c.address && a < c.address + c.length;
        const uint8_t want = inside ? uint8_t(data[int(a - c.address)]) : FakeFlash::patternAt(a);
        ASSERT_EQ(cells[a], want) << "at 0x" << std::hex << a;
    }
}

// A 64k erase is expected where the range covers a whole aligned 64k block. The same length from
// 0x1000 ends at 0x11000 and covers no such block in full, so it takes sixteen 4k erases; from
// 0x40803 it ends at 0x50803 and touches seventeen sectors. Where a sector is only partly covered,
// the bytes outside the range must be put back after the erase.
INSTANTIATE_TEST_SUITE_P(
    Stub, FlashWrite,
    ::testing::Values(
        WriteCase{"alignedFrame", 0x10000, 0x10000, {"64k 0x10000"}},
        WriteCase{"frameAtSectorOffset",
                  0x1000,
                  0x10000,
                  {"4k 0x1000", "4k 0x2000", "4k 0x3000", "4k 0x4000", "4k 0x5000", "4k 0x6000",
                   "4k 0x7000", "4k 0x8000", "4k 0x9000", "4k 0xa000", "4k 0xb000", "4k 0xc000",
                   "4k 0xd000", "4k 0xe000", "4k 0xf000", "4k 0x10000"}},
        WriteCase{"smallInsideOneSector", 0x1234, 100, {"4k 0x1000"}},
        WriteCase{"acrossASectorBoundary", 0xFF80, 0x100, {"4k 0xf000", "4k 0x10000"}},
        WriteCase{
            "oddStartAndEnd",
            0x40803,
            0x10000,
            {"4k 0x40000", "4k 0x41000", "4k 0x42000", "4k 0x43000", "4k 0x44000", "4k 0x45000",
             "4k 0x46000", "4k 0x47000", "4k 0x48000", "4k 0x49000", "4k 0x4a000", "4k 0x4b000",
             "4k 0x4c000", "4k 0x4d000", "4k 0x4e000", "4k 0x4f000", "4k 0x50000"}},
        WriteCase{"lastBytesOfTheFlash", FakeFlash::kSize - 3, 3, {"4k 0xff000"}},
        WriteCase{"nothing", 0x5000, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The weak cell at 0x8123 lies inside the 4096 bytes written from 0x8000, so reading back must
// reveal it. The reply then carries status 00 in place of e0.
TEST(StubCore, ReadBackMismatchIsNotAcknowledged) {
    resetStubWorld();
    feed(kInitType0);
    const QByteArray data(4096, char(0x5B));
    fakeFlash().weakCell = 0x8123;
    EXPECT_EQ(exchange(writeRequest(0x8000, data)), bytes("c0d400c0"));
    // The host sends the same frame again; with the cell behaving, it is acknowledged.
    fakeFlash().weakCell.reset();
    // The resend must work on a range that the failed attempt has already touched, without another
    // init.
    EXPECT_EQ(exchange(writeRequest(0x8000, data)), bytes("c0d4e0c0"));
}

}  // namespace
