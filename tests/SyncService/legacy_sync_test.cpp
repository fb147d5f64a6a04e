// The step-wise device sync with a fake device and a scripted web service: the record of a run
// for each path, the progress reports, the summaries and the result types' texts.
#include "tests/SyncService/LegacySyncTestSupport.h"

#include "SyncService/LegacySync.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace LegacyTest;
using Vermila::LegacySync;
using Vermila::StateCode;

namespace
{

using Codes = std::vector<std::pair<int, int>>;

// Flattens the run's record into pairs of state value and service code, e.g. SYNC_START with
// ServiceNotFound becomes {1, 404}.
Codes codes(const Vermila::SyncDeviceResult& result)
{
    Codes out;
    for (const StateCode& entry : *result.states)
        out.emplace_back(static_cast<int>(entry.state), static_cast<int>(entry.code));
    return out;
}

// Goes through operator<<, so the tests check the stream texts the types define.
template <class T> std::string streamed(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

TEST(LegacySyncTypes, ResultsAndTexts)
{
    Vermila::SyncStep::Result moved(Vivoda::ServiceNotFound, "gone");
    Vermila::SyncStep::Result target(std::move(moved));
    // A moved-from Result keeps its code but loses its message, both after move construction and,
    // below, after move assignment.
    EXPECT_EQ(moved.code, Vivoda::ServiceNotFound);
    EXPECT_EQ(moved.message, "");
    EXPECT_EQ(target.message, "gone");
    Vermila::SyncStep::Result assigned;
    assigned = std::move(target);
    EXPECT_EQ(target.code, Vivoda::ServiceNotFound);
    EXPECT_EQ(target.message, "");
    EXPECT_EQ(Vermila::SyncStep::Result().code, Vivoda::ServiceOk);

    const Vermila::SyncDeviceResult one({{Vermila::SYNC_START, Vivoda::ServiceOk}}, "m");
    const Vermila::SyncDeviceResult copy = one; // NOLINT(performance-unnecessary-copy-initialization)
    // Copies share one states list instead of duplicating it.
    EXPECT_EQ(one.states.get(), copy.states.get());

    struct Row {
        int value;
        const char* text;
    };
    // Values without a name, negative or positive, stream as an empty text.
    for (const Row& row : std::vector<Row>{{0, "DEVICE_RESULT_OK"},
                                           {-5, "DEVICE_RESULT_DEVICE_LOST"},
                                           {-7, "DEVICE_RESULT_NOT_VALID_DATA"},
                                           {-8, ""},
                                           {-9, ""},
                                           {-10, ""},
                                           {3, ""}})
        EXPECT_EQ(streamed(Vermila::DeviceResultName{static_cast<DeviceResult>(row.value)}), row.text)
            << row.value;
    EXPECT_EQ(streamed(static_cast<Vermila::SyncProgressState>(2)), "COMPLETE");
    EXPECT_EQ(streamed(static_cast<Vermila::SyncProgressState>(3)), "");
    EXPECT_EQ(streamed(Vermila::SYNC_FINISH_SETTINGS), "SYNC_FINISH_SETTINGS");
    EXPECT_EQ(streamed(static_cast<Vermila::SyncState>(12)), "");
    EXPECT_EQ(streamed(static_cast<Vermila::SyncState>(-1)), "");
    EXPECT_EQ(streamed(Vivoda::ServiceConflict), "ServiceConflict");
    EXPECT_EQ(streamed(static_cast<Vivoda::ServiceCode>(302)), "");
}

// One scratch library, fake device, scripted service and progress recorder per test; every run
// uses the same fixed user and key.
class LegacySyncRun : public ::testing::Test
{
  protected:
    ScratchLibrary store;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<FakeWebService> service = std::make_shared<FakeWebService>();
    ProgressRecorder progress;
    TestSupport::LogCapture log;

    // withLibrary false passes a null library, which the EarlyEnds test expects to end with 400.
    Vermila::SyncDeviceResult run(LegacySync& sync, std::shared_ptr<EndDevice> dev, bool withLibrary = true)
    {
        return sync.sync(std::move(dev), service, "user@example.org", "key",
                         withLibrary ? store.library() : nullptr, progress.callback());
    }
    Vermila::SyncDeviceResult run()
    {
        LegacySync sync;
        return run(sync, device);
    }
};

TEST_F(LegacySyncRun, EarlyEnds)
{
    LegacySync sync;
    // A null device ends at once with 404 in SYNC_START and the final state, and it is the only
    // path here that sends a progress report: one, at 100, carrying the error text.
    Vermila::SyncDeviceResult noDevice = run(sync, nullptr);
    EXPECT_EQ(codes(noDevice), (Codes{{1, 404}, {11, 404}}));
    EXPECT_EQ(noDevice.message, "Sync failed in SYNC_START");
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_EQ(progress.reports[0].percent, 100u);
    EXPECT_EQ(textValue(progress.reports[0].map, "ErrorMessage"), "Failed to start sync");

    progress.reports.clear();
    // The same LegacySync object is reused for the three early ends, so each result holds only
    // that run's entries.
    Vermila::SyncDeviceResult noLibrary = run(sync, device, false);
    EXPECT_EQ(codes(noLibrary), (Codes{{1, 400}, {11, 400}}));
    EXPECT_TRUE(progress.reports.empty());

    // This model is refused with 503 before the device is loaded or the service is asked for
    // settings, and without the final log line.
    device->model = "Kindra";
    Vermila::SyncDeviceResult kindra = run(sync, device);
    EXPECT_EQ(codes(kindra), (Codes{{1, 503}, {11, 503}}));
    EXPECT_EQ(kindra.message, "Sync failed in SYNC_START");
    EXPECT_EQ(device->loads, 0);
    EXPECT_EQ(service->settingsCalls, 0);
    EXPECT_FALSE(log.contains("LegacySync finished in state"));
}

TEST_F(LegacySyncRun, SuccessRecordsEveryStateAndReportsSettingsProgress)
{
    store.addMove("2026-01-01T10:00:00");
    const Vermila::SyncDeviceResult result = run();
    Codes expected;
    // A clean run records states 1 through 11 in order, each with 200.
    for (int s = 1; s <= 11; ++s)
        expected.emplace_back(s, 200);
    EXPECT_EQ(codes(result), expected);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(progress.percents(Vermila::SETTINGS), (std::vector<unsigned>{0, 5, 20, 40, 70, 100}));
    // With one stored move the moves progress jumps straight from 0 to 100.
    EXPECT_EQ(progress.percents(Vermila::MOVES), (std::vector<unsigned>{0, 100}));
    EXPECT_EQ(device->saves, 1);
    EXPECT_EQ(service->uploads, std::vector<std::string>{"2026-01-01T10:00:00"});
    std::string settingsTime;
    // The success time of the settings group is set only when the whole exchange succeeded.
    store.library()->getLastSyncStatus(kSerial, Vermila::LogLibrary::SYNC_GROUP_SETTINGS, true, settingsTime);
    EXPECT_FALSE(settingsTime.empty());

    // A second run on the same object returns only its own entries.
    LegacySync sync;
    // The first run's result is dropped; the second must still hold exactly 11 entries, so entries
    // do not pile up across runs.
    run(sync, device);
    EXPECT_EQ(codes(run(sync, device)).size(), 11u);
}

TEST_F(LegacySyncRun, FailurePaths)
{
    // expected lists the states the run visits; a failure skips ahead, e.g. a settings 401 goes
    // from 4 to 7, and a failed load goes from 3 to 10.
    struct Case {
        const char* name;
        Vivoda::ServiceCode settings;
        Vivoda::ServiceCode waypoints;
        DeviceResult load;
        DeviceResult save;
        bool unreadableMove;
        Codes expected;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"settings 401",
         Vivoda::ServiceNotAuthorized,
         Vivoda::ServiceOk,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_OK,
         false,
         {{1, 200}, {2, 200}, {3, 200}, {4, 401}, {7, 401}, {8, 200}, {9, 200}, {10, 200}, {11, 401}},
         "Sync failed in SYNC_SETTINGS"},
        {"waypoints 404",
         Vivoda::ServiceOk,
         Vivoda::ServiceNotFound,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_OK,
         false,
         {{1, 200},
          {2, 200},
          {3, 200},
          {4, 200},
          {5, 404},
          {7, 404},
          {8, 200},
          {9, 200},
          {10, 200},
          {11, 404}},
         "Sync failed in SYNC_WAYPOINTS"},
        {"load fails",
         Vivoda::ServiceOk,
         Vivoda::ServiceOk,
         DEVICE_RESULT_ERROR_TIMEOUT,
         DEVICE_RESULT_OK,
         false,
         {{1, 200}, {2, 200}, {3, 417}, {10, 200}, {11, 417}},
         "Sync failed in SYNC_LOAD_DEVICE_STATE"},
        {"save lost",
         Vivoda::ServiceOk,
         Vivoda::ServiceOk,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_DEVICE_LOST,
         false,
         {{1, 200},
          {2, 200},
          {3, 200},
          {4, 200},
          {5, 200},
          {6, 417},
          {7, 417},
          {8, 200},
          {9, 200},
          {10, 200},
          {11, 417}},
         "Sync failed in SYNC_SAVE_DEVICE_STATE"},
        {"moves 500",
         Vivoda::ServiceOk,
         Vivoda::ServiceOk,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_OK,
         true,
         {{1, 200},
          {2, 200},
          {3, 200},
          {4, 200},
          {5, 200},
          {6, 200},
          {7, 200},
          {8, 500},
          {9, 200},
          {10, 200},
          {11, 500}},
         "Sync failed in SYNC_UNSYNCED_MOVES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own scratch library with the device already registered.
        ScratchLibrary fresh;
        fresh.library()->addDevice(ScratchLibrary::deviceInfo());
        if (c.unreadableMove)
            fresh.addMove("2026-01-01T10:00:00", {}, false);
        // A new device per case resets its save counter; the service is reused, but each case sets
        // both of its codes.
        device = std::make_shared<FakeDevice>();
        device->loadResult = c.load;
        device->saveResult = c.save;
        service->settingsCode = c.settings;
        service->waypointsCode = c.waypoints;
        progress.reports.clear();
        const Vermila::SyncDeviceResult result = run();
        EXPECT_EQ(codes(result), c.expected);
        EXPECT_EQ(result.message, c.message);
        const bool settingsFailed = c.settings != Vivoda::ServiceOk || c.waypoints != Vivoda::ServiceOk;
        // A save is tried only when the exchange and the load succeeded, e.g. "save lost" still
        // counts one attempt, while "settings 401" counts none.
        EXPECT_EQ(device->saves, settingsFailed || c.load != DEVICE_RESULT_OK ? 0 : 1);
        std::string failed;
        fresh.library()->getLastSyncStatus(kSerial, Vermila::LogLibrary::SYNC_GROUP_SETTINGS, false, failed);
        // The failure time stays empty only when the exchange, the load and the save all
        // succeeded, e.g. "moves 500" leaves it empty because a move failure does not mark the
        // settings group.
        EXPECT_EQ(failed.empty(), !settingsFailed && c.save == DEVICE_RESULT_OK && c.load == DEVICE_RESULT_OK)
            << "Settings is marked failed by a failed exchange, save or load";
    }
}
