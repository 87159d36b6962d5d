// The stub's core and K210 back end, unchanged but for the MMIO seam, against a register-level
// model of the chip's peripherals and a NOR flash; and the model itself against the faults the
// back end used to have.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>

#include "tests/firmware/hostwire.h"
#include "tests/firmware/k210model.h"

extern "C" {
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
const QByteArray kGreetingOk = hex("d2e05a430203");

QByteArray rateRequest(uint32_t baud) {
    return request(0xD6, le32(0) + le32(4) + le32(baud));
}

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

TEST(K210Registers, GreetingAndRateChanges) {
    struct Row {
        const char* name;
        Chip::Config config;
        uint32_t baud;
        bool accepted;
        uint32_t divisor;  // afterwards
    } rows[] = {
        {"921,600 at 390 MHz", {}, 921600, true, 422},
        {"2,000,000 at 390 MHz", {}, 2000000, true, 194},
        {"1,500,000 at 26 MHz", at26MHz(), 1500000, true, 16},
        // 26 MHz / 2,000,000 leaves 13 clocks a bit: too few to sample 16 times.
        {"2,000,000 at 26 MHz is below the sampling floor", at26MHz(), 2000000, false, 225},
        {"30,000,000 at 390 MHz is below the sampling floor", {}, 30000000, false, 3384},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Chip& chip = k210model::boot(r.config);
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
        {"type 0 reads the boot flash", 0, false, true, "d7e0ef401800"},
        {"type 0 ignores a flash on SPI0", 0, true, true, "d7e0ef401800"},
        {"type 1 prefers a flash on SPI0", 1, true, true, "d7e0c8401701"},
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
    EXPECT_EQ(bootAndInit({}, 1), hex("d7e0ef401800"));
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
    // Earlier firmware left IO 26 sampling SPI0's D1 (and with it, the controller's input).
    chip.setPad(26, 0x00B03F05);
    k210model::send(initRequest(1));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d7e0c8401701")});
    EXPECT_FALSE(chip.flash(0)->continuousRead);
    EXPECT_EQ(chip.pad(26) & 0xFF, 0u);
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
        EXPECT_EQ(bootAndInit(r.config, 0), hex("d7e0ef401800"));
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
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef401800"));
    k210model::chip().flash(1)->writeProtected = true;
    k210model::send(writeRequest(0x1000, pattern(4096, 1)));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d400")});

    // A flash whose erase never finishes: an error within the 4 KiB erase bound (1 s), and the
    // stub still answers afterwards.
    EXPECT_EQ(bootAndInit(at26MHz(), 0), hex("d7e0ef401800"));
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
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef401800"));
    NorFlash* flash = k210model::chip().flash(1);
    // A quicker chip than the datasheet's 40 s keeps the test short; the wait is the same.
    flash->timing.eraseChip = uint64_t(0.3 * k210model::chip().aclkHz());
    for (size_t a = 0; a < flash->memory.size(); a += 4096) flash->memory[a] = 0;
    const double start = k210model::seconds();
    k210model::send(hex("d3000000000000000000000000"));
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{hex("d3e0")});
    EXPECT_GT(k210model::seconds() - start, 0.3);
    EXPECT_TRUE(std::all_of(flash->memory.begin(), flash->memory.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST(K210Registers, NextRequestArrivingDuringAWriteIsKept) {
    EXPECT_EQ(bootAndInit({}, 0), hex("d7e0ef401800"));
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

// Clocks SPI0 and the FPIOA, sets SPI0 to 8-bit frames in `tmod` at 26 MHz SCLK or slower.
void setUpSpi0(Chip& chip, uint32_t tmod, uint32_t rxFrames = 1) {
    chip.write(kSysctl + 0x28, (1u << 3) | (1u << 5));
    chip.write(kSysctl + 0x2C, (1u << 6) | (1u << 20));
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

TEST(K210Registers, SpiBlocksWithoutTheirClockAreDead) {
    Chip::Config config;
    config.flashOnSpi0 = true;
    Chip chip(config);
    // FPIOA clock off: the pad words do not stick, so no id comes back.
    chip.write(kSysctl + 0x28, 1u << 5);
    chip.write(kSysctl + 0x2C, 1u << 6);
    chip.write(kFpioa + 4 * 34, 0x00B03F04);
    EXPECT_EQ(chip.read(kFpioa + 4 * 34), 0u);
    // SPI3 clock off: its registers read as zero and ignore writes.
    chip.write(kSpi3 + 0x14, 10);
    EXPECT_EQ(chip.read(kSpi3 + 0x14), 0u);
    chip.write(kSysctl + 0x2C, 1u << 9);
    chip.write(kSpi3 + 0x14, 10);
    EXPECT_EQ(chip.read(kSpi3 + 0x14), 10u);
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
        chip.write(kSpi0 + 0x10, 0);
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
