// The stub's line checks and its way back after a rate change, through its K210 back end on the
// register model: the UART, the receive interrupt and the cycle counter are the chip's.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include "tests/firmware/hostwire.h"
#include "tests/firmware/k210model.h"

namespace {

using k210regs::Chip;

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

const QByteArray kGreeting = hex("d2000000000000000000000000");
const QByteArray kGreetingOk = hex("d2e05a43020f");

QByteArray checkData(int index) {
    QByteArray data(512, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 5 + index + i / 256);
    return data;
}

// A train of eight checks at 3,000,000 baud, back to back, arrives whole while the stub answers
// the earlier ones; a second without a valid request then takes the line back to 115,200 baud,
// where the host finds it again.
TEST(K210Line, ChecksArriveWholeAndTheRateGoesBackWithoutAValidRequest) {
    Chip& chip = k210model::boot({});
    k210model::takeReplies();
    const uint32_t startDivisor = chip.uartDivisor();
    k210model::send(rateRequest(3000000));
    chip.setHostBaud(3000000);
    QByteArray train;
    QList<QByteArray> expected;
    for (int i = 0; i < 8; ++i) {
        const QByteArray data = checkData(i);
        train += slip(request(0xDF, le32(3000000) + le32(uint32_t(i)) + le32(8) + le32(512) + data));
        expected << hex("dfe0") + le32(3000000) + le32(uint32_t(i)) + le32(0) + le32(0) +
                        QCryptographicHash::hash(data, QCryptographicHash::Sha256) + data;
    }
    chip.hostSend(std::vector<uint8_t>(train.begin(), train.end()));
    k210model::run();
    EXPECT_EQ(k210model::takeReplies(), expected);
    EXPECT_EQ(chip.rxOverruns, 0u);
    EXPECT_EQ(chip.garbled, 0u);

    k210model::idle(0.9);
    EXPECT_EQ(chip.uartDivisor(), 129u);  // 390 MHz / 3,000,000 - 1
    k210model::idle(0.2);
    EXPECT_EQ(chip.uartDivisor(), startDivisor);
    chip.setHostBaud(115200);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
}

// A greeting at the new rate confirms it: the stub stays there however long the line is quiet.
TEST(K210Line, AGreetingAtTheNewRateConfirmsIt) {
    Chip& chip = k210model::boot({});
    k210model::takeReplies();
    k210model::send(rateRequest(1500000));
    chip.setHostBaud(1500000);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
    k210model::idle(3.0);
    EXPECT_EQ(chip.uartDivisor(), 259u);
    k210model::send(kGreeting);
    EXPECT_EQ(k210model::takeReplies(), QList<QByteArray>{kGreetingOk});
}

}  // namespace
