/*
 * Runs the seven DTR/RTS reset sequences of MAIXLoader against a simulated K210 chip and checks
 * what they do to the lines and to the chip. kSequences is the shared table: one test compares its
 * line states with the chip's line history, another its order with the loader's own table, and a
 * third indexes the expected chip modes by it. Time comes from the fixture's clock, so the line
 * has to catch up with that clock before the chip's mode is read.
 */
#include "fixture.h"

#include "flasher/job/errors.h"

namespace {

using Mode = K210Chip::Mode;
using Wiring = K210Chip::Wiring;

struct Sequence {
    const char* name;
    void (MAIXLoader::*run)();
    // DTR and RTS (1 = asserted) after each of the three steps.
    int states[3][2];
};

// The order matters: the name check and the rows of expected modes are matched to this table by
// index.
const Sequence kSequences[] = {
    {"reset_to_isp_kd233", &MAIXLoader::reset_to_isp_kd233, {{0, 0}, {1, 0}, {0, 1}}},
    {"reset_to_boot_kd233", &MAIXLoader::reset_to_boot_kd233, {{0, 0}, {1, 0}, {0, 0}}},
    {"reset_to_isp_dan", &MAIXLoader::reset_to_isp_dan, {{0, 0}, {0, 1}, {1, 0}}},
    {"reset_to_boot_dan", &MAIXLoader::reset_to_boot_dan, {{0, 0}, {0, 1}, {0, 0}}},
    {"reset_to_isp_goD", &MAIXLoader::reset_to_isp_goD, {{1, 1}, {1, 0}, {1, 0}}},
    {"reset_to_boot_goD", &MAIXLoader::reset_to_boot_goD, {{0, 0}, {1, 0}, {1, 1}}},
    {"reset_to_boot_maixgo", &MAIXLoader::reset_to_boot_maixgo, {{0, 0}, {1, 0}, {0, 0}}},
};

class Resets : public FlasherTest {};

TEST_F(Resets, LineStatesAfterEachStep) {
    for (const Sequence& seq : kSequences) {
        K210Chip& chip = make<K210Chip>();
        MAIXLoader& loader = openLoader(&chip);
        const double t0 = clock.now();
        (loader.*seq.run)();
        // Three waits of 0.1 s; the tolerance covers floating-point rounding, not a real delay.
        EXPECT_NEAR(clock.now() - t0, 0.3, 1e-9) << seq.name;
        for (int step = 0; step < 3; ++step) {
            // The state the chip saw last before the step's 0.1 s wait ended.
            const double t = t0 + 0.1 * step + 1e-6;
            // Serves a step that changes nothing since opening: reset_to_isp_goD starts with both
            // lines asserted, which is how the port opened.
            K210Chip::LineState seen{0, true, true};  // as the port opened
            for (const auto& s : chip.lineHistory())
                if (s.time <= t) seen = s;
            EXPECT_EQ(int(seen.dtr), seq.states[step][0]) << seq.name << " step " << step + 1;
            EXPECT_EQ(int(seen.rts), seq.states[step][1]) << seq.name << " step " << step + 1;
        }
    }
}

TEST_F(Resets, SequencesTableHoldsTheSevenOperations) {
    const auto& table = MAIXLoader::resetSequences();
    // Stops the test on a size mismatch, because the loop below indexes kSequences by the size of
    // the other table.
    ASSERT_EQ(table.size(), std::size(kSequences));
    for (size_t i = 0; i < table.size(); ++i) EXPECT_STREQ(table[i].name, kSequences[i].name);
}

// What each board's chip does after each sequence: only the board's own entry sequence (and
// on dan boards also the goD one, which releases RTS while DTR holds IO16 low) reaches ISP.
TEST_F(Resets, ModeReachedPerWiring) {
    // Index 5 is reset_to_boot_goD, which ends with both lines asserted and so leaves the chip Off
    // on all three wirings.
    struct Row {
        Wiring wiring;
        const char* wiringName;
        Mode after[7];  // in the order of kSequences
    } rows[] = {
        {Wiring::Dan,
         "dan",
         {Mode::Off, Mode::Firmware, Mode::Isp, Mode::Firmware, Mode::Isp, Mode::Off,
          Mode::Firmware}},
        {Wiring::Kd233,
         "kd233",
         {Mode::Isp, Mode::Firmware, Mode::Off, Mode::Firmware, Mode::Off, Mode::Off,
          Mode::Firmware}},
        {Wiring::GoD,
         "goD",
         {Mode::Firmware, Mode::Firmware, Mode::Firmware, Mode::Firmware, Mode::Isp, Mode::Off,
          Mode::Firmware}},
    };
    for (const Row& row : rows) {
        for (size_t i = 0; i < std::size(kSequences); ++i) {
            K210Chip::Config config;
            config.wiring = row.wiring;
            // A new chip for each pair, so that no mode is carried over from the sequence before.
            K210Chip& chip = make<K210Chip>(config);
            MAIXLoader& loader = openLoader(&chip);
            EXPECT_EQ(chip.mode(), Mode::Off) << "opening asserts both lines";
            (loader.*kSequences[i].run)();
            loader._port->bytesWaiting();  // lets the line catch up with the clock
            EXPECT_EQ(chip.mode(), row.after[i]) << row.wiringName << " " << kSequences[i].name;
        }
    }
}

TEST_F(Resets, EntrySequenceThenGreetingPerBoard) {
    struct Row {
        const char* board;
        void (MAIXLoader::*entry)();
        void (MAIXLoader::*other)();
    } rows[] = {
        {"dan", &MAIXLoader::reset_to_isp_dan, &MAIXLoader::reset_to_isp_kd233},
        {"trainer", &MAIXLoader::reset_to_isp_dan, &MAIXLoader::reset_to_isp_kd233},
        {"kd233", &MAIXLoader::reset_to_isp_kd233, &MAIXLoader::reset_to_isp_dan},
        {"goE", &MAIXLoader::reset_to_isp_kd233, &MAIXLoader::reset_to_isp_goD},
        {"goD", &MAIXLoader::reset_to_isp_goD, &MAIXLoader::reset_to_isp_kd233},
    };
    for (const Row& row : rows) {
        K210Chip& chip = make<K210Chip>(*K210Chip::boardConfig(QString::fromLatin1(row.board)));
        MAIXLoader& loader = openLoader(&chip);
        (loader.*row.other)();
        // The wrong sequence runs first on the same chip and port: its greeting must time out, and
        // that failure must not spoil the right entry that follows.
        EXPECT_THROW(loader.greeting(), TimeoutError) << row.board;
        (loader.*row.entry)();
        EXPECT_NO_THROW(loader.greeting()) << row.board;
    }
}

TEST_F(Resets, ChipHeldInResetStartsItsFirmwareWhenThePortCloses) {
    K210Chip::Config config;
    config.wiring = Wiring::GoD;
    K210Chip& chip = make<K210Chip>(config);
    MAIXLoader& loader = openLoader(&chip);
    // Leaves both lines asserted, which holds a goD chip in reset until closing the port releases
    // them.
    loader.reset_to_boot_goD();
    loader._port->bytesWaiting();
    EXPECT_EQ(chip.mode(), Mode::Off);
    loader._port->close();
    EXPECT_EQ(chip.mode(), Mode::Firmware);
}

}  // namespace
