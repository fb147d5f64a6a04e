// The sync steps with a fake device and a scripted web service: the device and settings steps'
// results and last-sync marks, the moves step's selection, uploads, records and progress, and the
// clean-up of files of long-synced moves.
#include "tests/SyncService/LegacySyncTestSupport.h"

#include "Common/DateTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace LegacyTest;
namespace SyncStep = Vermila::SyncStep;
namespace fs = std::filesystem;

// Each step checks its null arguments first and turns a failure into a Result whose code and
// message the engine passes on.
TEST(SyncSteps, DeviceAndSettingsSteps)
{
    ScratchLibrary store;
    auto device = std::make_shared<FakeDevice>();
    auto service = std::make_shared<FakeWebService>();

    // A null device is rejected before anything else, with ServiceNotFound.
    const SyncStep::Result none = SyncStep::setImSync(nullptr, true);
    EXPECT_EQ(none.code, Vivoda::ServiceNotFound);
    EXPECT_EQ(none.message, "Device was NULL!");
    // A device that is not a watch gets ServiceNotAvailable; the message puts the class name
    // between "type" and "does" with no spaces, and the check expects it exactly so.
    const SyncStep::Result notWatch = SyncStep::setImSync(device, true);
    EXPECT_EQ(notWatch.code, Vivoda::ServiceNotAvailable);
    EXPECT_EQ(notWatch.message, "Device class typeFakeDevicedoes not support writing runtime flag.");

    // A failed load: 417, both texts, Move and Settings marked failed.
    device->loadResult = DEVICE_RESULT_PROTOCOL_ERROR;
    // The device must be in the library before the load, so the failed-sync marks for Move and
    // Settings have an entry to land on.
    store.library()->addDevice(ScratchLibrary::deviceInfo());
    const SyncStep::Result load = SyncStep::loadDeviceState(device, store.library());
    // The expected message is matched verbatim, ending in "error code " with nothing after it.
    EXPECT_EQ(load.code, Vivoda::ServiceFailed);
    EXPECT_EQ(load.message,
              "exception while loading moves from device: Failed to load moves from device, error code ");
    EXPECT_FALSE(ScratchLibrary::syncTime(false).empty());
    std::string settingsFailed;
    // The Settings group is read straight from the library: the false flag asks for the failed
    // time, which the load must have set.
    store.library()->getLastSyncStatus(kSerial, Vermila::LogLibrary::SYNC_GROUP_SETTINGS, false,
                                       settingsFailed);
    EXPECT_FALSE(settingsFailed.empty());
    // A null device makes the load return ServiceNotFound as well.
    EXPECT_EQ(SyncStep::loadDeviceState(nullptr, store.library()).code, Vivoda::ServiceNotFound);

    // A 202 answer is a failure; waypoint failures are marked under Settings too.
    service->settingsCode = Vivoda::ServiceAccepted;
    const SyncStep::Result settings = SyncStep::syncSettings(device, service, store.library());
    // The service's answer code becomes the step's code unchanged, so a 202 is reported as
    // ServiceAccepted together with the failure text.
    EXPECT_EQ(settings.code, Vivoda::ServiceAccepted);
    EXPECT_EQ(settings.message, "Syncing Settings failed.");
    service->waypointsCode = Vivoda::ServiceNotFound;
    // A null library is accepted here; the failure is still reported with the service's code.
    const SyncStep::Result waypoints = SyncStep::syncWaypoints(device, service, nullptr);
    EXPECT_EQ(waypoints.code, Vivoda::ServiceNotFound);
    EXPECT_EQ(waypoints.message, "Syncing Waypoints failed.");
    // A null web service is reported as "WebService was NULL!", and a null device as "Device was
    // NULL!".
    EXPECT_EQ(SyncStep::syncSettings(device, nullptr, nullptr).message, "WebService was NULL!");
    EXPECT_EQ(SyncStep::syncWaypoints(nullptr, service, nullptr).message, "Device was NULL!");

    // The timeline step succeeds with a null web service but not with a null device.
    EXPECT_EQ(SyncStep::syncTimeline(device, nullptr).code, Vivoda::ServiceOk);
    EXPECT_EQ(SyncStep::syncTimeline(nullptr, service).code, Vivoda::ServiceNotFound);
}

// The lookup returns 0 when no status is present; a numeric value under logs.Log wins over the
// top-level one, one under tml.DeviceLog wins over both, and a value that is not a number is
// ignored, so 409 stays.
TEST(SyncSteps, QvStatusCodeLookup)
{
    pt::ptree tree;
    EXPECT_EQ(SyncStep::getQvStatusCode(tree), 0);
    tree.put("QVStatusCode", 409);
    EXPECT_EQ(SyncStep::getQvStatusCode(tree), 409);
    tree.put("logs.Log.QVStatusCode", "not a number");
    EXPECT_EQ(SyncStep::getQvStatusCode(tree), 409);
    tree.put("logs.Log.QVStatusCode", 400);
    EXPECT_EQ(SyncStep::getQvStatusCode(tree), 400);
    tree.put("tml.DeviceLog.QVStatusCode", 200);
    EXPECT_EQ(SyncStep::getQvStatusCode(tree), 200);
}

// Only children named "Log" are candidates; the checks show one with a QVSyncTime element, even an
// empty one, or with ContentStatus "invalid" is left out, and the rest keep their list order: A,
// D, E.
TEST(MoveSelection, UnsyncedAndNotInvalidInListOrder)
{
    pt::ptree logs;
    auto add = [&logs](const std::string& time, const std::string& key, const std::string& value) {
        pt::ptree entry;
        entry.put("LogTime", time);
        if (!key.empty())
            entry.put(key, value);
        logs.add_child("Log", entry);
    };
    add("A", "", "");
    add("B", "QVSyncTime", "");              // an empty element counts as synced
    add("C", "ContentStatus", "invalid");    //
    add("D", "ContentStatus", "suspicious"); // selected; the loop skips it
    add("E", "ContentStatus", "valid");
    // A child with another name is no move and must not be picked, even though it has content.
    logs.add_child("Other", pt::ptree("x"));
    std::vector<std::string> times;
    for (const pt::ptree& entry : SyncStep::selectUnsyncedMoves(logs))
        times.push_back(entry.get<std::string>("LogTime"));
    EXPECT_EQ(times, (std::vector<std::string>{"A", "D", "E"}));
}

// Each test gets a fresh scratch library, fake device, scripted service, progress recorder and log
// capture, so their states don't carry over between tests.
class MovesStep : public ::testing::Test
{
  protected:
    ScratchLibrary store;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<FakeWebService> service = std::make_shared<FakeWebService>();
    ProgressRecorder progress;
    TestSupport::LogCapture log;

    // A fixed user is passed so the records can be checked against it, and the recorder's callback
    // collects every progress report for the later checks.
    SyncStep::Result run()
    {
        return SyncStep::syncUnsyncedMoves(device, service, "user@example.org", store.library(),
                                           progress.callback());
    }
};

TEST_F(MovesStep, NothingToSend)
{
    store.library()->addDevice(ScratchLibrary::deviceInfo());
    // The only move already has a QVSyncTime, so nothing is selected: no reports, no uploads and
    // an empty message, yet the successful sync time is still recorded.
    store.addMove("2026-01-01T09:00:00", {{"QVSyncTime", "2026-01-02T00:00:00.000"}});
    const SyncStep::Result result = run();
    EXPECT_EQ(result.code, Vivoda::ServiceOk);
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_TRUE(service->uploads.empty());
    EXPECT_FALSE(ScratchLibrary::syncTime(true).empty());
}

TEST_F(MovesStep, ThreeMovesReportAndRecord)
{
    for (const char* t : {"2026-01-01T10:00:00", "2026-01-01T11:00:00", "2026-01-01T12:00:00"})
        store.addMove(t, {{"MarkedToDevice", "false"}});
    const SyncStep::Result result = run();
    EXPECT_EQ(result.code, Vivoda::ServiceOk);
    // One report comes before any move and one after each move, so three moves give 0, 33, 66 and
    // 100, which fits 100·k/3 with truncation for k = 1 and 2.
    EXPECT_EQ(progress.percents(Vermila::MOVES), (std::vector<unsigned>{0, 33, 66, 100}));
    for (std::size_t i = 0; i < progress.reports.size(); ++i) {
        EXPECT_EQ(intValue(progress.reports[i].map, "TotalMoves"), 3);
        EXPECT_EQ(intValue(progress.reports[i].map, "SyncedMoves"), i == 3 ? 3 : static_cast<int>(i));
        EXPECT_EQ(textValue(progress.reports[i].map, "ErrorMessage"), "<none>");
    }
    ASSERT_EQ(service->uploads.size(), 3u);
    // The move goes with its device subtree from the library.
    EXPECT_EQ(service->uploadTrees[0].get<std::string>("device.serial"), kSerial);
    EXPECT_EQ(service->uploadTrees[0].get<std::string>("device.model"), kModel);
    const pt::ptree entry = ScratchLibrary::entry("2026-01-01T11:00:00");
    // The accepted move gets the fake service's clock time, the user, status 200, and the
    // service's type and URL.
    EXPECT_EQ(entry.get<std::string>("QVSyncTime"), "2026-03-04T05:06:07.000");
    EXPECT_EQ(entry.get<std::string>("QVSyncUser"), "user@example.org");
    EXPECT_EQ(entry.get<std::string>("QVStatusCode"), "200");
    EXPECT_EQ(entry.get<std::string>("QVType"), "testing");
    EXPECT_EQ(entry.get<std::string>("QVUrl"), "https://fake.example/api");
    EXPECT_EQ(entry.get<std::string>("MarkedToDevice"), "false") << "only a Zunt watch is told";
    EXPECT_FALSE(ScratchLibrary::syncTime(true).empty());
    // A fully successful run records the success time and leaves the failure time empty.
    EXPECT_TRUE(ScratchLibrary::syncTime(false).empty());
}

TEST_F(MovesStep, OnlySuspiciousMovesAreReportedButNotSent)
{
    store.addMove("2026-01-01T10:00:00", {{"ContentStatus", "suspicious"}});
    store.addMove("2026-01-01T11:00:00", {{"ContentStatus", "suspicious"}});
    const SyncStep::Result result = run();
    EXPECT_EQ(result.code, Vivoda::ServiceOk);
    // Suspicious moves are selected and counted in the progress, 0, 50 and 100 for two, but none
    // is uploaded.
    EXPECT_EQ(progress.percents(Vermila::MOVES), (std::vector<unsigned>{0, 50, 100}));
    EXPECT_TRUE(service->uploads.empty()) << "nothing accepted, so no retry either";
    EXPECT_FALSE(ScratchLibrary::syncTime(true).empty());
}

TEST_F(MovesStep, UnreadableMoveIsSkippedAndTheNextSent)
{
    // The third argument false adds a move whose log file can't be read.
    store.addMove("2026-01-01T10:00:00", {}, false);
    store.addMove("2026-01-01T11:00:00");
    const SyncStep::Result result = run();
    EXPECT_TRUE(log.contains("LegacySync: reading of log failed, skipping."));
    EXPECT_EQ(service->uploads, std::vector<std::string>{"2026-01-01T11:00:00"});
    // The library marked the unreadable move suspicious; since a move went through, the retry of
    // suspicious moves reads it once more, fails again and the library gives it up as invalid.
    EXPECT_TRUE(log.contains("LegacySync::syncMovesFromLibrary: failed to load log file"));
    // The retry's failure replaces the step's success as the result, and its text also becomes the
    // last report's ErrorMessage.
    EXPECT_EQ(result.code, Vivoda::ServiceInternalServerError);
    EXPECT_EQ(result.message, "failed to load log file");
    EXPECT_EQ(textValue(progress.reports.back().map, "ErrorMessage"), "failed to load log file");
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("ContentStatus"), "invalid");

    // Without an accepted move there is no retry: the step's own failure stays.
    ScratchLibrary alone;
    alone.addMove("2026-01-01T10:00:00", {}, false);
    alone.addMove("2026-01-01T11:00:00");
    // Each entry lists the answers the fake gives, in turn, to successive uploads of that move;
    // here the readable move is refused with 503.
    service->moveAnswers["2026-01-01T11:00:00"] = {503};
    const SyncStep::Result second = run();
    EXPECT_EQ(second.code, Vivoda::ServiceNotAvailable);
    EXPECT_EQ(second.message, "syncMove failed for move 2026-01-01T11:00:00: error code ServiceNotAvailable");
    // With no retry, the unreadable move stays "suspicious" instead of being given up as invalid.
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("ContentStatus"), "suspicious");

    ScratchLibrary third;
    third.addMove("2026-01-01T10:00:00", {}, false);
    // Here the readable move is already synced, so only the unreadable one is selected, and the
    // step's own read failure gives a shorter message than the retry's.
    third.addMove("2026-01-01T11:00:00", {{"QVSyncTime", "2026-01-02T00:00:00.000"}});
    const SyncStep::Result unread = run();
    EXPECT_EQ(unread.code, Vivoda::ServiceInternalServerError);
    EXPECT_EQ(unread.message, "reading log failed");
}

// When no selected move can be loaded, the step fails and only the failure time is recorded.
TEST_F(MovesStep, NoneLoadableIsAFailedMoveSync)
{
    store.addMove("2026-01-01T10:00:00", {}, false);
    store.addMove("2026-01-01T11:00:00", {}, false);
    const SyncStep::Result result = run();
    EXPECT_EQ(result.code, Vivoda::ServiceInternalServerError);
    EXPECT_TRUE(service->uploads.empty());
    EXPECT_FALSE(ScratchLibrary::syncTime(false).empty());
    EXPECT_TRUE(ScratchLibrary::syncTime(true).empty()) << "nothing was sent: no success to record";
}

// The first move is refused with 400 twice: it is sent once in order, and again in the retry after
// the second move is accepted.
TEST_F(MovesStep, RejectedMoveIsRetriedThenInvalid)
{
    store.addMove("2026-01-01T10:00:00");
    store.addMove("2026-01-01T11:00:00");
    service->moveAnswers["2026-01-01T10:00:00"] = {400, 400};
    const SyncStep::Result result = run();
    EXPECT_EQ(service->uploads, (std::vector<std::string>{"2026-01-01T10:00:00", "2026-01-01T11:00:00",
                                                          "2026-01-01T10:00:00"}));
    // The second rejection marks it invalid and keeps 400 as its status code.
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("ContentStatus"), "invalid");
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("QVStatusCode"), "400");
    EXPECT_EQ(result.code, Vivoda::ServiceInvalidData);
    EXPECT_EQ(result.message,
              "syncing pending move failed for 2026-01-01T10:00:00, error code: ServiceInvalidData");
    EXPECT_TRUE(log.contains("LegacySync::syncMovesFromLibrary: syncing pending move failed for"));
    // Only the second move counts as synced, and the result's message is also the last report's
    // ErrorMessage.
    EXPECT_EQ(intValue(progress.reports.back().map, "SyncedMoves"), 1);
    EXPECT_EQ(textValue(progress.reports.back().map, "ErrorMessage"), result.message);

    // A retry that goes through makes the move synced and valid again.
    ScratchLibrary again;
    again.addMove("2026-01-01T10:00:00");
    again.addMove("2026-01-01T11:00:00");
    service->moveAnswers["2026-01-01T10:00:00"] = {400, 200};
    // The fixture's fake service and recorder are shared by both runs, so the first run's uploads
    // and reports are cleared.
    service->uploads.clear();
    progress.reports.clear();
    // The retry succeeds, yet the first 400 decides the result code.
    EXPECT_EQ(run().code, Vivoda::ServiceInvalidData) << "the first rejection stays in the result";
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("ContentStatus"), "valid");
    EXPECT_EQ(intValue(progress.reports.back().map, "SyncedMoves"), 2);
}

// Four moves take different failure paths: 401 is a named code, 302 has no name, -1 is a content
// error, and 12:00 is accepted.
TEST_F(MovesStep, FailureMessagesKeepTheLastFailure)
{
    store.addMove("2026-01-01T10:00:00");
    store.addMove("2026-01-01T11:00:00");
    store.addMove("2026-01-01T12:00:00");
    store.addMove("2026-01-01T13:00:00");
    service->moveAnswers["2026-01-01T10:00:00"] = {401};
    service->moveAnswers["2026-01-01T11:00:00"] = {302};
    service->moveAnswers["2026-01-01T13:00:00"] = {-1};
    const SyncStep::Result result = run();
    // The content error of the last move is recorded like a rejection; the retry that follows
    // the accepted move sends it again and it goes through, but the failure stays in the result.
    EXPECT_EQ(result.code, Vivoda::ServiceInvalidData);
    EXPECT_EQ(result.message, "syncMove failed for move 2026-01-01T13:00:00: error code ServiceInvalidData");
    EXPECT_TRUE(ScratchLibrary::entry("2026-01-01T13:00:00").count("QVSyncTime"));
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T13:00:00").get<std::string>("ContentStatus"), "valid");
    EXPECT_TRUE(log.contains(
        "LegacySync: syncMove failed for move 2026-01-01T10:00:00: error code ServiceNotAuthorized"));
    bool endsBare = false;
    // Every captured line is scanned because only the end of the line is known.
    for (const std::string& line : log.lines())
        endsBare = endsBare || line.ends_with("syncMove failed for move 2026-01-01T11:00:00: error code ");
    EXPECT_TRUE(endsBare) << "a code without a name leaves the message ending after the blank";
    EXPECT_TRUE(log.contains(
        "SyncServiceImplementation: Move content error - Exception catched while syncing with QV: "));
    // A 401 neither marks the move as a rejected content nor as synced; only its status code is
    // stored.
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").count("ContentStatus"), 0u)
        << "401 is no rejection";
    EXPECT_FALSE(ScratchLibrary::entry("2026-01-01T10:00:00").count("QVSyncTime"));
    EXPECT_EQ(ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("QVStatusCode"), "401");
    EXPECT_TRUE(ScratchLibrary::entry("2026-01-01T12:00:00").count("QVSyncTime"));
}

// Files of moves synced more than 720 hours before now are deleted; the five entries cover 721 and
// 719 hours, an unreadable time, a file outside the data directory and an entry with no Filename.
TEST(MoveFileCleanUp, OnlyLongSyncedFilesInsideTheDataDirectoryGo)
{
    ScratchLibrary store;
    TestSupport::TempDir outside("legacy_outside_");
    const std::string outsideFile = outside.file("keep.bin");
    std::ofstream(outsideFile) << "outside";
    const auto now = boost::posix_time::time_from_string("2026-03-31 12:00:00");
    // The times are written with the same formatter and the same fixed now that the clean-up is
    // given, so each age in hours is exact.
    auto hoursAgo = [&now](int h) { return Util::TimeToString(now - boost::posix_time::hours(h), true); };

    store.addMove("2026-01-01T10:00:00", {{"QVSyncTime", hoursAgo(721)}});
    store.addMove("2026-01-01T11:00:00", {{"QVSyncTime", hoursAgo(719)}});
    store.addMove("2026-01-01T12:00:00", {{"QVSyncTime", "yesterday"}});
    store.addMove("2026-01-01T13:00:00", {{"QVSyncTime", hoursAgo(900)}});
    store.addMove("2026-01-01T14:00:00", {{"QVSyncTime", hoursAgo(900)}});
    // The first entry has a markup copy beside its binary file; the fourth names a file outside.
    {
        // The library's recursive mutex is held while nodes are changed directly through
        // findLogNode.
        std::lock_guard<std::recursive_mutex> lock(store.library()->getMutex());
        store.library()->findLogNode(kSerial, "2026-01-01T10:00:00")->put("TmlFilename", "copy-10.tml");
        store.library()->findLogNode(kSerial, "2026-01-01T13:00:00")->put("Filename", outsideFile);
        // With its Filename erased, the 14:00 entry has no file to delete and isn't counted,
        // though it is long synced.
        store.library()->findLogNode(kSerial, "2026-01-01T14:00:00")->erase("Filename");
    }
    // The markup copy is created on disk so its deletion can be seen.
    std::ofstream((store.path() / "copy-10.tml").string()) << "<tml/>";
    const std::string first = ScratchLibrary::entry("2026-01-01T10:00:00").get<std::string>("Filename");
    const std::string second = ScratchLibrary::entry("2026-01-01T11:00:00").get<std::string>("Filename");
    const std::string third = ScratchLibrary::entry("2026-01-01T12:00:00").get<std::string>("Filename");

    TestSupport::LogCapture log;
    // 721 hours is past the 720-hour limit and 719 is not, so only the first entry counts, and the
    // return value is 1.
    EXPECT_EQ(Vermila::deleteExpiredMoveFiles(*store.library(), now, boost::posix_time::hours(720)), 1);
    EXPECT_FALSE(fs::exists(store.path() / first));
    EXPECT_FALSE(fs::exists(store.path() / "copy-10.tml"));
    const pt::ptree cleaned = ScratchLibrary::entry("2026-01-01T10:00:00");
    EXPECT_FALSE(cleaned.count("Filename"));
    EXPECT_FALSE(cleaned.count("TmlFilename"));
    // Only the file keys are removed, and the entry stays synced.
    EXPECT_EQ(cleaned.get<std::string>("QVSyncTime"), hoursAgo(721)) << "the sync keys stay";

    EXPECT_TRUE(fs::exists(store.path() / second));
    EXPECT_TRUE(ScratchLibrary::entry("2026-01-01T11:00:00").count("Filename"));
    EXPECT_TRUE(fs::exists(store.path() / third)) << "an unreadable sync time skips the entry";
    EXPECT_TRUE(log.contains("unreadable QVSyncTime 'yesterday'"));
    EXPECT_TRUE(fs::exists(outsideFile)) << "nothing outside the data directory is deleted";
    EXPECT_TRUE(ScratchLibrary::entry("2026-01-01T13:00:00").count("Filename"));

    // The saved index agrees (python's reader, not ours).
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    // The script counts Log elements with neither Filename nor TmlFilename in the saved index: the
    // cleaned first entry and the 14:00 entry, so 2.
    const std::string script = "import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
                               "print(len([l for l in r.iter('Log') if l.find('Filename') is None and "
                               "l.find('TmlFilename') is None]))";
    EXPECT_EQ(
        TestSupport::runCommand("python3 -c \"" + script + "\" " + (store.path() / "library.xml").string()),
        "2\n");
}
