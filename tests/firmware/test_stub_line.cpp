// The stub's line checks after a rate change and its way back to the last confirmed rate.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include "tests/firmware/stubfakes.h"

extern "C" {
#include "firmware/flash-stub/stub_core.h"
}

#include "tests/firmware/hostwire.h"

namespace {

void feed(const QByteArray& wire) {
    for (char c : wire) stub_feed(uint8_t(c));
}

QByteArray exchange(const QByteArray& wire) {
    const int before = fakeLine().sent.size();
    feed(wire);
    return fakeLine().sent.mid(before);
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

const QByteArray kGreeting = hex("c0d2000000000000000000000000c0");
const QByteArray kGreetingReply = hex("c0d2e05a43020fc0");

QByteArray rateChange(uint32_t rate) {
    return slip(request(0xD6, le32(0) + le32(4) + le32(rate)));
}

QByteArray check(uint32_t rate, uint32_t index, const QByteArray& data, uint32_t crcDelta = 0) {
    return slip(request(0xDF, le32(rate) + le32(index) + le32(8) + le32(data.size()) + data,
                        crcDelta));
}

// Every byte value, the framing bytes among them.
QByteArray allBytes() {
    QByteArray data(512, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 256);
    return data;
}

QByteArray checkReply(uint32_t rate, uint32_t index, uint32_t framing, uint32_t overruns,
                      const QByteArray& data) {
    return slip(hex("dfe0") + le32(rate) + le32(index) + le32(framing) + le32(overruns) +
                QCryptographicHash::hash(data, QCryptographicHash::Sha256) + data);
}

// Lets `micros` pass with no byte waiting, as the stub's main loop does.
void idleUntil(uint32_t micros) {
    fakeLine().micros = micros;
    stub_idle();
}

TEST(StubLine, CheckIsAnsweredWithTheLinesAccountSinceTheChangeAndTheDataAsReceived) {
    resetStubWorld();
    fakeLine().overruns = 5;  // before the change: not counted
    feed(rateChange(1500000));
    const QByteArray data = allBytes();
    EXPECT_EQ(exchange(check(1500000, 0, data)), checkReply(1500000, 0, 0, 0, data));
    // A request with a broken checksum and one with a broken escape are dropped and counted,
    // as is a buffer that filled up.
    EXPECT_EQ(exchange(check(1500000, 1, data, 1)), hex("c0dfe2c0"));
    EXPECT_EQ(exchange(hex("c0d4db41c0")), hex("c0d4e2c0"));
    fakeLine().overruns = 7;
    EXPECT_EQ(exchange(check(1500000, 2, data)), checkReply(1500000, 2, 2, 2, data));
    // A new change starts a new account.
    feed(rateChange(921600));
    EXPECT_EQ(exchange(check(921600, 0, data)), checkReply(921600, 0, 0, 0, data));
    // Longer than a check may be, or a length that disagrees with the data.
    EXPECT_EQ(exchange(check(921600, 1, QByteArray(4097, 'x'))), hex("c0dfe1c0"));
    EXPECT_EQ(exchange(slip(request(0xDF, le32(921600) + le32(2) + le32(8) + le32(10) + "abc"))),
              hex("c0dfe1c0"));
}

struct TrialCase {
    const char* name;
    // Steps: 'g' a greeting, 'G' a greeting with a byte spoilt, 'c' a line check, '9' and '4'
    // changes to 921,600 and 460,800, each at the time given beside it in microseconds.
    std::vector<std::pair<char, uint32_t>> steps;
    uint32_t lastIdle;                 // the stub idles until then
    std::vector<uint32_t> rates;       // rates the line was switched to, in order
};

void PrintTo(const TrialCase& c, std::ostream* os) {
    *os << c.name;
}

class StubTrial : public ::testing::TestWithParam<TrialCase> {};

TEST_P(StubTrial, ChangeWithoutAValidRequestGoesBackToTheConfirmedRate) {
    const TrialCase& c = GetParam();
    resetStubWorld();
    fakeLine().micros = 1000;
    feed(rateChange(1500000));
    for (const auto& [step, at] : c.steps) {
        idleUntil(at);
        switch (step) {
            case 'g':
                EXPECT_EQ(exchange(kGreeting), kGreetingReply);
                break;
            case 'G':
                feed(hex("c0d2000000000000000000000001c0"));
                break;
            case 'c':
                feed(check(1500000, 0, allBytes()));
                break;
            case '4':
                feed(rateChange(460800));
                break;
            case '9':
                feed(rateChange(921600));
                break;
        }
    }
    idleUntil(c.lastIdle);
    EXPECT_EQ(fakeLine().rates, c.rates);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StubTrial,
    ::testing::Values(
        TrialCase{"silenceJustUnderTheBound", {}, 1000 + 999999, {1500000}},
        TrialCase{"silenceGoesBack", {}, 1000 + 1000000, {1500000, 115200}},
        TrialCase{"greetingConfirms", {{'g', 500000}}, 50000000, {1500000}},
        TrialCase{"spoiltGreetingDoesNot", {{'G', 500000}}, 1001000, {1500000, 115200}},
        // Each check heard whole starts the wait again; checks alone never confirm.
        TrialCase{"checkRestartsTheWait", {{'c', 900000}}, 1899999, {1500000}},
        TrialCase{"checksDoNotConfirm", {{'c', 900000}}, 1900000, {1500000, 115200}},
        // A further change keeps the way back to the rate confirmed before.
        TrialCase{"changeDuringTrial", {{'9', 500000}}, 1500000, {1500000, 921600, 115200}},
        TrialCase{"backToTheLastConfirmed",
                  {{'g', 500000}, {'4', 600000}},
                  1600000,
                  {1500000, 460800, 1500000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StubLine, TheBoundHoldsAcrossTheCountersWrap) {
    resetStubWorld();
    fakeLine().micros = 0xFFF00000u;
    feed(rateChange(2000000));
    idleUntil(0xFFF00000u + 999999u);
    EXPECT_EQ(fakeLine().rates, std::vector<uint32_t>{2000000});
    idleUntil(0xFFF00000u + 1000000u);
    EXPECT_EQ(fakeLine().rates, (std::vector<uint32_t>{2000000, 115200}));
}

// A confirmed rate that stops working: three dropped frames in a row and a second without a
// valid request take the line back to 115,200; a valid request between them starts the count
// again, and at 115,200 there is nowhere to go.
TEST(StubLine, ConfirmedRateBringingOnlyDamagedFramesGoesBackToTheStartRate) {
    const QByteArray damaged = slip(request(0xD4, le32(0) + le32(1) + "x", 1));
    struct Row {
        const char* name;
        const char* frames;  // 'd' a damaged frame, 'g' a greeting
        uint32_t rate;
        std::vector<uint32_t> rates;
    } rows[] = {
        {"three damaged", "ddd", 1500000, {1500000, 115200}},
        {"two damaged", "dd", 1500000, {1500000}},
        {"a valid one between", "ddgd", 1500000, {1500000}},
        {"at the start rate", "dddd", 115200, {115200}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        resetStubWorld();
        fakeLine().micros = 0;
        feed(rateChange(r.rate));
        idleUntil(100000);
        feed(kGreeting);
        for (const char* f = r.frames; *f; ++f) feed(*f == 'd' ? damaged : kGreeting);
        idleUntil(1099999);
        EXPECT_EQ(fakeLine().rates.size(), 1u);
        idleUntil(5000000);
        EXPECT_EQ(fakeLine().rates, r.rates);
    }
}

// What arrived at the rate the stub left is noise: the decoder waits for the next END, so the
// host's first greeting at the old rate is answered once, and nothing else.
TEST(StubLine, HalfAFrameFromBeforeTheWayBackIsDropped) {
    resetStubWorld();
    fakeLine().micros = 0;
    feed(rateChange(1500000));
    feed(hex("c0d7000000"));
    idleUntil(1000000);
    ASSERT_EQ(fakeLine().rates, (std::vector<uint32_t>{1500000, 115200}));
    EXPECT_EQ(exchange(hex("0102") + kGreeting), kGreetingReply);
}

}  // namespace
