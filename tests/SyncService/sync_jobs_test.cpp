// The start operations and the progress thread: the job slot, the two recovery-check slots, the
// settings checks, exceptions in job threads, the destructor that ends every thread, and the
// percentages of timed and device-following progress spans.
#include "SyncEngineFakes.h"

#include <gtest/gtest.h>

#include <future>

namespace
{

using namespace SyncEngineTest;
using Vermila::SyncServiceTestAccess;

// Fixture that starts one engine per test in SetUp and collects the percentages the progress
// thread reports, under its own mutex and condition variable.
class SyncJobs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dirs = std::make_unique<EngineDirs>();
        engine = std::make_unique<TestEngine>(dirs->data.string(), dirs->config.string(), dirs->tmp.string());
        engine->setTiming(fastTiming());
        engine->setWebServiceFactory([] { return std::make_unique<FakeWebService>(); });
        ASSERT_TRUE(engine->init(&client, "app-key", Qovelo::unknown, "http://127.0.0.1:9"));
    }
    // Unlike the engine fixture's helper, this one waits for deviceConnected, so the device is
    // current when it returns.
    std::shared_ptr<FakeEndDevice> connect()
    {
        auto device = std::make_shared<FakeEndDevice>("SNA", "Alpha");
        engine->deviceFound(device);
        EXPECT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));
        return device;
    }

    // Percentages the progress callback received, and a wait for one of them.
    std::vector<int> percents() const
    {
        std::lock_guard<std::mutex> lock(mPercentMutex);
        return mPercents;
    }
    // The sink can be called from another thread; it records under the mutex and notifies after
    // releasing it.
    std::function<void(int)> percentSink()
    {
        return [this](int percent) {
            {
                std::lock_guard<std::mutex> lock(mPercentMutex);
                mPercents.push_back(percent);
            }
            mPercentChanged.notify_all();
        };
    }
    // Waits up to 60 s for the value to appear anywhere in the list so far, and returns false on
    // timeout.
    bool waitForPercent(int percent)
    {
        std::unique_lock<std::mutex> lock(mPercentMutex);
        return mPercentChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(mPercents.begin(), mPercents.end(), percent) != mPercents.end();
        });
    }
    void clearPercents()
    {
        std::lock_guard<std::mutex> lock(mPercentMutex);
        mPercents.clear();
    }

    RecordingClient client;
    std::unique_ptr<EngineDirs> dirs;
    std::unique_ptr<TestEngine> engine;

  private:
    // mutable so that the const percents() can lock it.
    mutable std::mutex mPercentMutex;
    std::condition_variable mPercentChanged;
    std::vector<int> mPercents;
};

TEST_F(SyncJobs, SecondStartWaitsForTheRunningJobAndStartsNothing)
{
    Gate gate;
    std::atomic<int> syncRuns{0};
    std::atomic<int> moveRuns{0};
    std::atomic<bool> firstEnded{false};
    engine->syncDeviceBody = [&] {
        // Only the first run blocks on the gate, so later runs of the body end at once.
        if (++syncRuns == 1) {
            gate.wait();
            firstEnded = true;
        }
        return Vermila::SyncResultOk;
    };
    engine->pendingMovesBody = [&] {
        ++moveRuns;
        return Vermila::SyncResultOk;
    };

    ASSERT_TRUE(engine->startSyncDevice());
    auto second = std::async(std::launch::async, [&] { return engine->startSyncDevice(); });
    // Still pending after 200 ms, so the second start is waiting for the running job.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    gate.open();
    // Once the first job ends, the waiting start returns false and runs nothing, as syncRuns of 1
    // shows.
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(firstEnded);
    EXPECT_EQ(syncRuns, 1);

    EXPECT_TRUE(engine->startSyncDevice());
    // The slot holds the third call's thread, ended or not: pending moves find it taken.
    EXPECT_FALSE(engine->startSyncPendingMoves());
    // The refused pending-moves start waited for the third sync job to end, so both sync runs have
    // happened by now.
    EXPECT_EQ(syncRuns, 2);
    // After a refusal the slot is free, so the next start succeeds; firmware then finds pending
    // moves in the slot and is refused the same way.
    EXPECT_TRUE(engine->startSyncPendingMoves());
    EXPECT_FALSE(engine->startUpdateFirmware(true));
    EXPECT_EQ(moveRuns, 1);
}

// Each engine has two recovery-check slots: while both are held, the third and fourth starts are
// refused, and destroying the engine joins the two runs.
TEST_F(SyncJobs, TwoRecoveryChecksPerEngine)
{
    std::atomic<int> runs{0};
    engine->recoveryBody = [&] {
        ++runs;
        return Vermila::SyncResultOk;
    };
    EXPECT_TRUE(engine->startDeviceRecoveryCheck());
    EXPECT_TRUE(engine->startDeviceRecoveryCheck());
    EXPECT_FALSE(engine->startDeviceRecoveryCheck());
    EXPECT_FALSE(engine->startDeviceRecoveryCheck());
    engine.reset();
    EXPECT_EQ(runs, 2);
}

TEST_F(SyncJobs, NoExceptionLeavesAThreadAndOwedCallbacksArrive)
{
    TestSupport::LogCapture log;
    auto fail = [] { return std::runtime_error("job broke"); };
    engine->pendingMovesBody = [&]() -> Vermila::SyncResultCode { throw fail(); };
    engine->firmwareBody = [&](bool) -> Vermila::SyncResultCode { throw fail(); };
    engine->syncDeviceBody = [&]() -> Vermila::SyncResultCode { throw fail(); };
    engine->recoveryBody = [&]() -> Vermila::SyncResultCode { throw fail(); };
    engine->settingsBody = [&] { throw fail(); };

    ASSERT_TRUE(engine->startSyncPendingMoves());
    // The body threw, yet the finish callback the client is owed still arrives with these
    // arguments.
    ASSERT_TRUE(client.waitFor("pendingMoveSendingFinished(417,0)"));
    EXPECT_FALSE(engine->startUpdateFirmware(false)); // frees the slot
    ASSERT_TRUE(engine->startUpdateFirmware(false));
    ASSERT_TRUE(client.waitFor("firmwareUpdateFinished(6)"));
    EXPECT_FALSE(engine->startSyncDevice());
    ASSERT_TRUE(engine->startSyncDevice());
    ASSERT_TRUE(engine->startDeviceRecoveryCheck());
    engine->startCheckSettingsChangedInServer("SNA", "user", "key");
    // Destruction joins every job thread, so the logged exceptions of all three jobs are present
    // before the checks.
    engine.reset();
    EXPECT_TRUE(log.contains("SyncServiceImplementation: syncDevice ended by an exception: job broke"));
    EXPECT_TRUE(
        log.contains("SyncServiceImplementation: deviceRecoveryCheck ended by an exception: job broke"));
    EXPECT_TRUE(log.contains(
        "SyncServiceImplementation: checkSettingsChangedInServer ended by an exception: job broke"));
}

TEST_F(SyncJobs, DestructorEndsAndJoinsEveryThread)
{
    connect();
    // Counts bodies that slept 200 ms: one sync, two recovery checks and two settings checks make
    // the 5 checked below.
    std::atomic<int> ended{0};
    auto slowly = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++ended;
    };
    engine->syncDeviceBody = [&] {
        slowly();
        return Vermila::SyncResultOk;
    };
    engine->recoveryBody = [&] {
        slowly();
        return Vermila::SyncResultOk;
    };
    engine->settingsBody = slowly;
    // A job that waits for a restart that never comes is woken by the destructor.
    std::atomic<int> restarted{-1};
    engine->firmwareBody = [&](bool) {
        SyncServiceTestAccess::beginRestartWait(*engine, "SNA");
        restarted = SyncServiceTestAccess::waitForDeviceRestart(*engine) ? 1 : 0;
        return Vermila::SyncResultFailed;
    };

    ASSERT_TRUE(engine->startSyncDevice());
    ASSERT_TRUE(engine->startDeviceRecoveryCheck());
    ASSERT_TRUE(engine->startDeviceRecoveryCheck());
    engine->startCheckSettingsChangedInServer("SNA", "user", "key");
    engine->startCheckSettingsChangedInServer("SNA", "user", "key");
    // A 1000 s timed span keeps a progress thread running, which the destructor must also end.
    SyncServiceTestAccess::startProgress(*engine, 0.0f, 1.0f, percentSink(), 1000.0f);
    EXPECT_FALSE(engine->startUpdateFirmware(true)); // waits for the sync job
    EXPECT_GE(ended, 1) << "the second start waited for the sync job";
    ASSERT_TRUE(engine->startUpdateFirmware(true));
    // Polls until the firmware job is blocked in its restart wait, so the destructor has a waiting
    // job to wake.
    while (!SyncServiceTestAccess::waitingForRestart(*engine))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    engine.reset();
    EXPECT_EQ(ended, 5);
    // The destructor wakes the restart wait, which then answers false.
    EXPECT_EQ(restarted, 0);
}

TEST_F(SyncJobs, TimedSpanRisesAQuarterPercentPerReportUpTo95)
{
    connect();
    // 120 reports make the span: a quarter of a percent of the 30 per report.
    SyncServiceTestAccess::startProgress(*engine, 0.65f, 0.30f, percentSink(), 0.12f);
    // Report k, counted from 0, should be min(95, 65 + (k+1)/4): k=0 gives 65, k=3 gives 66, and
    // k=119 reaches 95.
    ASSERT_TRUE(waitForPercent(95));
    // The extra 20 ms collects more reports, to show the value then stays at 95.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SyncServiceTestAccess::stopProgress(*engine);
    const std::vector<int> got = percents();
    ASSERT_GE(got.size(), 120u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        const int expected = std::min(95, 65 + static_cast<int>((k + 1) / 4));
        ASSERT_EQ(got[k], expected) << "report " << k;
    }
    EXPECT_EQ(got.front(), 65);
    EXPECT_EQ(got.back(), 95);
}

TEST_F(SyncJobs, DeviceFollowingSpanAndStops)
{
    auto device = connect();
    device->setProgress(0.5f);
    // A span without duration starts the device's progress from 0.
    SyncServiceTestAccess::startProgress(*engine, 0.5f, 0.5f, percentSink(), 0.0f);
    // The device already reported 0.5, but a new span counts the device's progress from 0, so the
    // first value is the span start of 50.
    ASSERT_TRUE(waitForPercent(50));
    device->setProgress(0.5f);
    // Device progress of 0.5 maps to 50 + 0.5 × 50 = 75.
    ASSERT_TRUE(waitForPercent(75));

    // A new span replaces the running one; past 1 the value stops at 100.
    clearPercents();
    SyncServiceTestAccess::startProgress(*engine, 0.9f, 0.5f, percentSink(), 0.0f);
    device->setProgress(1.0f);
    // Starting at 0.9 with a width of 0.5, a device progress of 1.0 would give 140, which is
    // clamped to 100.
    ASSERT_TRUE(waitForPercent(100));
    SyncServiceTestAccess::stopProgress(*engine);
    for (int p : percents())
        EXPECT_LE(p, 100);

    TestSupport::LogCapture log;
    // Stopping again, when no span is running, logs that the join threw.
    SyncServiceTestAccess::stopProgress(*engine);
    EXPECT_TRUE(
        log.contains("SyncServiceImplementation::stopProgressUpdate: Thread::join() threw exception"));
}

} // namespace
