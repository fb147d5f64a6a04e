// The virtual clock of the simulated radio as the BLE tests use it: time moves only while the
// test's thread waits through the clock, so a request and the wait that follows it meet at the
// same virtual time on every run, however slow the machine.
#include "BleTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace BleTest;

TEST_F(SimRadioTest, TimeMovesOnlyWhileTheTestThreadWaits)
{
    settle();
    const double start = sim->clock().now();
    // A device's answer to a request of this thread (the radio's timers) ...
    std::atomic<bool> answered{false};
    sim->clock().runAfter(0.05, [&] { answered = true; });
    // ... and a queued closure that pauses, as the check of a connected device does.
    std::atomic<bool> paused{false};
    sim->globalQueue()->post([&] {
        sim->clock().sleepFor(1.0);
        paused = true;
    });
    settle(); // runs the closure up to its pause; time stands still
    EXPECT_EQ(sim->clock().now(), start);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(paused);
    runFor(0.05);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(paused);
    EXPECT_DOUBLE_EQ(sim->clock().now(), start + 0.05);
    runFor(1.0);
    EXPECT_TRUE(paused);
    EXPECT_DOUBLE_EQ(sim->clock().now(), start + 1.05);
}
