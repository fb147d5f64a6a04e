// The sync client against a scripted engine: construction and its failure, the
// five commands with their lines and results, the callbacks' lines, the
// progress bar fed from the engine's threads, the recovery walk through nested
// checks, and credentials kept off the console.
#include "zib/Wendry.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/ZibTestUtil.h"
#include "zib/QoveloCommands.h"

#include "Common/Exceptions.h"
#include "Main/Vermila.h"
#include "tests/TestSupport.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

using namespace ZibTest;

namespace
{

// What the scripted engine does and what it was asked. The client calls it from
// the command's thread and from the engine's own threads, so everything is
// under one mutex.
struct EngineScript {
    // When false, init() reports failure and the Wendry constructor throws.
    bool initOk = true;
    // Announce a device from the worker thread after init: "" none, "normal",
    // "recovery".
    std::string announce = "normal";
    // Sends deviceDisconnected right after the announcement, from the same worker thread.
    bool disconnectAfterAnnounce = false;
    Vermila::SyncResultCode updateResult = Vermila::SyncResultOk;
    // Passed to firmwareUpdateFinished; it picks the reason line printed on failure.
    int finishedCode = 0;
    // Percentages sent in order by updateFirmware; 20 after 30 checks that the bar never moves
    // backwards.
    std::vector<int> progress = {0, 30, 20, 100};
    Vermila::SyncResultCode dumpResult = Vermila::SyncResultOk;
    Vermila::SyncResultCode syncResult = Vermila::SyncResultOk;
    bool sendOk = true;
    // Steps reported by successive recovery checks; a check without a step left
    // returns 200.
    std::deque<RecoverySteps> recovery;
    Vermila::SyncResultCode recoveryResult = Vermila::SyncResultOk;

    // Guards calls and the values captured from the client. The scripted settings above are read
    // without it.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string appKey, url;
    Qovelo::ServiceType type = Qovelo::partner;
    std::string user, key;
    // Incremented by each FakeEngine constructor and decremented by its destructor; TearDown
    // expects zero.
    std::atomic<int> engines{0};

    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> callList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Stands in for the sync engine. It records each call in the shared script and calls the client
// back from threads of its own, so the client sees both the command's thread and engine threads.
class FakeEngine : public Vermila::SyncService
{
  public:
    explicit FakeEngine(std::shared_ptr<EngineScript> script) : s(std::move(script)) { ++s->engines; }
    // The announcement threads are joined before the job because the recovery announcement can
    // lead the client to call startUpdateFirmware, which creates mJob.
    ~FakeEngine() override
    {
        // The worker may still start the job: it ends first.
        for (std::thread& t : mThreads)
            if (t.joinable())
                t.join();
        joinJob();
        --s->engines;
    }

    // The arguments are stored for the construction test. If init succeeds and an announcement is
    // scripted, a worker thread reports the device later, so it races with the client's own
    // output.
    bool init(ISyncClient* client, const std::string& appKey, Qovelo::ServiceType type,
              const std::string& url) override
    {
        s->record("init");
        mClient = client;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->appKey = appKey;
            s->type = type;
            s->url = url;
        }
        if (!s->initOk)
            return false;
        const std::string announce = s->announce;
        if (!announce.empty())
            mThreads.emplace_back([this, announce] {
                if (announce == "recovery") {
                    // The recovery path reports only the forced-update request; the client answers
                    // it by calling startUpdateFirmware on this engine.
                    mClient->startFirmwareUpdateNow("Watch", "S1");
                } else {
                    mClient->deviceConnectingSoon("Watch");
                    mClient->deviceConnected("Watch", "S1", "", {});
                }
                if (s->disconnectAfterAnnounce)
                    mClient->deviceDisconnected("S1");
            });
        return true;
    }
    // Members the tests never drive return fixed neutral values.
    std::string generateUserkey(const std::string&) override { return {}; }
    bool isDeviceConnected() const override { return true; }
    bool firmwareUpdateAvailable() override { return false; }
    int firmwareUpdateAvailable2() override { return 0; }
    void setSyncDeviceTime(bool) override {}
    bool startSyncPendingMoves() override { return false; }
    bool startSyncDevice() override { return false; }
    bool startUpdateFirmware(bool forced) override
    {
        s->record("startUpdateFirmware");
        // Holding mThreadMutex keeps this assignment from racing joinJob in the destructor.
        std::lock_guard<std::mutex> lock(mThreadMutex);
        mJob = std::thread([this, forced] { updateFirmware(forced); });
        return true;
    }
    void startCheckSettingsChangedInServer(const std::string&, const std::string&,
                                           const std::string&) override
    {
    }
    bool startDeviceRecoveryCheck() override { return false; }
    int getNumberOfPendingMoves() override { return 0; }
    void disconnectCurrentDevice() override {}
    Vermila::SyncResultCode syncDevice() override
    {
        s->record("syncDevice");
        std::string user, key;
        // The client is asked for credentials, so the test can check they reach the engine but
        // never reach the console.
        mClient->getUser(user, key, "S1");
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->user = user;
            s->key = key;
        }
        const Vermila::SyncResultCode result = s->syncResult;
        // The step report comes from a separate thread that is joined before returning, so the
        // client's step line is printed before syncDevice returns. Any non-OK result is reported
        // as Failed.
        std::thread([this, result] {
            mClient->transferStepCompleted(
                TIMELINE, result == Vermila::SyncResultOk ? Vermila::SyncResultOk : Vermila::SyncResultFailed,
                0);
        }).join();
        return result;
    }
    Vermila::SyncResultCode syncDeviceTime(bool) override { return Vermila::SyncResultOk; }
    Vermila::SyncResultCode updateFirmware(bool forced) override
    {
        s->record(forced ? "updateFirmware(forced)" : "updateFirmware");
        // Progress from a progress thread, as the engine reports it.
        std::thread([this] {
            for (int p : s->progress)
                mClient->firmwareUpdateProgress(p);
        }).join();
        mClient->firmwareUpdateFinished(s->finishedCode);
        return s->updateResult;
    }
    Vermila::SyncResultCode syncPendingMoves() override { return Vermila::SyncResultOk; }
    Vermila::SyncResultCode updateSgeeToDevice() override { return Vermila::SyncResultOk; }
    Vermila::SyncResultCode downloadSgee() override { return Vermila::SyncResultOk; }
    Vermila::SyncResultCode takeDeviceDump(const std::string& name, bool zip) override
    {
        s->record("takeDeviceDump(" + name + (zip ? ",zip)" : ")"));
        std::thread([this] {
            for (int p : {5, 10, 85, 100})
                mClient->firmwareUpdateProgress(p);
        }).join();
        return s->dumpResult;
    }
    int getBatteryLevel() override { return 0; }
    void checkSettingsChangedInServer(const std::string&, const std::string&, const std::string&) override {}
    Vermila::SyncResultCode deviceRecoveryCheck() override
    {
        // The recursive mutex lets the client's step handler run a nested deviceRecoveryCheck on
        // this same thread without deadlocking. "deviceRecoveryCheck" is recorded even when the
        // queue is empty.
        std::lock_guard<std::recursive_mutex> lock(mCheckMutex);
        s->record("deviceRecoveryCheck");
        RecoverySteps step = INVALID;
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            if (s->recovery.empty())
                return Vermila::SyncResultOk;
            step = s->recovery.front();
            s->recovery.pop_front();
        }
        // Called after s->mutex is released, so a nested check can lock it again.
        mClient->deviceRecoveryStep("S1", step);
        return s->recoveryResult;
    }
    Vermila::SyncResultCode resetCurrentDevice() override { return Vermila::SyncResultOk; }
    bool sendLogs(const LogBuffers* buffers) override
    {
        s->record(buffers ? "sendLogs(buffers)" : "sendLogs");
        return s->sendOk;
    }

    // Also called by the destructor; the lock pairs with the one in startUpdateFirmware.
    void joinJob()
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mJob.joinable())
            mJob.join();
    }

  private:
    std::shared_ptr<EngineScript> s;
    ISyncClient* mClient = nullptr;
    std::vector<std::thread> mThreads;
    std::mutex mThreadMutex;
    std::thread mJob;
    std::recursive_mutex mCheckMutex;
};

// Sets up the settings key, credentials and server the client reads, and installs a factory that
// builds a FakeEngine over a fresh script. TearDown undoes all of it and checks that no engine was
// left alive.
class WendryTest : public FrontEndTest
{
  protected:
    void SetUp() override
    {
        FrontEndTest::SetUp();
        Vermila::Settings::getSettings().put("WebService.appKey", kAppKey);
        userEmail = kEmail;
        userKey = kUserKey;
        qvServerUrl.clear();
        qvServer = Qovelo::partner;
        script = std::make_shared<EngineScript>();
        // The factory reads script when the engine is built, so a test can change script fields
        // before it creates a client.
        Wendry::setEngineFactory([this] { return new FakeEngine(script); });
        // Each pause the client asks for becomes a 2 ms sleep.
        setWendryPause([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    }
    void TearDown() override
    {
        Wendry::setEngineFactory(nullptr);
        setWendryPause(nullptr);
        Vermila::Settings::getSettings().erase("WebService");
        userEmail.clear();
        userKey.clear();
        qvServerUrl.clear();
        EXPECT_EQ(script->engines.load(), 0) << "an engine outlived its client";
        FrontEndTest::TearDown();
    }
    // Both the captured console text and every captured log line are searched for each of the
    // three secrets.
    void expectNoSecrets(const std::string& text) const
    {
        for (const char* secret : {kAppKey, kUserKey, kEmail})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
        for (const std::string& line : log.lines())
            for (const char* secret : {kAppKey, kUserKey, kEmail})
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in the log: " << line;
    }

    static constexpr const char* kAppKey = "app-key-WENDRY-0123456789";
    static constexpr const char* kUserKey = "user-key-WENDRY-42";
    static constexpr const char* kEmail = "wendry.user@example.org";

    TestSupport::LogCapture log;
    std::shared_ptr<EngineScript> script;
};

// The scale and ruler printed when a bar opens. kFullBar adds the 51 stars expected once progress
// reaches 100.
const char kBar[] = "\n0%   10   20   30   40   50   60   70   80   90   100%\n"
                    "|----|----|----|----|----|----|----|----|----|----|\n";
const std::string kFullBar = std::string(kBar) + std::string(51, '*') + "\n";

// Constructing the client is enough to print its init line and pass the settings' app key, the
// server type and qvServerUrl to the engine.
TEST_F(WendryTest, ConstructionHandsTheEngineKeyTypeAndUrl)
{
    qvServerUrl = "http://127.0.0.1:4711";
    const Captured c = runCaptured([] {
        Wendry client;
        return 0;
    });
    // The engine's worker may report the device before or after the client's own line.
    EXPECT_TRUE(contains(c.out, "ISyncClient initialized\n")) << c.out;
    EXPECT_TRUE(contains(c.out, "Device connected: Watch\n")) << c.out;
    EXPECT_EQ(script->appKey, kAppKey);
    EXPECT_EQ(static_cast<int>(script->type), 10);
    EXPECT_EQ(script->url, "http://127.0.0.1:4711");
}

TEST_F(WendryTest, FailedInitialisationThrows)
{
    script->initOk = false;
    try {
        Wendry client;
        FAIL() << "no exception";
    } catch (const VermilaException& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize SyncService");
    }
}

TEST_F(WendryTest, FirmwareUpdateCommand)
{
    script->finishedCode = 0;
    Captured c = runCaptured(do_wendry_firmware_update);
    EXPECT_EQ(c.result, 0);
    // The client's own line and the engine worker's announcement come from two threads, in
    // either order; the command waits for the announcement before it goes on.
    const std::string tail = "Updating firmware with SyncService...\n" + kFullBar + "\nDone.\n";
    // Both orders are accepted because the two lines come from different threads.
    EXPECT_TRUE(c.out == "ISyncClient initialized\nDevice connected: Watch\n" + tail ||
                c.out == "Device connected: Watch\nISyncClient initialized\n" + tail)
        << c.out;
    EXPECT_EQ(script->callList(), (std::vector<std::string>{"init", "updateFirmware(forced)"}));

    // Failure codes name their reason; quiet keeps the first line and "Failed.".
    const struct {
        int code;
        const char* line;
    } reasons[] = {{3, "SyncService: error occured\n"},
                   {5, "SyncService: failed to contact server\n"},
                   {6, "SyncService: failed to start updating the device\n"},
                   {7, "SyncService: failed to finish device update\n"},
                   {8, "SyncService: failed to restore settings\n"}};
    // Each finished code must print its reason line between the bar and "Failed."; updateResult
    // Failed makes the command return -1.
    for (const auto& r : reasons) {
        script->finishedCode = r.code;
        script->updateResult = Vermila::SyncResultFailed;
        c = runCaptured(do_wendry_firmware_update);
        EXPECT_EQ(c.result, -1);
        EXPECT_TRUE(contains(c.out, kFullBar + "\n" + r.line + "Failed.\n")) << c.out;
    }
    // finishedCode is still 8 from the last pass of the loop. The expected text has no init or
    // device lines and no blank line before "Failed.".
    quiet = 1;
    c = runCaptured(do_wendry_firmware_update);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, std::string("Updating firmware with SyncService...\n") + kFullBar + "Failed.\n");
    expectNoSecrets(c.out);
}

TEST_F(WendryTest, DeviceInRecoveryModeStartsTheForcedUpdateAndReleasesTheWait)
{
    script->announce = "recovery";
    script->progress = {0, 30, 20};
    const Captured c = runCaptured([] {
        Wendry client;
        // Only the recovery announcement is sent, so the loop ends only because the forced update
        // marks the device connected.
        while (!client.isDeviceConnected())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    });
    EXPECT_TRUE(contains(c.out, "Device not OK, starting forced firmware update.\n")) << c.out;
    const auto calls = script->callList();
    // calls[0] is "init"; the forced update is started from the worker through
    // startUpdateFirmware, not run inline.
    EXPECT_EQ(calls[1], "startUpdateFirmware");
}

TEST_F(WendryTest, ProgressFollowsTheHighestPercentage)
{
    script->announce.clear();
    script->progress.clear(); // the forced update job reports nothing itself
    Wendry client;
    // Before startFirmwareUpdateNow there is no bar, so 50 is dropped and the count stays 0.
    std::thread([&client] { client.firmwareUpdateProgress(50); }).join(); // no bar yet: ignored
    EXPECT_EQ(client.progressCount(), 0u);
    std::vector<unsigned long> counts;
    testing::internal::CaptureStdout();
    client.startFirmwareUpdateNow("Watch", "S1");
    for (int p : {0, 30, 20, 100}) {
        std::thread([&client, p] { client.firmwareUpdateProgress(p); }).join();
        counts.push_back(client.progressCount());
    }
    testing::internal::GetCapturedStdout();
    // The count holds the highest percentage seen, so the late 20 leaves it at 30.
    EXPECT_EQ(counts, (std::vector<unsigned long>{0, 30, 30, 100}));
    EXPECT_TRUE(client.isDeviceConnected());
}

// Without an announcement, dump prints its header and bar scale, finds no device, and returns
// false with no stars drawn.
TEST_F(WendryTest, DumpOpensItsBarBeforeLookingForADevice)
{
    script->announce.clear();
    Captured c = runCaptured([] {
        Wendry client;
        return client.dump() ? 0 : -1;
    });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, std::string("ISyncClient initialized\nTaking device dump with SyncService...\n") + kBar);
    script->announce = "normal";
    c = runCaptured(do_wendry_device_dump);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(contains(c.out, "Taking device dump with SyncService...\n" + kFullBar + "Done.\n")) << c.out;
    // The command names the dump "dumpster.bin" and asks for it zipped.
    EXPECT_EQ(script->callList().back(), "takeDeviceDump(dumpster.bin,zip)");
}

// Each check pops one queued step and reports it; the client's handler decides whether to update
// and check again, which nests the checks.
TEST_F(WendryTest, RecoveryWalksTheStepsThroughNestedChecks)
{
    script->recovery = {RESET, FORCED_FIRMWARE, FORCED_FIRMWARE_NO_RESTORE, CONTACT_CENTER};
    script->progress = {100};
    const Captured c = runCaptured(do_wendry_device_recovery);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(contains(c.out, "Device recovery with SyncService...\nRecovery "
                                "step: RECOVERY_STEP_RESET\n"))
        << c.out;
    EXPECT_TRUE(contains(c.out, "Recovery step: RECOVERY_STEP_FORCED_FIRMWARE\n"));
    EXPECT_TRUE(contains(c.out, "Recovery step: RECOVERY_STEP_FORCED_FIRMWARE_NO_RESTORE\n"));
    EXPECT_TRUE(contains(c.out, "Recovery step: RECOVERY_STEP_CONTACT_CENTER\nDone.\n"));
    // Four steps give four checks. Only FORCED_FIRMWARE adds an update, and CONTACT_CENTER ends
    // the walk without a fifth check.
    EXPECT_EQ(script->callList(), (std::vector<std::string>{"init", "deviceRecoveryCheck",
                                                            "deviceRecoveryCheck", "updateFirmware(forced)",
                                                            "deviceRecoveryCheck", "deviceRecoveryCheck"}));
}

TEST_F(WendryTest, SendLogsDoesNotWaitForADevice)
{
    script->announce.clear();
    Captured c = runCaptured(do_wendry_send_lib_metadata);
    EXPECT_EQ(c.result, 0);
    // The wait line is printed, but with nothing announced the command goes on at once. The send
    // result alone picks "Done." or "Failed.".
    EXPECT_EQ(c.out, "ISyncClient initialized\nwait for device to "
                     "connect...\nStarting to send the log...\n"
                     "Sending device logs to  Qovelo...Done.\n");
    script->sendOk = false;
    c = runCaptured(do_wendry_send_lib_metadata);
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "Sending device logs to  Qovelo...Failed.\n"));
    expectNoSecrets(c.out);
}

TEST_F(WendryTest, OutputToQoveloSyncsAndReportsTheTimelineStep)
{
    // The device disconnects right after connecting, so the sync runs after the device has gone
    // again.
    script->disconnectAfterAnnounce = true;
    Captured c = runCaptured([] { return output_to_qovelo(LOG_LEVEL_ERROR); });
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(contains(c.out, "Waiting for device...\n"));
    EXPECT_TRUE(contains(c.out, "Starting sync...\nSyncing device with Qovelo..."
                                "Step: TRANSFER_STEP_TIMELINE status: OK\nDone.\n"))
        << c.out;
    // The fixture's email and user key reach the engine through getUser, while expectNoSecrets
    // below confirms neither is printed.
    EXPECT_EQ(script->user, kEmail);
    EXPECT_EQ(script->key, kUserKey);
    EXPECT_EQ(Vermila::getDebugLevel(), LOG_LEVEL_ERROR);
    expectNoSecrets(c.out);

    script->syncResult = Vermila::SyncResultFailed;
    c = runCaptured([] { return output_to_qovelo(LOG_LEVEL_ERROR); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "Step: TRANSFER_STEP_TIMELINE status: Failed with code: 417\nFailed.\n"))
        << c.out;

    // Missing credentials stop it before an engine exists.
    userKey.clear();
    const int before = static_cast<int>(script->callList().size());
    testing::internal::CaptureStderr();
    c = runCaptured([] { return output_to_qovelo(LOG_LEVEL_ERROR); });
    // With the user key empty, the error goes to stderr and no engine call is recorded, so the
    // call list keeps its earlier length.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError: userkey / user email missing\n\n");
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(static_cast<int>(script->callList().size()), before);
}

} // namespace
