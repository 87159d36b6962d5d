#include "fixture.h"

#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"

namespace {

using Fault = K210Chip::Fault;
using Mode = K210Chip::Mode;

// The chip model driven with the loader's own framing and request builder.
class ChipModel : public FlasherTest {
  protected:
    MAIXLoader& openIsp(K210Chip& chip, FakeLineOptions options = {}) {
        MAIXLoader& loader = openLoader(&chip, std::move(options));
        chip.setMode(Mode::Isp);
        job.ISP_RECEIVE_TIMEOUT = 3;
        return loader;
    }
    ResponseTriple exchange(MAIXLoader& loader, quint16 op, const QByteArray& payload) {
        loader.write(ispRequest(op, payload));
        return ISPResponse::parse(loader.recv_one_return(), job);
    }
    static QByteArray withBadCrc(QByteArray request) {
        request[4] = char(request[4] ^ 0x01);
        return request;
    }
};

TEST_F(ChipModel, MemoryWritesLandInSram) {
    struct Row {
        const char* name;
        quint8 okReason;
        bool badCrc;
        quint32 address;
        int length;
        int reason;
        bool stored;
    } rows[] = {
        {"accepted", 0xE0, false, 0x80000000, 1024, 0xE0, true},
        {"accepted with reason 00", 0x00, false, 0x80000400, 1, 0x00, true},
        {"bad CRC", 0xE0, true, 0x80000000, 16, 0xE2, false},
        {"past SRAM", 0xE0, false, 0x80600000, 16, 0xE1, false},
        {"frame too long", 0xE0, false, 0x80000000, 1025, 0xE1, false},
    };
    for (const Row& row : rows) {
        K210Chip::Config config;
        config.memoryOkReason = row.okReason;
        K210Chip& chip = make<K210Chip>(config);
        MAIXLoader& loader = openIsp(chip);
        QByteArray data(row.length, '\0');
        for (int i = 0; i < data.size(); ++i) data[i] = char(0xC0 + i % 3);  // escapes too
        QByteArray request = ispRequest(isp_op::ISP_MEMORY_WRITE, writePayload(row.address, data));
        loader.write(row.badCrc ? withBadCrc(request) : request);
        const ResponseTriple r = ISPResponse::parse(loader.recv_one_return(), job);
        EXPECT_EQ(r.reason, row.reason) << row.name;
        EXPECT_EQ(chip.sram(row.address, row.length) == data, row.stored) << row.name;
        ASSERT_EQ(chip.requests(0xC3).size(), 1) << row.name;
        EXPECT_EQ(chip.requests(0xC3)[0].crcOk, !row.badCrc) << row.name;
    }
}

TEST_F(ChipModel, BootStartsTheStubAtItsRomRate) {
    K210Chip& chip = make<K210Chip>();
    MAIXLoader& loader = openIsp(chip);
    loader.write(ispRequest(isp_op::ISP_MEMORY_BOOT, wordsPayload({0x80000000, 0})));
    loader._port->bytesWaiting();
    EXPECT_EQ(chip.mode(), Mode::Stub);
    EXPECT_EQ(chip.chipRate(), 115200);
    EXPECT_NO_THROW(loader.flash_greeting());
    // The boot ROM's greeting means nothing to the stub.
    loader._port->write(ispGreetingRequest());
    EXPECT_EQ(ISPResponse::parse(loader.recv_one_return(), job), (ResponseTriple{0xC2, 0xE3, {}}));
}

TEST_F(ChipModel, StageZeroRateChangeOnlyOnFt2232Boards) {
    for (const char* board : {"goE", "trainer", "dan", "kd233"}) {
        K210Chip& chip = make<K210Chip>(*K210Chip::boardConfig(QString::fromLatin1(board)));
        MAIXLoader& loader = openIsp(chip);
        loader.write(ispRequest(isp_op::ISP_CHANGE_BAUDRATE, ratePayload(1523684)));
        clock.sleepFor(0.05);
        const bool ft2232 = chip.config().ft2232;
        EXPECT_EQ(chip.chipRate(), ft2232 ? 1500000 : 115200) << board;
        // At the old rate the greeting is lost on an FT2232 board; at the new one it is answered.
        if (ft2232) {
            EXPECT_THROW(loader.greeting(), TimeoutError) << board;
        }
        loader._port->setBaudRate(ft2232 ? 1500000 : 115200);
        EXPECT_NO_THROW(loader.greeting()) << board;
    }
}

// The stub is told 4,500,000 baud; the host asks its port for 300, which only the goE board's
// adapter turns into 4,500,000 on the wire.
TEST_F(ChipModel, StubRateChangeThroughTheOpenecAdapter) {
    for (bool openec : {true, false}) {
        K210Chip& chip = make<K210Chip>(*K210Chip::boardConfig(QStringLiteral("goE")));
        FakeLineOptions options;
        if (openec) options.adapterRate = &K210Chip::openecAdapterRate;
        MAIXLoader& loader = openIsp(chip, options);
        chip.setMode(Mode::Stub);
        loader.write(ispRequest(isp_op::ISP_UARTHS_BAUDRATE_SET, ratePayload(4500000)));
        clock.sleepFor(0.05);
        EXPECT_EQ(chip.chipRate(), 4500000);
        loader._port->setBaudRate(300);
        job.MAX_RETRY_TIMES = 0;
        if (openec) {
            EXPECT_NO_THROW(loader.flash_greeting());
        } else {
            EXPECT_THROW(loader.flash_greeting(), FlasherError);
        }
    }
    EXPECT_EQ(K210Chip::openecAdapterRate(250), 6000000);
    EXPECT_EQ(K210Chip::openecAdapterRate(350), 7500000);
    EXPECT_EQ(K210Chip::openecAdapterRate(115200), 115200);
}

TEST_F(ChipModel, FlashInitWriteAndErase) {
    K210Chip& chip = make<K210Chip>();
    MAIXLoader& loader = openIsp(chip);
    chip.setMode(Mode::Stub);
    const QByteArray frame = QByteArray(65536, char(0xDB)).replace(0, 5, "image");
    const auto write = [&](quint32 address, bool badCrc = false) {
        QByteArray req = ispRequest(isp_op::ISP_FLASH_WRITE, writePayload(address, frame));
        loader.write(badCrc ? withBadCrc(req) : req);
        return FlashModeResponse::parse(loader.recv_one_return());
    };
    EXPECT_EQ(write(0).reason, 0xE4) << "flash not initialised yet";
    struct InitRow {
        quint32 type;
        int reason;
    } inits[] = {{2, 0xE4}, {0, 0xE0}, {1, 0xE0}};
    for (const InitRow& row : inits) {
        const ResponseTriple r =
            exchange(loader, isp_op::FLASHMODE_FLASH_INIT, wordsPayload({row.type, 0}));
        EXPECT_EQ(r, (ResponseTriple{0xD7, row.reason, {}})) << row.type;
    }
    EXPECT_EQ(chip.flashType(), 1);
    EXPECT_EQ(write(0x10000, true).reason, 0xE2);
    EXPECT_EQ(chip.flash().mid(0x10000, 5), QByteArray(5, char(0xFF))) << "bad frame not written";
    EXPECT_EQ(write(0x10000).reason, 0xE0);
    EXPECT_EQ(chip.flash().mid(0x10000, 65536), frame);
    EXPECT_EQ(chip.flashWrittenBegin(), 0x10000u);
    EXPECT_EQ(chip.flashWrittenEnd(), 0x20000u);
    EXPECT_EQ(write(K210Chip::kFlashSize - 65535).reason, 0xE1) << "past the end of the flash";

    // A whole-chip erase takes tens of seconds on a real flash, far beyond the usual budget.
    loader.job().ISP_RECEIVE_TIMEOUT = 60;
    loader._port->write(flashEraseRequest());
    EXPECT_EQ(FlashModeResponse::parse(loader.recv_one_return()), (ResponseTriple{0xD3, 0xE0, {}}));
    EXPECT_EQ(chip.flash(), QByteArray(int(K210Chip::kFlashSize), char(0xFF)));
}

TEST_F(ChipModel, FaultRulesCountMatchingRequests) {
    K210Chip& chip = make<K210Chip>();
    MAIXLoader& loader = openIsp(chip);
    chip.addFault({0xC3, Fault::Refuse, 1, 2, 0, {}, 0xE2});  // the 2nd and 3rd frame refused
    chip.addFault({0xC2, Fault::Prefix, 0, 1, 0, hex("d100") + "hello"});
    const QByteArray data("abcd");
    QList<int> reasons;
    for (int i = 0; i < 4; ++i)
        reasons << exchange(loader, isp_op::ISP_MEMORY_WRITE,
                            writePayload(0x80000000 + 4 * i, data))
                       .reason;
    EXPECT_EQ(reasons, (QList<int>{0xE0, 0xE2, 0xE2, 0xE0}));
    EXPECT_EQ(chip.sram(0x80000004, 8), QByteArray(8, '\0')) << "refused frames are not written";
    EXPECT_EQ(chip.sram(0x8000000C, 4), data);

    loader._port->write(ispGreetingRequest());
    EXPECT_EQ(ISPResponse::parse(loader.recv_one_return(), job).text, QStringLiteral("hello"));
    EXPECT_EQ(ISPResponse::parse(loader.recv_one_return(), job), (ResponseTriple{0xC2, 0xE0, {}}));
}

TEST_F(ChipModel, UnpluggedMidExchange) {
    K210Chip& chip = make<K210Chip>();
    MAIXLoader& loader = openIsp(chip);
    chip.addFault({0xC2, Fault::Unplug});
    EXPECT_THROW(loader.greeting(), SerialError);
}

// Noise before a packet is skipped; a corrupt escape loses that reply only, and the next
// greeting, sent after the rest of it has been read past, is answered.
TEST_F(ChipModel, CorruptAndGarbageRepliesLeaveThePortOpen) {
    K210Chip& chip = make<K210Chip>();
    MAIXLoader& loader = openIsp(chip);
    chip.addFault({0xC2, Fault::Garbage, 0, 1, 0, hex("0102ff")});
    chip.addFault({0xC2, Fault::CorruptEscape, 0, 1});
    EXPECT_NO_THROW(loader.greeting()) << "noise before a packet is skipped";
    EXPECT_THROW(loader.greeting(), GarbledReplyError);
    EXPECT_TRUE(portOpen());
    loader.discard_stale_reply();
    EXPECT_NO_THROW(loader.greeting());
}

}  // namespace

namespace {

// On a line that delivers the host's bytes at once, a pacing chip answers only after the
// request could have crossed at its rate: 1,042 framed bytes at 115,200 baud take 90.5 ms.
TEST_F(ChipModel, PacedReceiveDelaysTheAnswer) {
    for (bool paced : {false, true}) {
        K210Chip::Config config;
        config.paceReceive = paced;
        K210Chip& chip = make<K210Chip>(config);
        MAIXLoader& loader = openIsp(chip);
        const double start = clock.now();
        const ResponseTriple r = exchange(loader, isp_op::ISP_MEMORY_WRITE,
                                          writePayload(0x80000000, QByteArray(1024, 'x')));
        EXPECT_EQ(r.reason, 0xE0);
        const double took = clock.now() - start;
        if (paced) {
            EXPECT_NEAR(took, 1042 * 10.0 / 115200, 1e-6);
        } else {
            EXPECT_LT(took, 1e-6);
        }
    }
}

// The chip's UART sends in order. Two replies queued a moment apart may be released by timers
// that fire the other way round (timers rounded to whole milliseconds do): the later reply
// must still leave second. Here a rate refusal sent late by a slow line, then the greeting's
// reply queued behind it.
TEST(ChipOutput, RepliesLeaveInTheOrderTheyWereQueued) {
    struct ReversingWire : Wire {
        double t = 0;
        QByteArray sent;
        std::vector<std::function<void()>> timers;
        double now() const override { return t; }
        void send(const QByteArray& bytes) override { sent += bytes; }
        void after(double, std::function<void()> fn) override { timers.push_back(std::move(fn)); }
        void setRate(qint32) override {}
        bool carriesLines() const override { return false; }
        void vanish() override {}
    } wire;
    auto framed = [](const QByteArray& packet) {
        QByteArray out(1, char(0xC0));
        for (char c : packet) {
            if (quint8(c) == 0xC0)
                out += "\xDB\xDC";
            else if (quint8(c) == 0xDB)
                out += "\xDB\xDD";
            else
                out += c;
        }
        return out + char(0xC0);
    };
    K210Chip chip;
    chip.attach(&wire);
    chip.setMode(K210Chip::Mode::Stub);
    chip.addFault({0xD6, Fault::Refuse, 0, 1, 0.3, {}, 0xE3});
    chip.received(framed(ispRequest(isp_op::ISP_UARTHS_BAUDRATE_SET, ratePayload(1500000))));
    wire.t = 0.05;
    chip.received(flashGreetingRequest());  // stored already framed
    while (!wire.timers.empty()) {
        auto fn = std::move(wire.timers.back());
        wire.timers.pop_back();
        fn();
    }
    QList<QByteArray> frames = wire.sent.split(char(0xC0));
    frames.removeAll(QByteArray());
    ASSERT_EQ(frames.size(), 2) << wire.sent.toHex().toStdString();
    EXPECT_EQ(frames[0].left(2).toHex(), "d6e3") << "the refusal first";
    EXPECT_EQ(frames[1].left(2).toHex(), "d2e0") << "then the greeting's reply";
}

}  // namespace
