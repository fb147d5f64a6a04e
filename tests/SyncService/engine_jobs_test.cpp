// The engine's device sync, settings check and pending-moves jobs on a started engine with a
// fake device and scripted facades: credentials, results, the TIMELINE step, the pending-moves
// passes with their callbacks and records, and the clean-up of long-synced move files.
#include "tests/SyncService/LegacySyncTestSupport.h"

#include "Common/DateTime.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace LegacyTest;
namespace fs = std::filesystem;

namespace
{

// Each call of the factory makes a new fake web service, and all of them share one script, so
// counters such as settingsCalls, uploads and createdDevices add up over every service the engine
// creates.
Vermila::SyncServiceImplementation::WebServiceFactory scripted(const std::shared_ptr<ServiceScript>& script)
{
    return [script] { return std::unique_ptr<Vivoda::WebService>(new FakeWebService(script)); };
}

// Reads a move's record from the application's log library by device serial and move time; the
// tests check the fields the engine writes there after each pass.
pt::ptree indexEntry(const std::string& serial, const std::string& time)
{
    return Vermila::LogLibrary::appInstance()->getDeviceLog(serial, time);
}

} // namespace

TEST(EngineDeviceSync, NeedsADeviceAndCredentials)
{
    auto script = std::make_shared<ServiceScript>();
    EngineRig rig(scripted(script));
    ASSERT_TRUE(rig.start());
    TestSupport::LogCapture log;
    // Without a connected device the job fails before it asks the client for any user.
    EXPECT_EQ(rig.engine->syncDevice(), Vermila::SyncResultFailed);
    EXPECT_TRUE(rig.client.events("getUser").empty()) << "nothing is asked without a device";

    auto device = std::make_shared<FakeDevice>();
    ASSERT_TRUE(rig.connect(device));
    // With haveUser false the client gives no credentials: the job must stop before loading the
    // device, fetching settings or the timeline, and without any transfer-step report.
    rig.client.haveUser = false;
    EXPECT_EQ(rig.engine->syncDevice(), Vermila::SyncResultFailed);
    EXPECT_TRUE(log.contains("Failed to get user credentials for username '' and serial 'LS0001'"));
    EXPECT_EQ(device->loads, 0);
    EXPECT_EQ(script->settingsCalls, 0);
    EXPECT_EQ(script->timelineCalls, 0);
    EXPECT_TRUE(rig.client.events("transferStepCompleted").empty());
}

TEST(EngineDeviceSync, ResultIsTheSummaryAndTheTimelineStepFollows)
{
    // The job's result follows the settings answer, while the timeline answer only sets the code
    // of the last step report: a 200 gives 200, a 202 gives 417, and a settings 401 fails the job
    // yet still reports 200 for the step.
    struct Case {
        const char* name;
        Vivoda::ServiceCode settings;
        Vivoda::ServiceCode timeline;
        Vermila::SyncResultCode expected;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"all well", Vivoda::ServiceOk, Vivoda::ServiceOk, Vermila::SyncResultOk,
         "transferStepCompleted(4,200,0)"},
        {"timeline 202", Vivoda::ServiceOk, Vivoda::ServiceAccepted, Vermila::SyncResultOk,
         "transferStepCompleted(4,417,0)"},
        {"settings 401", Vivoda::ServiceNotAuthorized, Vivoda::ServiceOk, Vermila::SyncResultFailed,
         "transferStepCompleted(4,200,0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<ServiceScript>();
        script->settingsCode = c.settings;
        script->timelineCode = c.timeline;
        EngineRig rig(scripted(script));
        ASSERT_TRUE(rig.start());
        auto device = std::make_shared<FakeDevice>();
        ASSERT_TRUE(rig.connect(device));
        // One stored move gives the sync something to upload.
        storeMove(rig.data, ScratchLibrary::deviceInfo(), "2026-01-01T10:00:00", "m1.xml");
        // Events from connecting are dropped, so the first recorded event must be the user lookup.
        rig.client.clear();
        TestSupport::LogCapture log;

        EXPECT_EQ(rig.engine->syncDevice(), c.expected);
        const std::vector<std::string> events = rig.client.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "getUser(LS0001)");
        EXPECT_EQ(events.back(), c.step) << "the timeline step is the job's last report";
        EXPECT_EQ(script->timelineCalls, 1);
        EXPECT_EQ(script->uploadUsers, std::vector<std::string>{"tester.zq@example.org"});
        EXPECT_EQ(log.contains("Sync failure! States: "), c.expected != Vermila::SyncResultOk);
        // Neither credential that the client hands out may reach the log.
        EXPECT_FALSE(log.contains("tester.zq@example.org")) << "no e-mail address in the log";
        EXPECT_FALSE(log.contains("test-user-key-ZQ")) << "no user key in the log";
    }
}

TEST(EngineSettingsCheck, NotifiesOnlyWhenSettingsChanged)
{
    auto script = std::make_shared<ServiceScript>();
    EngineRig rig(scripted(script));
    ASSERT_TRUE(rig.start());
    // Each check creates a settings entry in the service under the given serial and user, so two
    // checks leave two entries; only the one made after settingsChanged is set sends the
    // notification.
    rig.engine->checkSettingsChangedInServer("S9", "someone@example.org", "k9");
    EXPECT_TRUE(rig.client.events("notify").empty());
    script->settingsChanged = true;
    rig.engine->checkSettingsChangedInServer("S9", "someone@example.org", "k9");
    EXPECT_EQ(rig.client.events("notify"), std::vector<std::string>{"notifySettingsChangedInServer"});
    EXPECT_EQ(script->createdDevices, (std::vector<std::string>{"settings?S9/someone@example.org",
                                                                "settings?S9/someone@example.org"}));
}

class EnginePendingMoves : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(rig.start()); }

    // Members are initialised in declaration order, so script and now exist before rig takes the
    // factory and the clock.
    std::shared_ptr<ServiceScript> script = std::make_shared<ServiceScript>();
    boost::posix_time::ptime now = boost::posix_time::time_from_string("2026-03-31 12:00:00");
    // The clock reads now through this on every call, so a test can move now forward and the
    // engine sees the new time.
    EngineRig rig{scripted(script), [this] { return now; }};
};

TEST_F(EnginePendingMoves, NothingPendingRegistersSuspiciousDevicesOnly)
{
    // A suspicious move is not uploaded, but its device is registered with the service; C's move
    // already has a sync time, so it is neither sent nor registered, and the empty pass finishes
    // with 200.
    storeMove(rig.data, ScratchLibrary::deviceInfo("B"), "2026-01-01T10:00:00", "b1.xml",
              {{"ContentStatus", "suspicious"}});
    storeMove(rig.data, ScratchLibrary::deviceInfo("C"), "2026-01-01T10:00:00", "c1.xml",
              {{"QVSyncTime", "2026-01-02T00:00:00.000"}});
    EXPECT_EQ(rig.engine->syncPendingMoves(), Vermila::SyncResultOk);
    EXPECT_EQ(script->createdDevices, std::vector<std::string>{"B/tester.zq@example.org"});
    EXPECT_TRUE(script->uploads.empty());
    EXPECT_EQ(rig.client.events("pending"), std::vector<std::string>{"pendingMoveSendingFinished(200,0)"});
}

TEST_F(EnginePendingMoves, RejectedMoveIsRetriedOnlyAfterA200AndDevicesWithoutCredentialsWait)
{
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T10:00:00", "a1.xml");
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T11:00:00", "a2.xml");
    storeMove(rig.data, ScratchLibrary::deviceInfo("B"), "2026-01-01T12:00:00", "b1.xml");
    // The 11:00 move is answered 400 on both of its sends.
    script->moveAnswers["2026-01-01T11:00:00"] = {400, 400};
    // Device B has no credentials in the first pass, so its move is skipped with a log line, and
    // the pass ends in 417.
    rig.client.unknownSerials = {"B"};
    TestSupport::LogCapture log;

    // A move went through, but the pass ended in 417: the suspicious moves wait.
    EXPECT_EQ(rig.engine->syncPendingMoves(), Vermila::SyncResultFailed)
        << "a device's moves stayed behind for want of credentials";
    EXPECT_EQ(script->uploads, (std::vector<std::string>{"2026-01-01T10:00:00", "2026-01-01T11:00:00"}));
    EXPECT_EQ(rig.client.events("pendingMove"),
              (std::vector<std::string>{"pendingMoveSendingProgress", "pendingMoveSendingProgress",
                                        "pendingMoveSendingFinished(417,1)"}));
    EXPECT_TRUE(log.contains("SyncServiceImplementation: failed to get username and/or key, skipping..."));
    EXPECT_TRUE(log.contains("SyncServiceImplementation: syncing pending move failed for move "
                             "2026-01-01T11:00:00: error code 400"));

    // The accepted move gets the injected clock's time with milliseconds, plus the service type,
    // URL and user it went to.
    const pt::ptree accepted = indexEntry("A", "2026-01-01T10:00:00");
    EXPECT_EQ(accepted.get<std::string>("QVSyncTime"), "2026-03-31T12:00:00.000");
    EXPECT_EQ(accepted.get<std::string>("QVType"), "testing");
    EXPECT_EQ(accepted.get<std::string>("QVUrl"), "https://fake.example/api");
    EXPECT_EQ(accepted.get<std::string>("QVSyncUser"), "tester.zq@example.org");
    // A 400 marks the move suspicious instead of synced.
    EXPECT_EQ(indexEntry("A", "2026-01-01T11:00:00").get<std::string>("ContentStatus"), "suspicious");
    EXPECT_FALSE(indexEntry("B", "2026-01-01T12:00:00").count("QVStatusCode")) << "B's move is untouched";
    EXPECT_EQ(rig.engine->getNumberOfPendingMoves(), 1);

    // With B's credentials known, its move goes, the pass ends in 200 and the suspicious move is
    // sent once more; its second rejection makes it invalid.
    rig.client.unknownSerials.clear();
    rig.client.clear();
    // Now B's move goes first, and A's suspicious move is sent again; its second 400 turns it
    // invalid.
    EXPECT_EQ(rig.engine->syncPendingMoves(), Vermila::SyncResultOk);
    EXPECT_EQ(script->uploads, (std::vector<std::string>{"2026-01-01T10:00:00", "2026-01-01T11:00:00",
                                                         "2026-01-01T12:00:00", "2026-01-01T11:00:00"}));
    EXPECT_EQ(rig.client.events("pendingMove"),
              (std::vector<std::string>{"pendingMoveSendingProgress", "pendingMoveSendingProgress",
                                        "pendingMoveSendingFinished(200,1)"}));
    EXPECT_EQ(indexEntry("A", "2026-01-01T11:00:00").get<std::string>("ContentStatus"), "invalid");
}

TEST_F(EnginePendingMoves, FailedUploadOtherThanRejectionFailsTheJob)
{
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T10:00:00", "a1.xml");
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T11:00:00", "a2.xml");
    // A 503 on the first move fails the job with 417 and records only the status code, so the move
    // stays pending.
    script->moveAnswers["2026-01-01T10:00:00"] = {503};
    EXPECT_EQ(rig.engine->syncPendingMoves(), Vermila::SyncResultFailed);
    EXPECT_EQ(rig.client.events("pendingMoveSendingFinished"),
              std::vector<std::string>{"pendingMoveSendingFinished(417,1)"});
    const pt::ptree failed = indexEntry("A", "2026-01-01T10:00:00");
    EXPECT_FALSE(failed.count("QVSyncTime"));
    EXPECT_FALSE(failed.count("ContentStatus")) << "a 503 is no rejection: the move stays pending";
    EXPECT_EQ(failed.get<std::string>("QVStatusCode"), "503");
}

TEST_F(EnginePendingMoves, CountCleansUpFilesOfMovesSyncedLongAgo)
{
    // Builds sync times the way the records store them: the time string plus ".000".
    auto hoursAgo = [this](int h) {
        return Util::TimeToString(now - boost::posix_time::hours(h), false) + ".000";
    };
    // Files of moves synced more than 720 hours ago are removed when pending moves are counted:
    // 721 hours goes, 719 stays. The record keeps its sync time but loses Filename.
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T10:00:00", "old.xml",
              {{"QVSyncTime", hoursAgo(721)}});
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T11:00:00", "recent.xml",
              {{"QVSyncTime", hoursAgo(719)}});
    storeMove(rig.data, ScratchLibrary::deviceInfo("A"), "2026-01-01T12:00:00", "pending.xml");
    EXPECT_EQ(rig.engine->getNumberOfPendingMoves(), 1);
    EXPECT_FALSE(fs::exists(rig.data / "old.xml"));
    EXPECT_FALSE(indexEntry("A", "2026-01-01T10:00:00").count("Filename"));
    EXPECT_EQ(indexEntry("A", "2026-01-01T10:00:00").get<std::string>("QVSyncTime"), hoursAgo(721));
    EXPECT_TRUE(fs::exists(rig.data / "recent.xml"));
    EXPECT_TRUE(fs::exists(rig.data / "pending.xml"));

    // Two hours later the second one goes too.
    now += boost::posix_time::hours(2);
    EXPECT_EQ(rig.engine->getNumberOfPendingMoves(), 1);
    EXPECT_FALSE(fs::exists(rig.data / "recent.xml"));
}
