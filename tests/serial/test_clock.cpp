/*
 * Steps a virtual clock from 10 s to 20 s and checks that a 3 s deadline follows it, with 0 rather
 * than -7 s remaining once passed.
 */
#include "serial/clock.h"

#include <gtest/gtest.h>

TEST(VirtualClock, SleepsAdvanceTimeAtOnceAndDeadlinesFollow) {
    VirtualClock clock(10.0);
    Deadline d(clock, 3.0);
    EXPECT_FALSE(d.expired());
    EXPECT_DOUBLE_EQ(d.remaining(), 3.0);
    clock.sleepFor(2.5);
    EXPECT_DOUBLE_EQ(clock.now(), 12.5);
    EXPECT_DOUBLE_EQ(d.remaining(), 0.5);
    clock.sleepUntil(20.0);
    EXPECT_TRUE(d.expired());
    EXPECT_DOUBLE_EQ(d.remaining(), 0.0);
    clock.sleepFor(-1);  // negative sleeps change nothing
    EXPECT_DOUBLE_EQ(clock.now(), 20.0);
}
