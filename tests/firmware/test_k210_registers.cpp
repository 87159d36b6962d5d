// The stub's core and K210 back end, unchanged but for the MMIO seam, against a register-level
// model of the chip's peripherals and a NOR flash; and the model itself against the faults the
// back end used to have.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <zlib.h>

#include <algorithm>
#include <random>

#include "tests/firmware/hostwire.h"
#include "tests/firmware/k210model.h"

extern "C" {
#include "firmware/flash-stub/k210_calc.h"
#include "firmware/flash-stub/stub_io.h"
void k210_trap_report(uint64_t mcause, uint64_t mepc, uint64_t mtval);
void k210_trap_entry(void);
}

namespace {

using k210regs::Chip;
using k210regs::NorFlash;

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

const QByteArray kGreeting = hex("d2000000000000000000000000");
// Our stub's greeting reply carries its capability trailer ("ZC", version, flags).
const QByteArray kGreetingOk = hex("d2e05a43020f");

QByteArray initRequest(uint32_t type) {
    return request(0xD7, le32(type) + le32(0));
}

QByteArray writeRequest(uint32_t address, const QByteArray& data) {
    return request(0xD4, le32(address) + le32(uint32_t(data.size())) + data);
}

QByteArray pattern(int size, int seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = char((i * 13 + seed + (i >> 8)) & 0xFF);
    return out;
}

QByteArray flashBytes(NorFlash* flash, uint32_t address, uint32_t length) {
    return QByteArray(reinterpret_cast<const char*>(flash->memory.data() + address), int(length));
}

Chip::Config at26MHz(uint32_t busCycles = 10) {
    Chip::Config config;
    config.clkSel0 = 0;  // CPU on the 26 MHz input
    config.busCycles = busCycles;
    return config;
}

// Greets, then initialises `type`; returns the init reply.
QByteArray bootAndInit(const Chip::Config& config, uint32_t type) {
    k210model::boot(config);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
    k210model::send(initRequest(type));
    const auto replies = k210model::takeReplies();
    return replies.size() == 1 ? replies[0] : QByteArray("no single reply");
}

Chip::Config pllNeverLocks() {
    Chip::Config config = at26MHz();
    config.pllNeverLocks = true;
    return config;
}

// The lock field reads low until slip is cleared, so the stub's lock wait must clear it; and
// PLL0 is driven in the documented order within its limits. No fallback, no text.
TEST(K210Registers, StubSetsItsOwnClockWhateverTheRomLeft) {
    for (const Chip::Config& config : {Chip::Config{}, at26MHz()}) {
        Chip& chip = k210model::boot(config);
        EXPECT_EQ(chip.pllFault(), nullptr) << chip.pllFault();
        EXPECT_EQ(chip.aclkHz(), 390000000u);
        EXPECT_TRUE(chip.pllLocked());
        EXPECT_TRUE(k210model::takeReplies().isEmpty());
        EXPECT_EQ(chip.uartDivisor(), 3384u);  // 115,200 at 390 MHz
        k210model::send(kGreeting);
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
        // SPI3 from PLL0: 780 / 8 = 97.5 MHz, / 4 (the figure the other chip model uses).
        k210model::send(initRequest(0));
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
        EXPECT_EQ(chip.sclkHz(1), 24.375e6);
    }
}

TEST(K210Registers, PllThatNeverLocksLeavesTheCpuOnTheInputAndSaysSoOnce) {
    Chip& chip = k210model::boot(pllNeverLocks());
    EXPECT_EQ(chip.aclkHz(), 26000000u);
    EXPECT_FALSE(chip.pllLocked());
    EXPECT_EQ(chip.uartDivisor(), 225u);  // 115,200 at 26 MHz
    auto replies = k210model::takeReplies();
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].left(2), hex("d100"));
    // The lock wait was bounded (10 ms), and the one text came out before anything was asked:
    // the whole start took that, the text's line time at 115,200 and little else.
    EXPECT_LT(k210model::seconds(), 0.010 + (replies[0].size() + 4) * 10.0 / 115200 + 0.001);
    EXPECT_TRUE(replies[0].contains("the PLL did not lock")) << replies[0].constData();
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
    // SPI3 runs from the 26 MHz input and still reaches the boot flash; SPI0 has no clock.
    k210model::send(initRequest(0));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
    EXPECT_GT(chip.sclkHz(1), 0.0);
    EXPECT_LE(chip.sclkHz(1), 26e6 / 16);
    EXPECT_EQ(chip.garbled, 0u);
}

// PLL0 driven register by register: the documented sequence locks, and every way of breaking
// it leaves the PLL unlocked (the back end then falls back to the 26 MHz input).
TEST(K210Registers, ModelPllLocksOnlyInOrderWithinItsLimitsAndWithSlipCleared) {
    constexpr uint32_t kPll0 = 0x50440008, kLock = 0x50440018, kSel0 = 0x50440020;
    constexpr uint32_t kReset = 1u << 20, kPowered = 1u << 21, kOutEn = 1u << 25;
    struct Row {
        const char* name;
        uint32_t clkr, clkf, bwadj;
        bool resetAcrossPowerUp;         // the earlier stub's order
        double powerUpWait, resetPulse;  // seconds
        bool clearSlipEveryPoll;
        bool locks;
    } rows[] = {
        {"the documented sequence (780 MHz)", 0, 59, 59, false, 2e-6, 2e-6, true, true},
        {"slip cleared only once lock is seen", 0, 59, 59, false, 2e-6, 2e-6, false, false},
        {"reset held across power-up", 0, 59, 59, true, 2e-6, 2e-6, true, false},
        {"reset less than 1 us after power-up", 0, 59, 59, false, 0.3e-6, 2e-6, true, false},
        {"reset pulse shorter than 1 us", 0, 59, 59, false, 2e-6, 0.3e-6, true, false},
        {"reference 13 MHz (clkr 1)", 1, 59, 59, false, 2e-6, 2e-6, true, false},
        {"VCO 312 MHz (clkf 11)", 0, 11, 11, false, 2e-6, 2e-6, true, false},
        {"VCO 364 MHz (clkf 13)", 0, 13, 13, false, 2e-6, 2e-6, true, true},
        {"bandwidth adjust not clkf", 0, 59, 31, false, 2e-6, 2e-6, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip chip(at26MHz());
        const uint32_t dividers = r.clkr | r.clkf << 4 | 1u << 10 | r.bwadj << 14;
        chip.write(kSel0, 0);
        uint32_t pll = chip.read(kPll0) & ~kOutEn;
        chip.write(kPll0, pll);
        pll &= ~kPowered;
        chip.write(kPll0, pll);
        pll = (pll & ~0xFFFFFu) | dividers | (r.resetAcrossPowerUp ? kReset : 0);
        chip.write(kPll0, pll);
        chip.write(kPll0, pll | kPowered);
        chip.advanceTo(chip.seconds() + r.powerUpWait);
        pll |= kPowered;
        chip.write(kPll0, pll | kReset);
        chip.advanceTo(chip.seconds() + r.resetPulse);
        chip.write(kPll0, pll & ~kReset);
        bool seen = false;
        for (int poll = 0; poll < 100000 && !seen; ++poll) {
            const uint32_t lock = chip.read(kLock);
            seen = (lock & 3) == 3;
            if (!seen && r.clearSlipEveryPoll) chip.write(kLock, lock | 4);
        }
        EXPECT_EQ(seen, r.locks);
        if (!seen) continue;
        chip.write(kPll0, (pll & ~kReset) | kOutEn);
        chip.write(kSel0, 1);
        EXPECT_EQ(chip.aclkHz(), 26000000u * (r.clkf + 1) / 2 / 2);
    }
}

TEST(K210Registers, RateChangesFollowTheReceiveRule) {
    struct Row {
        const char* name;
        Chip::Config config;
        uint32_t baud;
        bool accepted;
        uint32_t divisor;  // afterwards
    } rows[] = {
        {"921,600 from a 390 MHz start", {}, 921600, true, 422},
        {"1,500,000 from a 26 MHz start", at26MHz(), 1500000, true, 259},
        {"2,000,000 from a 26 MHz start", at26MHz(), 2000000, true, 194},
        {"3,000,000 from a 390 MHz start", {}, 3000000, true, 129},
        // A bit of 13 cycles sampled by a receiver whose bit is 12: the drift reaches the
        // eighth data bit.
        {"30,000,000 at 390 MHz", {}, 30000000, false, 3384},
        // On the 26 MHz input, where the PLL did not lock: a host 2 % slow would lose bytes
        // at divisors below 29.
        {"460,800 on the input clock (divisor 55)", pllNeverLocks(), 460800, true, 55},
        {"921,600 on the input clock (divisor 27)", pllNeverLocks(), 921600, false, 225},
        {"1,500,000 on the input clock (divisor 16)", pllNeverLocks(), 1500000, false, 225},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip& chip = k210model::boot(r.config);
        k210model::takeReplies();
        k210model::send(kGreeting);
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
        k210model::send(rateRequest(r.baud));
        const auto replies = k210model::takeReplies();
        if (r.accepted) {
            EXPECT_TRUE(replies.isEmpty());
            chip.setHostBaud(r.baud);
        } else {
            EXPECT_EQ(replies, QList<QByteArray>{hex("d6e3")});
        }
        EXPECT_EQ(chip.uartDivisor(), r.divisor);
        k210model::send(kGreeting);
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
        EXPECT_EQ(chip.garbled, 0u);
        EXPECT_EQ(chip.rxOverruns, 0u);
    }
}

TEST(K210Registers, FlashInitByTypeAndFittedFlashes) {
    struct Row {
        const char* name;
        uint32_t type;
        bool spi0, spi3;
        const char* reply;
    } rows[] = {
        {"type 0 reads the boot flash", 0, false, true, "d7e0ef40180000"},
        {"type 0 ignores a flash on SPI0", 0, true, true, "d7e0ef40180000"},
        {"type 1 prefers a flash on SPI0", 1, true, true, "d7e0c840170100"},
        {"type 0 without a boot flash", 0, true, false, "d7e4"},
        {"type 1 with no flash at all", 1, false, false, "d7e4"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip::Config config;
        config.flashOnSpi0 = r.spi0;
        config.flashOnSpi3 = r.spi3;
        k210model::boot(config);
        if (r.spi0) k210model::chip().flash(0)->id = {0xC8, 0x40, 0x17};
        k210model::send(initRequest(r.type));
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex(r.reply)});
    }
}

TEST(K210Registers, Spi3FallbackWritesTheBootFlashWhenSpi0HasNone) {
    EXPECT_EQ(bootAndInit({}, 1), hex("d7e0ef40180000"));
    Chip& chip = k210model::chip();
    // SPI0 was tried first, and nothing answered there.
    EXPECT_GT(chip.transfers(0), 0u);
    const QByteArray data = pattern(4096, 5);
    k210model::send(writeRequest(0x3000, data));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d4e0")});
    EXPECT_EQ(flashBytes(chip.flash(1), 0x3000, 4096), data);
}

TEST(K210Registers, InitTakesTheFlashOutOfContinuousReadAndClearsStalePads) {
    Chip::Config config;
    config.flashOnSpi0 = true;
    config.clkEnCent = 1u << 3;
    config.clkEnPeri = 1u << 20;
    k210model::boot(config);
    Chip& chip = k210model::chip();
    chip.flash(0)->id = {0xC8, 0x40, 0x17};
    chip.flash(0)->continuousRead = true;
    chip.flash(0)->status2 = 0x02;  // quad enable set, as the vendor's demos leave it
    // Earlier firmware left IO 26 sampling SPI0's D1 (and with it, the controller's input).
    chip.setPad(26, 0x00B03F05);
    k210model::send(initRequest(1));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0c840170101")});
    EXPECT_FALSE(chip.flash(0)->continuousRead);
    EXPECT_EQ(chip.flash(0)->status2, 0x02);  // read, never written
    // Freed as the SDK frees a pad: FUNC_RESV0, not function 0 (an input of JTAG).
    EXPECT_EQ(chip.pad(26), 120u);
    EXPECT_TRUE(chip.tiedHigh(16));  // SPI0_ARB
    EXPECT_EQ(chip.pad(13), 0x00B03F05u);
    EXPECT_EQ(chip.pad(34), 0x00B03F04u);
}

TEST(K210Registers, WritesLandAndKeepTheirNeighbours) {
    struct Row {
        const char* name;
        Chip::Config config;
        uint32_t address;
        int length;
    } rows[] = {
        {"one aligned 64 KiB block", {}, 0x10000, 65536},
        {"unaligned, across sectors and pages", {}, 0x20F37, 5000},
        {"a few bytes inside one page", {}, 0x401, 3},
        {"unaligned on the 26 MHz clock", at26MHz(), 0x7FF0, 300},
        // SCLK 6.5 MHz leaves 32 CPU cycles a byte: one FIFO level read per byte on top of
        // each write would run the FIFO empty and split the page program.
        {"slow peripheral bus on the 26 MHz clock", at26MHz(24), 0x8000, 4096},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(bootAndInit(r.config, 0), hex("d7e0ef40180000"));
        NorFlash* flash = k210model::chip().flash(1);
        // Start from a flash full of data, so that an erase without restore shows.
        for (size_t a = 0; a < flash->memory.size(); ++a) flash->memory[a] = uint8_t(a * 7 + 1);
        const std::vector<uint8_t> before = flash->memory;
        const QByteArray data = pattern(r.length, int(r.address));
        k210model::send(writeRequest(r.address, data));
        EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d4e0")});
        EXPECT_EQ(flashBytes(flash, r.address, r.length), data);
        // Everything outside the range is as it was.
        std::vector<uint8_t> expected = before;
        std::copy(data.begin(), data.end(), expected.begin() + r.address);
        EXPECT_TRUE(flash->memory == expected);
    }
}

TEST(K210Registers, ReadBackMismatchAndStuckBusyFlashAreAnswered) {
    // A flash that ignores programming: the read-back shows it.
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef40180000"));
    k210model::chip().flash(1)->writeProtected = true;
    k210model::send(writeRequest(0x1000, pattern(4096, 1)));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d400")});

    // A flash whose erase never finishes: an error within the 4 KiB erase bound (1 s), and the
    // stub still answers afterwards.
    EXPECT_EQ(bootAndInit(at26MHz(), 0), hex("d7e0ef40180000"));
    k210model::chip().flash(1)->hangOnNextOperation = true;
    const double start = k210model::seconds();
    k210model::send(writeRequest(0x2000, pattern(100, 2)));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d4e4")});
    const double waited = k210model::seconds() - start;
    EXPECT_GT(waited, 1.0);
    EXPECT_LT(waited, 1.2);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
}

TEST(K210Registers, ChipEraseWaitsUntilTheFlashIsDone) {
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef40180000"));
    NorFlash* flash = k210model::chip().flash(1);
    // A quicker chip than the datasheet's 40 s keeps the test short; the wait is the same.
    flash->timing.eraseChip = uint64_t(0.3e12);  // picoseconds
    for (size_t a = 0; a < flash->memory.size(); a += 4096) flash->memory[a] = 0;
    const double start = k210model::seconds();
    k210model::send(hex("d3000000000000000000000000"));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d3e0")});
    EXPECT_GT(k210model::seconds() - start, 0.3);
    EXPECT_TRUE(std::all_of(flash->memory.begin(), flash->memory.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST(K210Registers, ReadSendsDataWithItsDigestAndErasedBlocksAsAMarker) {
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef40180000"));
    NorFlash* flash = k210model::chip().flash(1);
    // The last 4 KiB of block 1 hold data, with one erased byte in it; block 2 is erased.
    QByteArray data = pattern(0x1000, 3);
    data[100] = char(0xFF);
    std::copy(data.begin(), data.end(), flash->memory.begin() + 0x1F000);
    k210model::send(request(0xDB, le32(0x1F000) + le32(0x11000)));
    EXPECT_EQ(
        k210model::takeReplies(),
        (QList<QByteArray>{hex("dbe0") + le32(0x1F000) + le32(0x1000) + QByteArray(1, '\0') +
                               QCryptographicHash::hash(data, QCryptographicHash::Sha256) + data,
                           hex("dbe0") + le32(0x20000) + le32(0x10000) + QByteArray(1, '\1')}));
}

// While one piece of a read is on the line, the next is read from the flash and hashed between
// its bytes: four blocks of data take the line time of all four and the work of the first,
// where one piece after another would add the work of the other three.
TEST(K210Registers, ReadPreparesTheNextPieceWhileSendingOne) {
    constexpr uint32_t kBaud = 1500000;
    Chip& chip = k210model::boot({});
    k210model::takeReplies();
    k210model::send(rateRequest(kBaud));
    chip.setHostBaud(kBaud);
    k210model::send(initRequest(0));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
    const QByteArray data = pattern(4 * 65536, 7);
    std::copy(data.begin(), data.end(), chip.flash(1)->memory.begin());
    // Seconds from the request to the stub's wait for the next, and the line time of the
    // replies, every byte escaped as sent.
    auto timedRead = [&](uint32_t length, QList<QByteArray>* replies) {
        const double start = k210model::seconds();
        k210model::send(request(0xDB, le32(0) + le32(length)));
        *replies = k210model::takeReplies();
        return k210model::seconds() - start;
    };
    auto lineTime = [](const QList<QByteArray>& frames) {
        double bytes = 0;
        for (const QByteArray& f : frames) bytes += slip(f).size();
        return bytes * 10 / kBaud;
    };
    QList<QByteArray> one, four;
    const double work = timedRead(65536, &one) - lineTime(one);
    const double elapsed = timedRead(4 * 65536, &four);
    QList<QByteArray> expected;
    for (int b = 0; b < 4; ++b) {
        const QByteArray piece = data.mid(b * 65536, 65536);
        expected.append(hex("dbe0") + le32(uint32_t(b) * 65536) + le32(65536) +
                        QByteArray(1, '\0') +
                        QCryptographicHash::hash(piece, QCryptographicHash::Sha256) + piece);
    }
    EXPECT_EQ(one, expected.mid(0, 1));
    EXPECT_EQ(four, expected);
    // Reading (22 ms), scanning and hashing (35 ms) a block, against 0.44 s of line time each.
    EXPECT_GT(work, 0.04);
    EXPECT_LT(elapsed, lineTime(four) + 1.2 * work);
    EXPECT_EQ(chip.rxOverruns, 0u);
}

// Line time a read's pieces leave over is spent looking past its range: the erased blocks of
// the next read are answered at once. A write in between drops what was found.
TEST(K210Registers, ReadLooksAheadForErasedBlocksUntilTheFlashMayChange) {
    constexpr uint32_t kBaud = 1500000;
    Chip& chip = k210model::boot({});
    k210model::takeReplies();
    k210model::send(rateRequest(kBaud));
    chip.setHostBaud(kBaud);
    k210model::send(initRequest(0));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
    const QByteArray data = pattern(2 * 65536, 9);
    std::copy(data.begin(), data.end(), chip.flash(1)->memory.begin());
    auto erasedMarker = [](uint32_t at) {
        return hex("dbe0") + le32(at) + le32(65536) + QByteArray(1, '\1');
    };
    k210model::send(request(0xDB, le32(0) + le32(2 * 65536)));
    EXPECT_EQ(k210model::takeReplies().size(), 2);
    // Four erased blocks take 24 ms each to read and scan; known ones, their markers' line time.
    double start = k210model::seconds();
    k210model::send(request(0xDB, le32(0x20000) + le32(4 * 65536)));
    EXPECT_EQ(k210model::takeReplies(),
              (QList<QByteArray>{erasedMarker(0x20000), erasedMarker(0x30000),
                                 erasedMarker(0x40000), erasedMarker(0x50000)}));
    EXPECT_LT(k210model::seconds() - start, 0.005);

    const QByteArray page = pattern(256, 4);
    k210model::send(writeRequest(0x30100, page));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d4e0")});
    QByteArray block(65536, char(0xFF));
    block.replace(0x100, 256, page);
    start = k210model::seconds();
    k210model::send(request(0xDB, le32(0x30000) + le32(65536)));
    EXPECT_EQ(
        k210model::takeReplies(),
        QList<QByteArray>{hex("dbe0") + le32(0x30000) + le32(65536) + QByteArray(1, '\0') +
                          QCryptographicHash::hash(block, QCryptographicHash::Sha256) + block});
    EXPECT_EQ(chip.rxOverruns, 0u);
}

TEST(K210Registers, EraseRegionErasesExactlyTheRange) {
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef40180000"));
    NorFlash* flash = k210model::chip().flash(1);
    std::fill(flash->memory.begin(), flash->memory.begin() + 0x40000, 0x5A);
    k210model::send(request(0xDC, le32(0xF000) + le32(0x12000)));
    EXPECT_EQ(k210model::takeReplies(),
              QList<QByteArray>{hex("dce0") + le32(0xF000) + le32(0x12000)});
    for (uint32_t a = 0; a < 0x40000; a += 0x800)
        EXPECT_EQ(flash->memory[a], a >= 0xF000 && a < 0x21000 ? 0xFF : 0x5A) << std::hex << a;
}

TEST(K210Registers, NextRequestArrivingDuringAWriteIsKept) {
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef40180000"));
    Chip& chip = k210model::chip();
    const QByteArray first = pattern(65536, 1), second = pattern(65536, 2);
    // Both frames go out back to back: the second arrives while the first is being erased
    // and programmed, far more than the 8-byte receive FIFO holds.
    const QByteArray wire = slip(writeRequest(0, first)) + slip(writeRequest(0x10000, second));
    chip.hostSend(std::vector<uint8_t>(wire.begin(), wire.end()));
    k210model::run(30.0);
    EXPECT_EQ(k210model::takeReplies(), (QList<QByteArray>{hex("d4e0"), hex("d4e0")}));
    EXPECT_EQ(chip.rxOverruns, 0u);
    EXPECT_EQ(flashBytes(chip.flash(1), 0, 65536), first);
    EXPECT_EQ(flashBytes(chip.flash(1), 0x10000, 65536), second);
}

// A compressed write session as a host runs it: each data packet is sent as soon as the
// previous one is acknowledged, so the next block arrives while the stub inflates, hashes,
// erases and programs the last.
struct FastJob {
    QByteArray image;
    QList<QByteArray> packets;  // D9 requests
    QList<QByteArray> acks;     // the reply that acknowledges each, naming its sequence and address

    explicit FastJob(int size) {
        // Half of every block is random (it does not compress, so the line stays busy) and
        // half repeats a short pattern (it does, so the inflater has work).
        std::mt19937 random(7);
        image.resize(size);
        for (int i = 0; i < size; ++i)
            image[i] = char((i / 4096) % 2 ? random() & 0xFF : (i * 7) % 61);
        z_stream z{};
        deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        for (int at = 0, sequence = 0; at < size; at += 65536, ++sequence) {
            const int length = std::min(65536, size - at);
            QByteArray out(length + 1024, '\0');
            z.next_in = reinterpret_cast<Bytef*>(image.data() + at);
            z.avail_in = uInt(length);
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, at + length >= size ? Z_FINISH : Z_SYNC_FLUSH);
            out.resize(out.size() - int(z.avail_out));
            packets.append(request(0xD9, le32(uint32_t(sequence)) + le32(uint32_t(at)) +
                                             le32(uint32_t(length)) + le32(uint32_t(out.size())) +
                                             out));
            acks.append(hex("d9e0") + le32(uint32_t(sequence)) + le32(uint32_t(at)));
        }
        deflateEnd(&z);
    }
};

// Runs `job` at `baud` on a stub booted with `config`; returns the replies to the data
// packets and the end request's.
QList<QByteArray> runFastJob(const Chip::Config& config, uint32_t baud, const FastJob& job) {
    Chip& chip = k210model::boot(config);
    k210model::takeReplies();
    k210model::send(rateRequest(baud));
    chip.setHostBaud(baud);
    k210model::send(initRequest(0));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
    k210model::send(request(0xD8, le32(0) + le32(uint32_t(job.image.size())) + le32(1)));
    const QByteArray session = le32(0) + le32(uint32_t(job.image.size()));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d8e0") + session});
    QList<QByteArray> replies;
    int next = 1;
    k210model::setHost([&] {
        for (const QByteArray& reply : k210model::takeReplies()) {
            replies.append(reply);
            if (reply == job.acks.value(next - 1) && next < job.packets.size()) {
                const QByteArray framed = slip(job.packets[next++]);
                chip.hostSend(std::vector<uint8_t>(framed.begin(), framed.end()));
            }
        }
    });
    k210model::send(job.packets[0], 400.0);
    k210model::setHost(nullptr);
    replies += k210model::takeReplies();
    k210model::send(request(0xDA, session));
    replies += k210model::takeReplies();
    return replies;
}

TEST(K210Registers, NoOverrunInA2MiBFastJobWithTheMaximumFlashTimings) {
    const FastJob job(2 * 1024 * 1024);
    const QByteArray digest = QCryptographicHash::hash(job.image, QCryptographicHash::Sha256);
    QList<QByteArray> expected = job.acks;
    expected.append(hex("dae0") + le32(0) + le32(uint32_t(job.image.size())) + digest);
    struct Row {
        const char* name;
        Chip::Config config;
        uint32_t baud;
    } rows[] = {
        {"1,500,000 baud from a 26 MHz start", at26MHz(), 1500000},
        {"3,000,000 baud from a 26 MHz start", at26MHz(), 3000000},
        {"1,500,000 baud from a 390 MHz start", {}, 1500000},
        {"3,000,000 baud from a 390 MHz start", {}, 3000000},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.config.maxFlashTiming = true;
        EXPECT_EQ(runFastJob(r.config, r.baud, job), expected);
        Chip& chip = k210model::chip();
        EXPECT_EQ(chip.rxOverruns, 0u);
        EXPECT_EQ(chip.garbled, 0u);
        EXPECT_EQ(chip.aclkHz(), 390000000u);
        EXPECT_TRUE(flashBytes(chip.flash(1), 0, uint32_t(job.image.size())) == job.image);
        // Every block waited for its 2 s erase and 256 pages of 3 ms.
        EXPECT_GT(k210model::seconds(), 32 * 2.7);
    }
}

// The cycles per register access are a guess (10): at four times that the stub still keeps
// the line and the flash fed.
TEST(K210Registers, FastJobKeepsUpWithFortyCyclesPerRegisterAccess) {
    const FastJob job(4 * 65536);
    const QByteArray digest = QCryptographicHash::hash(job.image, QCryptographicHash::Sha256);
    QList<QByteArray> expected = job.acks;
    expected.append(hex("dae0") + le32(0) + le32(uint32_t(job.image.size())) + digest);
    EXPECT_EQ(runFastJob(at26MHz(40), 3000000, job), expected);
    Chip& chip = k210model::chip();
    EXPECT_EQ(chip.rxOverruns, 0u);
    EXPECT_EQ(chip.garbled, 0u);
    EXPECT_TRUE(flashBytes(chip.flash(1), 0, uint32_t(job.image.size())) == job.image);
}

// A whole block is inflated while its erase runs, and each page read back is hashed while the
// next page programs: nearly all of the stub's computing for a block falls in the flash's busy
// time.
TEST(K210Registers, FastJobComputesWhileTheFlashIsBusy) {
    const FastJob job(2 * 65536);
    const QByteArray digest = QCryptographicHash::hash(job.image, QCryptographicHash::Sha256);
    QList<QByteArray> expected = job.acks;
    expected.append(hex("dae0") + le32(0) + le32(uint32_t(job.image.size())) + digest);
    EXPECT_EQ(runFastJob({}, 1500000, job), expected);
    EXPECT_TRUE(flashBytes(k210model::chip().flash(1), 0, uint32_t(job.image.size())) == job.image);
    // Inflating (120 instructions per byte) and hashing (84) two blocks, at 2 cycles per
    // instruction on 390 MHz: 137 ms. The last page of each block is hashed after the flash is
    // done, and the steps cut at a busy flash's end are not counted: 95 % of it is.
    const double computing = 2 * 65536 * (120 + 84) * 2 / 390e6;
    EXPECT_GT(k210model::computedWhileFlashBusy(), 0.95 * computing);
}

// A block's erase that never finishes costs the session an error naming the block, within the
// 64 KiB erase bound (4 s), and the stub still answers afterwards.
TEST(K210Registers, FastJobWithAHungEraseReportsTheBlock) {
    const FastJob job(65536);
    Chip& chip = k210model::boot({});
    k210model::send(rateRequest(3000000));
    chip.setHostBaud(3000000);
    k210model::send(initRequest(0));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0ef40180000")});
    const QByteArray session = le32(0x10000) + le32(65536);
    k210model::send(request(0xD8, session + le32(1)));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d8e0") + session});
    chip.flash(1)->hangOnNextOperation = true;
    // The job's packet (request head 8 bytes, then sequence and address), moved to 0x10000.
    const QByteArray packet = request(0xD9, le32(0) + le32(0x10000) + job.packets[0].mid(16));
    const double start = k210model::seconds();
    k210model::send(packet, 10.0);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d9e0") + le32(0) + le32(0x10000)});
    k210model::send(request(0xDA, session), 10.0);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("dae4") + session + le32(0x10000)});
    // The bound, plus the packet's time on the line and the block's inflating.
    const double waited = k210model::seconds() - start;
    EXPECT_GT(waited, 4.0);
    EXPECT_LT(waited, 4.1 + packet.size() * 10.0 / 3000000);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
}

TEST(K210Registers, ReceiveInterruptKeepsTheLineWhileTheCoreComputes) {
    Chip& chip = k210model::boot({});
    k210model::send(rateRequest(3000000));
    chip.setHostBaud(3000000);
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
    chip.hostSend(bytes);
    // 10 ms of computing, during which 3,000 bytes arrive: 375 times the FIFO's depth.
    const uint64_t before = k210model::interrupts();
    k210model::compute(390000000 / 100 / 2);
    EXPECT_GT(k210model::interrupts() - before, 100u);
    EXPECT_EQ(chip.rxOverruns, 0u);
    EXPECT_TRUE(chip.rxIdle());  // all of it is in the stub's ring
    for (uint8_t expected : bytes) ASSERT_EQ(stub_io_get_byte(), expected);
}

// Sends `count` random bytes to a bare model at `baud` with `div` set (back to back, or with one
// idle bit after each), the host's clock `hostError` off; returns how many were not read as
// sent.
int wrongBytes(Chip::Config config, uint32_t baud, uint32_t div, double hostError,
               bool idleBit = false, int count = 120) {
    constexpr uint32_t kUarths = 0x38000000;
    Chip chip(config);
    chip.write(kUarths + 0x18, div);
    chip.setHostBaud(baud);
    chip.setHostClockError(hostError);
    std::mt19937 random(3);
    for (int i = 0; i < count; ++i) {
        chip.hostSend({uint8_t(random())});
        if (!idleBit) continue;
        chip.advanceTo(chip.seconds() + 11.0 / (baud * (1 + hostError)));
        chip.read(kUarths + 0x04);
    }
    // Read as the bytes come, so that the FIFO never overflows.
    while (chip.rxOnTheWay() || chip.rxWaiting() > 0) chip.read(kUarths + 0x04);
    EXPECT_EQ(chip.rxOverruns, 0u);
    return int(chip.garbled);
}

// Whatever the boot ROM left in the PLIC, the stub's receive interrupt works: 3,000 bytes at
// 3,000,000 baud arrive while it computes for 10 ms.
TEST(K210Registers, StubReceivesWhateverThePlicWasLeftWith) {
    struct Row {
        const char* name;
        Chip::Config::Plic plic;
    } rows[] = {
        {"a raised source enabled in word 2 (65)", {{0, 0, 1u << 1}, {}, 0, {65}, {}}},
        {"a raised source enabled in word 0 (10)", {{1u << 10, 0, 0}, {}, 0, {10}, {}}},
        {"a claim left open on UARTHS", {{0, 1u << 1, 0}, {}, 0, {}, {33}}},
        {"a threshold above every priority", {{}, {}, 7, {}, {}}},
    };
    rows[0].plic.priority[65] = 1;
    rows[1].plic.priority[10] = 3;
    rows[2].plic.priority[33] = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip::Config config;
        config.romPlic = r.plic;
        try {
            Chip& chip = k210model::boot(config);
            k210model::send(rateRequest(3000000));
            chip.setHostBaud(3000000);
            std::vector<uint8_t> bytes(3000);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
            chip.hostSend(bytes);
            k210model::compute(390000000 / 100 / 2);
            EXPECT_GT(k210model::interrupts(), 100u);
            EXPECT_EQ(chip.rxOverruns, 0u);
            EXPECT_TRUE(chip.rxIdle());
            for (uint8_t expected : bytes) ASSERT_EQ(stub_io_get_byte(), expected);
            k210model::send(kGreeting);
            EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
        } catch (const std::exception& e) {
            // An interrupt that never stops coming keeps the stub from ever finishing.
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(K210Registers, ModelPlicClaimsByPriorityAndIgnoresCompletionsOfDisabledSources) {
    constexpr uint32_t kPlic = 0x0C000000, kClaim = kPlic + 0x200004;
    Chip::Config config;
    config.romPlic.raised = {10, 65};
    config.romPlic.priority[10] = 2;
    config.romPlic.priority[65] = 5;
    config.romPlic.enable = {1u << 10, 0, 1u << 1};
    Chip chip(config);
    chip.advance(1);
    EXPECT_EQ(chip.read(kPlic + 0x1000), 1u << 10);
    EXPECT_EQ(chip.read(kPlic + 0x1008), 1u << 1);
    EXPECT_EQ(chip.read(kClaim), 65u);
    EXPECT_EQ(chip.read(kClaim), 10u);
    EXPECT_EQ(chip.read(kClaim), 0u);
    // Completing 65 after disabling it does nothing: it stays claimed.
    chip.write(kPlic + 0x2008, 0);
    chip.write(kClaim, 65);
    chip.write(kPlic + 0x2008, 1u << 1);
    EXPECT_EQ(chip.read(kClaim), 0u);
    chip.write(kClaim, 65);
    EXPECT_EQ(chip.read(kClaim), 65u);  // raised still, so pending again once completed
    // Bits for source 0 and above 65 do not exist.
    chip.write(kPlic + 0x2000, ~0u);
    chip.write(kPlic + 0x2008, ~0u);
    EXPECT_EQ(chip.read(kPlic + 0x2000), ~1u);
    EXPECT_EQ(chip.read(kPlic + 0x2008), 3u);
}

TEST(K210Registers, ModelReceiverFollowsTheRtlOfEitherRevision) {
    Chip::Config older;
    older.olderReceiver = true;
    Chip::Config older26 = at26MHz();
    older26.olderReceiver = true;
    struct Row {
        const char* name;
        Chip::Config config;
        uint32_t baud, div;
        bool idleBit;
        int wrongAtLeast, wrongAtMost;  // of 120
    } rows[] = {
        // Current receiver: a bit of `div` cycles, the votes pulled early by the remainder's
        // waits at the end of each bit.
        {"26 MHz, 1,625,000, divisor 15 (the prescaler wraps)", at26MHz(), 1625000, 15, false, 120,
         120},
        {"26 MHz, 1,500,000, divisor 16", at26MHz(), 1500000, 16, false, 1, 119},
        {"26 MHz, 1,444,444, divisor 17", at26MHz(), 1444444, 17, false, 0, 0},
        {"390 MHz, 921,600, divisor 422", {}, 921600, 422, false, 0, 0},
        {"390 MHz, 1,500,000, divisor 259", {}, 1500000, 259, false, 0, 0},
        {"390 MHz, 2,000,000, divisor 194", {}, 2000000, 194, false, 0, 0},
        {"390 MHz, 3,000,000, divisor 129", {}, 3000000, 129, false, 0, 0},
        // Older receiver: a bit of 16 * (div / 16 + 1) cycles. Too slow a receiver looks for
        // each next start late, and the delay adds up over back-to-back bytes.
        {"older, 390 MHz, 921,600 (+2.1 %)", older, 921600, 422, false, 0, 0},
        {"older, 390 MHz, 1,500,000 (+4.6 %)", older, 1500000, 259, false, 80, 120},
        {"older, 390 MHz, 1,500,000 with an idle bit", older, 1500000, 259, true, 0, 0},
        {"older, 390 MHz, 2,000,000 (+6.7 %)", older, 2000000, 194, false, 100, 120},
        {"older, 390 MHz, 3,000,000 (+10.8 %)", older, 3000000, 129, false, 100, 120},
        {"older, 26 MHz, 1,625,000, divisor 15 (16 cycles, exact)", older26, 1625000, 15, false, 0,
         0},
        {"older, 26 MHz, 1,444,444, divisor 17 (32 cycles)", older26, 1444444, 17, false, 120, 120},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int wrong = wrongBytes(r.config, r.baud, r.div, 0.0, r.idleBit);
        EXPECT_GE(wrong, r.wrongAtLeast);
        EXPECT_LE(wrong, r.wrongAtMost);
    }
}

// The stub's divisor rule, against the model's receiver with the host's clock 2 % slow, exact
// and 2 % fast: every divisor it takes reads cleanly at all three, and every one that loses
// bytes at one of them is refused.
TEST(K210Registers, StubsDivisorRuleHoldsWithTheHostClockTwoPercentOff) {
    struct Rate {
        uint32_t aclk, baud;
    };
    std::vector<Rate> rates;
    for (uint32_t div = 12; div <= 80; ++div) rates.push_back({26000000u, 26000000u / (div + 1)});
    for (uint32_t baud : {115200u, 460800u, 921600u, 1000000u}) rates.push_back({26000000u, baud});
    for (uint32_t baud :
         {115200u, 921600u, 1500000u, 2000000u, 3000000u, 4500000u, 7500000u, 10000000u, 15000000u})
        rates.push_back({390000000u, baud});
    int accepted26 = 0;
    for (const Rate& r : rates) {
        const uint32_t div = (r.aclk + r.baud / 2) / r.baud - 1;
        SCOPED_TRACE(testing::Message() << r.aclk << " Hz, " << r.baud << " baud, divisor " << div);
        const Chip::Config config = r.aclk == 26000000u ? at26MHz() : Chip::Config{};
        const bool clean = wrongBytes(config, r.baud, div, -0.02, false, 240) == 0 &&
                           wrongBytes(config, r.baud, div, 0.0, false, 240) == 0 &&
                           wrongBytes(config, r.baud, div, 0.02, false, 240) == 0;
        const int32_t rule = k210_uarths_divisor(r.aclk, r.baud);
        if (rule >= 0) {
            EXPECT_EQ(rule, int32_t(div));
            EXPECT_TRUE(clean);
            accepted26 += r.aclk == 26000000u;
        }
        if (!clean) {
            EXPECT_EQ(rule, -1);
        }
    }
    // Not refusing more than it must: at 26 MHz divisors 29 to 80, 115,200 and 460,800 pass.
    EXPECT_EQ(accepted26, 52 + 2);
}

TEST(K210Registers, TrapIsReportedOnTheLineThenTheStubHalts) {
    k210model::boot();
    EXPECT_EQ(k210model::trapVector(), reinterpret_cast<uintptr_t>(&k210_trap_entry));
    EXPECT_THROW(k210_trap_report(2, 0x80001234, 0x0000006f), k210model::Halted);
    const auto replies = k210model::takeReplies();
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].left(2), hex("d100"));
    EXPECT_EQ(replies[0].mid(2),
              "Flash stub stopped by a trap: mcause 0x0000000000000002 mepc 0x0000000080001234 "
              "mtval 0x000000000000006f. Reset the board.");
}

// --- the model on its own, driven register by register ---

constexpr uint32_t kSysctl = 0x50440000, kFpioa = 0x502B0000, kSpi0 = 0x52000000,
                   kSpi3 = 0x54000000;

// Clocks SPI0 and the FPIOA, ties SPI0's arbitration input high, sets SPI0 to 8-bit frames in
// `tmod` at 26 MHz SCLK or slower.
void setUpSpi0(Chip& chip, uint32_t tmod, uint32_t rxFrames = 1) {
    chip.write(kSysctl + 0x28, (1u << 3) | (1u << 5));
    chip.write(kSysctl + 0x2C, (1u << 6) | (1u << 20));
    chip.write(kFpioa + 0xE0, 1u << 16);
    chip.write(kFpioa + 0xC0, 1u << 16);
    chip.write(kSysctl + 0x3C, 3);  // 780 MHz / 8
    chip.write(kSpi0 + 0x08, 0);
    chip.write(kSpi0 + 0x00, (7u << 16) | (tmod << 8));
    chip.write(kSpi0 + 0x04, rxFrames - 1);
    chip.write(kSpi0 + 0x14, 10);
    chip.write(kSpi0 + 0x08, 1);
}

// Reads the JEDEC id over SPI0 with the controller alone.
QByteArray readIdOverSpi0(Chip& chip) {
    setUpSpi0(chip, 3, 3);
    chip.write(kSpi0 + 0x60, 0x9F);
    chip.write(kSpi0 + 0x10, 1);
    chip.advance(100000);
    QByteArray id;
    while (chip.read(kSpi0 + 0x24) > 0) id.append(char(chip.read(kSpi0 + 0x60)));
    chip.write(kSpi0 + 0x10, 0);
    return id;
}

TEST(K210Registers, OldSpi0PadWordsGiveNoJedecId) {
    struct Row {
        const char* name;
        uint32_t d0, d1;
        const char* id;
    } rows[] = {
        // Drive strength and output enable on D0, input enable and Schmitt trigger on D1,
        // without the invert bits: neither line works while the controller transfers.
        {"the previous words", 0x00001F04, 0x00900005, "ffffff"},
        {"D0 driving, D1 still without its invert bit", 0x00B03F04, 0x00900005, "ffffff"},
        {"both two-way with invert bits", 0x00B03F04, 0x00B03F05, "ef4018"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip::Config config;
        config.flashOnSpi0 = true;
        config.flashOnSpi3 = false;
        Chip chip(config);
        setUpSpi0(chip, 3, 3);
        chip.write(kFpioa + 4 * 30, 12 | 0x1F00);  // SS0
        chip.write(kFpioa + 4 * 32, 17 | 0x1F00);  // SCLK
        chip.write(kFpioa + 4 * 34, r.d0);
        chip.write(kFpioa + 4 * 13, r.d1);
        EXPECT_EQ(readIdOverSpi0(chip), hex(r.id));
    }
}

TEST(K210Registers, BlocksWithoutTheirClockHangTheBusAndSpi0NeedsItsArbitrationTie) {
    Chip::Config config;
    config.flashOnSpi0 = true;
    config.flashOnSpi3 = false;
    Chip chip(config);
    // FPIOA clock off: an access never completes, as with the other blocks (a guess).
    chip.write(kSysctl + 0x28, 1u << 5);
    chip.write(kSysctl + 0x2C, 1u << 6);
    EXPECT_THROW(chip.write(kFpioa + 4 * 34, 0x00B03F04), std::runtime_error);
    EXPECT_THROW(chip.read(kFpioa + 4 * 34), std::runtime_error);
    // SPI3 clock off: likewise.
    EXPECT_THROW(chip.write(kSpi3 + 0x14, 10), std::runtime_error);
    EXPECT_THROW(chip.read(kSpi3 + 0x14), std::runtime_error);
    chip.write(kSysctl + 0x2C, 1u << 9);
    chip.write(kSpi3 + 0x14, 10);
    EXPECT_EQ(chip.read(kSpi3 + 0x14), 10u);

    // SPI0 with every pad right but SPI0_ARB not tied: no master, no id.
    Chip untied(config);
    setUpSpi0(untied, 3, 3);
    untied.write(kFpioa + 0xC0, 0);
    untied.write(kFpioa + 4 * 30, 12 | 0x1F00);
    untied.write(kFpioa + 4 * 32, 17 | 0x1F00);
    untied.write(kFpioa + 4 * 34, 0x00B03F04);
    untied.write(kFpioa + 4 * 13, 0x00B03F05);
    untied.write(kSpi0 + 0x60, 0x9F);
    untied.write(kSpi0 + 0x10, 1);
    untied.advance(100000);
    QByteArray id;
    while (untied.read(kSpi0 + 0x24) > 0) id.append(char(untied.read(kSpi0 + 0x60)));
    EXPECT_EQ(id, hex("ffffff"));
}

// SPI3 on PLL0 with clk_th1 threshold `th` (SSI clock 780 MHz / ((th + 1) * 2)), `baudr`, and
// ctrlr0 as given (DFS [4:0], SCPH 8, SCPOL 9, TMOD [11:10]); then `out` sent in one
// chip-select period. Returns what the receive FIFO holds afterwards.
QByteArray spi3Transfer(Chip& chip, uint32_t ctrlr0, uint32_t rxFrames, uint32_t th, uint32_t baudr,
                        const QByteArray& out) {
    chip.write(kSysctl + 0x2C, 1u << 9);
    chip.write(kSysctl + 0x20, chip.read(kSysctl + 0x20) | 1u << 12);
    chip.write(kSysctl + 0x3C, th << 24);
    chip.write(kSpi3 + 0x08, 0);
    chip.write(kSpi3 + 0x00, ctrlr0);
    chip.write(kSpi3 + 0x04, rxFrames - 1);
    chip.write(kSpi3 + 0x14, baudr);
    chip.write(kSpi3 + 0x08, 1);
    for (char c : out) chip.write(kSpi3 + 0x60, uint8_t(c));
    chip.write(kSpi3 + 0x10, 1);
    chip.advance(200000);
    QByteArray in;
    while (chip.read(kSpi3 + 0x24) > 0) in.append(char(chip.read(kSpi3 + 0x60)));
    chip.write(kSpi3 + 0x10, 0);
    return in;
}

constexpr uint32_t kSpi3Eeprom = 7u | 3u << 10;

// 03h above the flash's fR (50 MHz on the W25Q128JV, 80 MHz on the GD25Q128B) reads wrong
// data; the SDK's own set-up (SSI clock PLL0 / 2, 60 MHz asked, baudr 6) is such a case.
TEST(K210Registers, StandardReadAboveTheFlashsLimitReadsWrongData) {
    struct Row {
        const char* name;
        uint8_t maker;
        uint32_t th, baudr;
        bool right;
    } rows[] = {
        {"W25Q at 48.75 MHz", 0xEF, 0, 8, true},
        {"W25Q at 65 MHz", 0xEF, 0, 6, false},
        {"GD25Q at 65 MHz", 0xC8, 0, 6, true},
        {"GD25Q at 97.5 MHz", 0xC8, 0, 4, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip chip({});
        NorFlash* flash = chip.flash(1);
        flash->id[0] = r.maker;
        const QByteArray data = pattern(16, 3);
        std::copy(data.begin(), data.end(), flash->memory.begin() + 0x1000);
        const QByteArray got = spi3Transfer(chip, kSpi3Eeprom, 16, r.th, r.baudr, hex("03001000"));
        EXPECT_EQ(chip.sclkHz(1), 390e6 / r.baudr);
        EXPECT_EQ(got == data, r.right) << got.toHex().constData();
    }
}

// The flash answers in SPI mode 0 or 3 only.
TEST(K210Registers, SpiModesTheFlashDoesNotTakeGetNoAnswer) {
    struct Row {
        uint32_t scpol, scph;
        const char* id;
    } rows[] = {{0, 0, "ef4018"}, {1, 1, "ef4018"}, {0, 1, "ffffff"}, {1, 0, "ffffff"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << (r.scpol * 2 + r.scph));
        Chip chip({});
        const uint32_t ctrlr0 = kSpi3Eeprom | r.scph << 8 | r.scpol << 9;
        EXPECT_EQ(spi3Transfer(chip, ctrlr0, 3, 3, 4, hex("9f")), hex(r.id));
    }
}

// The receive FIFO overruns when its level reaches 32: of 32 frames sent and received with
// nothing read meanwhile, the last is lost.
TEST(K210Registers, SsiReceiveFifoHoldsThirtyOneEntries) {
    for (int frames : {31, 32}) {
        SCOPED_TRACE(frames);
        Chip chip({});
        QByteArray out = hex("9f") + QByteArray(frames - 1, '\0');
        const QByteArray in = spi3Transfer(chip, 7u, 1, 3, 4, out);  // TMOD 0: send and receive
        EXPECT_EQ(in.size(), 31);
        EXPECT_EQ(in.mid(1, 3), hex("ef4018"));
        EXPECT_EQ(chip.rxOverflows(1), uint64_t(frames - 31));
    }
}

TEST(K210Registers, TransmitFifoFedTooSlowlyDropsChipSelect) {
    struct Row {
        const char* name;
        uint64_t pauseCycles;  // between the head and the data
        int periods;           // chip-select periods the flash saw for the program
        uint8_t programmed;
    } rows[] = {
        {"fed in time", 0, 1, 0x5A},
        {"paused longer than a frame", 5000, 2, 0xFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip::Config config;
        config.flashOnSpi0 = true;
        config.flashOnSpi3 = false;
        Chip chip(config);
        setUpSpi0(chip, 3);
        chip.write(kFpioa + 4 * 30, 12 | 0x1F00);
        chip.write(kFpioa + 4 * 32, 17 | 0x1F00);
        chip.write(kFpioa + 4 * 34, 0x00B03F04);
        chip.write(kFpioa + 4 * 13, 0x00B03F05);
        setUpSpi0(chip, 1);  // transmit only
        chip.write(kSpi0 + 0x60, 0x06);
        chip.write(kSpi0 + 0x10, 1);
        chip.advance(100000);
        const size_t before = chip.flash(0)->log.size();
        for (uint8_t b : {0x02, 0x00, 0x01, 0x00}) chip.write(kSpi0 + 0x60, b);
        chip.advance(r.pauseCycles);
        chip.write(kSpi0 + 0x60, 0x5A);
        chip.advance(100000);
        EXPECT_EQ(chip.flash(0)->log.size() - before, size_t(r.periods));
        EXPECT_EQ(chip.flash(0)->memory[0x100], r.programmed);
    }
}

TEST(K210Registers, FlashProgramWrapsInsideItsPage) {
    NorFlash flash(1u << 20);
    auto period = [&](std::initializer_list<uint8_t> bytes, uint64_t at) {
        flash.select(at);
        for (uint8_t b : bytes) flash.exchange(b, at);
        flash.deselect(at);
    };
    flash.timing.pageProgram = 1000;
    period({0x06}, 0);
    period({0x02, 0x00, 0x01, 0xFE, 0x11, 0x22, 0x33}, 0);
    EXPECT_EQ(flash.memory[0x1FE], 0x11);
    EXPECT_EQ(flash.memory[0x1FF], 0x22);
    EXPECT_EQ(flash.memory[0x100], 0x33);  // wrapped to the page's start
    EXPECT_EQ(flash.memory[0x200], 0xFF);
    // Busy for the page time, then the write enable latch is clear: a second program does
    // nothing without a new 06.
    flash.select(10);
    flash.exchange(0x05, 10);
    EXPECT_EQ(flash.exchange(0x00, 10) & 1, 1);
    flash.deselect(10);
    period({0x02, 0x00, 0x00, 0x00, 0x00}, 2000);
    EXPECT_EQ(flash.memory[0], 0xFF);
}

}  // namespace
