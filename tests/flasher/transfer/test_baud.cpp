#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"
#include "rig.h"
#include "tools.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QList<qint32> hostRates(const Rig& rig) {
    QList<qint32> rates;
    for (const FakeLineEvent& e : rig.bus.events(Rig::kPort))
        if (e.kind == FakeLineEvent::Rate) rates << e.baud;
    return rates;
}

TEST(Stage0, Ft2232BoardMovesToFifteenHundredThousand) {
    Rig rig("goE");
    rig.loader().change_baudrate_stage0(2000000);
    // The request carries 1,523,684 whatever was asked; the host runs 1,500,000 itself.
    EXPECT_TRUE(rig.written().startsWith(
        hexBytes("c0 c6 00 00 00 c1 38 36 8c 00 00 00 00 04 00 00 00 e4 3f 17 00 c0")));
    EXPECT_EQ(hostRates(rig), QList<qint32>{1500000});
    EXPECT_EQ(rig.chip.chipRate(), 1500000);
    EXPECT_EQ(rig.chip.requests(0xC2).size(), 1);
    EXPECT_EQ(rig.lines,
              (QStringList{"[INFO] Selected Stage0 Baudrate:  1500000 ", "[INFO] FT2232 mode "}));
    // The switch comes 0.05 s after the request.
    const auto events = rig.bus.events(Rig::kPort);
    double writeTime = -1, rateTime = -1;
    for (const FakeLineEvent& e : events) {
        if (e.kind == FakeLineEvent::Write && writeTime < 0) writeTime = e.time;
        if (e.kind == FakeLineEvent::Rate) rateTime = e.time;
    }
    EXPECT_NEAR(rateTime - writeTime, 0.05, 1e-9);
}

TEST(Stage0, SilentChipGivesUpAfterThreeGreetings) {
    Rig rig("trainer");
    rig.chip.addFault(fault(0xC2, K210Chip::Fault::Silent));
    const QString message = rig.failure([&] { rig.loader().change_baudrate_stage0(115200); });
    EXPECT_EQ(message, "[ERROR] Fast mode failed, please use slow mode by add parameter --Slow  ");
    EXPECT_EQ(rig.chip.requests(0xC2).size(), 3);
    EXPECT_FALSE(rig.portOpen());
}

TEST(Stage0, OtherBoardsOnlyLog) {
    const QList<QPair<QString, QString>> rows = {
        {"kd233", "[INFO] CH340 mode "},
        {"dan", "[INFO] CH340 mode "},
        {"bit", "[INFO] CH340 mode "},
        {"goD", "[WARN] Unknown mode "},
    };
    for (const auto& [board, line] : rows) {
        SCOPED_TRACE(board.toStdString());
        Rig rig(board);
        rig.loader().change_baudrate_stage0(1500000);
        EXPECT_EQ(rig.lines, QStringList{line});
        EXPECT_TRUE(rig.written().isEmpty());
        EXPECT_EQ(rig.loader().port().baudRate(), 115200);
    }
}

TEST(FlashModeRate, HostFollowsTheStubAndTheStubAnswersThere) {
    struct Row {
        const char* board;
        qint32 rate;
        qint32 host;  // the host port's final nominal rate
        bool openec;
    } rows[] = {
        {"goE", 2000000, 2000000, false}, {"goE", 4500000, 300, true},
        {"goE", 6000000, 250, true},      {"goE", 5000000, 5000000, true},
        {"dan", 4500000, 4500000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.board) + " " + std::to_string(r.rate));
        Rig rig(r.board, K210Chip::Mode::Stub);
        rig.loader().change_baudrate(r.rate);
        ASSERT_EQ(rig.chip.requests(0xD6).size(), 1);
        QByteArray payload(12, '\0');
        qToLittleEndian<quint32>(4, payload.data() + 4);
        qToLittleEndian<quint32>(quint32(r.rate), payload.data() + 8);
        EXPECT_EQ(rig.chip.requests(0xD6)[0].payload, payload);
        EXPECT_EQ(rig.chip.chipRate(), r.rate);
        EXPECT_EQ(rig.loader().port().baudRate(), r.host);
        QStringList expected{QStringLiteral("[INFO] Selected Baudrate:  %1 ").arg(r.rate)};
        if (r.openec) expected << "[INFO] Enable OPENEC super baudrate!!! ";
        EXPECT_EQ(rig.lines, expected);
        rig.lines.clear();
        rig.loader().flash_greeting();  // the stub is reachable at the new line rate
        EXPECT_EQ(rig.lines, QStringList{"[INFO] Boot to Flashmode Successfully "});
    }
}

// A rate the stub cannot make is refused with D6 E3 at the old rate: the job is told and goes
// on at the rate in force, within the pause it waits anyway.
TEST(FlashModeRate, ARefusedRateIsWarnedAboutAndTheLineStays) {
    Rig rig("dan", K210Chip::Mode::Stub);
    rig.chip.addFault({0xD6, K210Chip::Fault::Refuse, 0, 1, 0, {}, 0xE3});
    const double start = rig.clock.now();
    EXPECT_FALSE(rig.loader().change_baudrate(3000000));
    EXPECT_LE(rig.clock.now() - start, 0.05 + 1e-9);
    EXPECT_EQ(rig.loader().port().baudRate(), 115200);
    EXPECT_EQ(rig.lines, (QStringList{"[INFO] Selected Baudrate:  3000000 ",
                                      "[WARN] the stub refused 3000000 baud; going on at 115200 "
                                      "baud "}));
    rig.lines.clear();
    rig.loader().flash_greeting();
    EXPECT_EQ(rig.lines, QStringList{"[INFO] Boot to Flashmode Successfully "});
}

// A text the stub sends in the pause after a rate request is shown once and is no refusal.
TEST(FlashModeRate, AStubTextInThePauseIsShownAndTheRateTaken) {
    Rig rig("dan", K210Chip::Mode::Stub);
    // Escaped bytes (DB DC for C0 cannot occur in a text, DB DD for DB can) are undone.
    const QByteArray text = QStringLiteral("Flash stub: clock note \u06C0").toUtf8();
    ASSERT_TRUE(text.contains(char(0xDB)));
    // The text answers a flash init sent just before, so that it crosses the line in the pause.
    rig.chip.addFault({0xD7, K210Chip::Fault::Replace, 0, 1, 0, hexBytes("d1 00") + text});
    rig.loader().write(ispRequest(isp_op::FLASHMODE_FLASH_INIT, wordsPayload({0, 0})));
    EXPECT_TRUE(rig.loader().change_baudrate(1500000));
    EXPECT_EQ(rig.loader().port().baudRate(), 1500000);
    EXPECT_EQ(rig.lines.count(QString::fromUtf8(text)), 1) << rig.lines.join('|').toStdString();
    EXPECT_FALSE(rig.lines.join('|').contains("refused"));
}

}  // namespace
