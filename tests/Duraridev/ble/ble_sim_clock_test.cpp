// The virtual clock of the simulated radio as the BLE tests use it: time moves only while the
// test's thread waits through the clock, so a request and the wait that follows it meet at the
// same virtual time on every run, however slow the machine.
#include "BleTestUtil.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "Duraridev/Port/BLE/PManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace BleTest;

namespace
{
// The threads other than the test's that logged a line or ran a closure of the test and have not
// ended: each marks itself once, and its mark goes when it ends.
std::atomic<int> gLiveThreads{0};
std::thread::id gTestThread;
struct ThreadMark {
    ThreadMark() { ++gLiveThreads; }
    ~ThreadMark() { --gLiveThreads; }
};
void markThisThread()
{
    thread_local ThreadMark mark;
    (void)mark;
}
bool markLoggingThread(LogLevel, const char*)
{
    if (std::this_thread::get_id() != gTestThread)
        markThisThread();
    return false;
}

// Checks after the fixture's own TearDown that every thread the test set going through the radio
// or the managers has ended.
class SimRadioThreadsTest : public SimRadioTest
{
  protected:
    void SetUp() override
    {
        SimRadioTest::SetUp();
        gTestThread = std::this_thread::get_id();
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&markLoggingThread);
    }
    void TearDown() override
    {
        SimRadioTest::TearDown();
        Vermila::setDebugLogCallback(nullptr);
        EXPECT_EQ(gLiveThreads.load(), 0) << "a thread of the radio or of a manager outlived the test";
    }
};
} // namespace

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

TEST_F(SimRadioThreadsTest, WorkUnderWayEndsWithTheTest)
{
    // The central manager checks a device that never reports its characteristics: at the test's
    // end the check still waits for them ...
    auto config = nspDevice(kDeviceA, "Watch");
    config.characteristicDiscoveryDelay.reset();
    auto dev = sim->addDevice(config);
    auto* cm = Duraridev::CManager::sharedManager();
    cm->connectDevice("Watch"); // the platform manager, powered on; the name waits for a scan
    settle();
    cm->filter().set(kDeviceA, std::nullopt);
    cm->retrieveDevices();
    runFor(2.0);
    ASSERT_EQ(dev->state(), Ble::kPeripheralConnected);
    // ... a closure sleeps through the clock ...
    auto& clock = sim->clock();
    sim->globalQueue()->post([&clock] {
        markThisThread();
        clock.sleepFor(60.0);
    });
    // ... and the peripheral manager offers its service.
    auto* pm = Duraridev::PManager::sharedManager();
    pm->setService(Duraridev::NspGatt::kServiceName, Duraridev::NspGatt::kServiceUuid,
                   std::vector<std::string>{Duraridev::NspGatt::kNotifyCharUuid},
                   std::vector<std::string>{Duraridev::NspGatt::kWriteCharUuid}, std::vector<std::string>{});
    settle();
    pm->startService();
    settle();
    EXPECT_TRUE(pm->isServicing());
    EXPECT_TRUE(cm->getGattClientUserHandles().empty()); // still being checked
    // Both managers' queues and at least one thread of the global queue.
    EXPECT_GE(gLiveThreads.load(), 3);
}
