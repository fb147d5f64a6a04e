// ZuntDevice against the simulated Zunt watch: the log book, its sync state, moves into binary
// log files, the event log and the timeline.
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"

#include "tests/Device/Logging/PMEM/PMemTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using namespace ZuntTest;

namespace
{

// Copies the half-open range [from, to) of the bytes. Both bounds must lie within the vector and
// from must not exceed to, or the iterators leave the buffer.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Stores a library log for the rig's device under the given LogTime, always with Filename
// "stored.bin". MarkedToDevice is written only when marked is false, so a marked log has no such
// key at all. QVSyncTime is set only when qvSynced is true.
void addStoredLog(ZuntRig& r, const std::string& time, bool marked = true, bool qvSynced = false)
{
    pt::ptree info;
    info.put("LogTime", time);
    info.put("Filename", "stored.bin");
    if (!marked)
        info.put("MarkedToDevice", false);
    if (qvSynced)
        info.put("QVSyncTime", "2016-06-01T00:00:00");
    r.library()->addDeviceLog(r.device->getDeviceInfoTree(), info);
}

// Collects each (step, current, total) triple the moves progress callback reports, in call order.
// The callback's context must point to a Steps object.
struct Steps {
    std::vector<std::vector<int>> calls;
    // Static so it fits a plain function-pointer callback; it casts the void context back to
    // Steps.
    static void record(void* context, int step, int current, int total)
    {
        static_cast<Steps*>(context)->calls.push_back({step, current, total});
    }
};

} // namespace

// Seven log book entries, but only those with IsQvSynced "false" and a readable time may be
// chosen. "not a time" would sort after every "2016" string if times were compared as text, so the
// expected 12:00 shows that it is dropped.
TEST(ZuntLogBook, LatestUnsyncedPicksTheNewestNotStored)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false"}, {"2016-05-01T12:00:00", "false"},
                     {"2016-05-01T11:00:00", "false"}, {"2016-05-01T13:00:00", "true"},
                     {"2016-05-01T14:00:00", ""},      {"", "false"},
                     {"not a time", "false"}};
    ZuntRig r(state);
    pt::ptree tree;
    ASSERT_EQ(r.device->loadLogBookInfo(tree), DEVICE_RESULT_OK);
    const pt::ptree& entries = tree.get_child("tml.DeviceLogBook.Summary.Entries");
    ASSERT_EQ(entries.size(), 7u);
    // 13:00 is "true" and 14:00 has an empty flag, so the newest "false" entry is 12:00.
    EXPECT_EQ(r.device->getLatestUnsyncedLogTime(entries), "2016-05-01T12:00:00");
    // Once 12:00 is stored in the library it no longer counts, and the next newest unsynced entry,
    // 11:00, is returned.
    addStoredLog(r, "2016-05-01T12:00:00");
    EXPECT_EQ(r.device->getLatestUnsyncedLogTime(entries), "2016-05-01T11:00:00");

    // A lone synced entry leaves no candidate, so the answer is the empty string.
    pt::ptree synced;
    synced.add("Entry.Time", "2016-05-01T10:00:00");
    synced.add("Entry.IsQvSynced", "true");
    EXPECT_EQ(r.device->getLatestUnsyncedLogTime(synced), "");
}

TEST(ZuntLogBook, SyncStateWrites)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "true"}, {"2016-05-01T11:00:00", "true"}};
    ZuntRig r(state);
    // Marking one entry sends exactly one path write, and its XML carries the time with IsQvSynced
    // set to true.
    EXPECT_EQ(r.device->markLogSyncState("2016-05-01T10:00:00", true), DEVICE_RESULT_OK);
    auto writes = r.pathWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(
        writes[0].find("<DeviceLogBook><Summary><Entries><Entry><Time>2016-05-01T10:00:00</Time><IsQvSynced>"
                       "true</IsQvSynced></Entry>"),
        std::string::npos)
        << writes[0];

    // Transferred logs: synced entries with a FileName only; a failed write is recorded.
    pt::ptree tree;
    // Three entries: T1 is synced and has a FileName, T2 is synced without a FileName, and T3 has
    // a FileName but no IsQvSynced. Only T1 is expected in the single new write.
    tree.add("tml.DeviceLogBook.Summary.Entries.Entry.Time", "T1");
    pt::ptree& entries = tree.get_child("tml.DeviceLogBook.Summary.Entries");
    entries.front().second.put("IsQvSynced", "true");
    entries.front().second.put("FileName", "f1");
    pt::ptree e2;
    e2.put("Time", "T2");
    e2.put("IsQvSynced", "true");
    entries.add_child("Entry", e2);
    pt::ptree e3;
    e3.put("Time", "T3");
    e3.put("FileName", "f3");
    entries.add_child("Entry", e3);
    r.device->markTransferredLogsSynced(tree);
    writes = r.pathWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[1].find("<Time>T1</Time>"), std::string::npos);
    // A successful write leaves MarkedToDevice absent on the entry.
    EXPECT_FALSE(entries.front().second.get_optional<std::string>("MarkedToDevice"));

    // With the simulator's write request scripted to fail, the same call records MarkedToDevice
    // "false" on the entry instead.
    r.sim().setFaults(Sim::parseFaultScript("id=18 sub=1 error=failed times=0"));
    r.device->markTransferredLogsSynced(tree);
    EXPECT_EQ(entries.front().second.get<std::string>("MarkedToDevice"), "false");

    // A tree without the log book path must simply be passed over. No expectation follows, so the
    // check is only that the call returns.
    pt::ptree none;
    none.put("other", 1);
    r.device->markTransferredLogsSynced(none);
}

TEST(ZuntLogBook, PendingMoveStatusAndLogExists)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false"}};
    ZuntRig r(state);
    // All three stored logs carry a QVSyncTime. Only the first two lack MarkedToDevice, which
    // makes them pending.
    addStoredLog(r, "2016-05-01T10:00:00", false, true); // pending, on the watch
    addStoredLog(r, "2016-05-01T09:00:00", false, true); // pending, gone from the watch
    addStoredLog(r, "2016-05-01T08:00:00", true, true);  // not pending
    // Request 18/0 is counted here as the log book read, so later reads can be compared with this
    // baseline.
    const std::size_t reads = r.count(18, 0);
    r.device->writePendingMoveStatus();
    EXPECT_EQ(r.count(18, 0), reads + 1) << "the log book is read once into the device tree";
    const auto writes = r.pathWrites();
    ASSERT_EQ(writes.size(), 1u);
    // Only the pending log that still appears in the watch's log book is written back.
    EXPECT_NE(writes[0].find("<Time>2016-05-01T10:00:00</Time>"), std::string::npos);
    const std::string serial = r.device->getSerialNumber();
    // Both pending logs end up marked in the library, including the 09:00 one that the watch no
    // longer lists.
    EXPECT_TRUE(r.library()->getDeviceLog(serial, "2016-05-01T10:00:00").get<bool>("MarkedToDevice"));
    EXPECT_TRUE(r.library()->getDeviceLog(serial, "2016-05-01T09:00:00").get<bool>("MarkedToDevice"));

    // logExists answers from the log book cached by the previous call, and no new 18/0 request is
    // made.
    EXPECT_TRUE(r.device->logExists("2016-05-01T10:00:00"));
    EXPECT_FALSE(r.device->logExists("2016-05-01T09:00:00"));
    EXPECT_EQ(r.count(18, 0), reads + 1) << "the cached log book is used";
}

TEST(ZuntMoves, NewMovesBecomeBinaryLogFilesOnce)
{
    Sim::SimZuntState state;
    // The first move has two memory ranges, 100..200 and 0..50, and its file is their
    // concatenation in that order. The 11:00 move is synced and is skipped.
    state.logBook = {{"2016-05-01T10:20:30", "false", 100, 200, 0, 50},
                     {"2016-05-01T11:00:00", "true", 300, 310},
                     {"2016-05-01T12:00:00", "false", 1000, 1600}};
    ZuntRig r(state);
    const Bytes pmem = r.sim().watch().pmem();
    Steps steps;
    r.device->setLoadMovesProgressCallback(&Steps::record, &steps);
    TestSupport::LogCapture capture;
    ASSERT_EQ(r.device->loadDevice(ZuntDevice::MOVES_NEW), DEVICE_RESULT_OK);
    const fs::path data = r.data.path();
    // File names are "binlog_", the serial, "-", the log time with ':' turned into '_', and
    // ".bin".
    const fs::path first = data / "binlog_1234-2016-05-01T10_20_30.bin";
    ASSERT_TRUE(fs::exists(first));
    Bytes expected = slice(pmem, 100, 200);
    const Bytes second = slice(pmem, 0, 50);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(TestSupport::readFileBytes(first.string()), expected);
    EXPECT_EQ(TestSupport::readFileBytes((data / "binlog_1234-2016-05-01T12_00_00.bin").string()),
              slice(pmem, 1000, 1600));
    EXPECT_FALSE(fs::exists(data / "binlog_1234-2016-05-01T11_00_00.bin")) << "a synced move is not new";
    // The reads: 100 bytes from 100, then 50 from 0, then the second move.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
    // Each 11/23 request's position is taken as (start, length): the 100..200 range gives {100,
    // 100} and 1000..1600 gives {1000, 600}. A request without a position is counted as (0, 0).
    for (const auto& req : r.sim().requests())
        if (req.header.Id == 11 && req.header.SubId == 23)
            reads.push_back(req.position().value_or(std::make_pair(0u, 0u)));
    EXPECT_EQ(reads,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 100}, {0, 50}, {1000, 600}}));
    // The log book was in the tree already (the whole load read it): only the moves count.
    EXPECT_EQ(steps.calls, (std::vector<std::vector<int>>{{1, 1, 2}, {1, 2, 2}}));
    EXPECT_TRUE(r.library()->hasLog("1234", "2016-05-01T10:20:30"));
    const pt::ptree log = r.library()->getDeviceLog("1234", "2016-05-01T10:20:30");
    EXPECT_EQ(log.get<std::string>("Filename"), "binlog_1234-2016-05-01T10_20_30.bin");
    // A newly stored move is kept in the library with MarkedToDevice false.
    EXPECT_FALSE(log.get<bool>("MarkedToDevice"));
    EXPECT_EQ(r.device->getDeviceTree().get<std::string>("device.serial"), "1234");
    // The first log book entry in the device tree gains a non-empty FileName once its move is
    // stored.
    EXPECT_NE(r.device->getDeviceTree()
                  .get_child("tml.DeviceLogBook.Summary.Entries")
                  .front()
                  .second.get<std::string>("FileName", ""),
              "");

    // A rerun reads nothing.
    const std::size_t before = r.count(11, 23);
    // Both new moves are now in the library, so the rerun sends no further memory reads.
    ASSERT_EQ(r.device->loadDevice(ZuntDevice::MOVES_NEW), DEVICE_RESULT_OK);
    EXPECT_EQ(r.count(11, 23), before);
}

TEST(ZuntMoves, FiltersAndTheLogBookStep)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false", 0, 10},
                     {"2016-05-01T12:00:00", "false", 10, 20},
                     {"2016-05-01T11:00:00", "false", 20, 30},
                     {"2016-05-01T09:00:00", "", 30, 40}};
    {
        ZuntRig r(state);
        Steps steps;
        r.device->setLoadMovesProgressCallback(&Steps::record, &steps);
        pt::ptree tree;
        // Only the newest "false" entry, 12:00, is read. Its steps run 0,0,1 then 0,1,1 for the
        // log book, then 1,1,1 for the single move.
        ASSERT_EQ(r.device->loadLatestUnsyncedMove(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(r.count(11, 23), 1u);
        EXPECT_TRUE(r.library()->hasLog("1234", "2016-05-01T12:00:00"));
        EXPECT_EQ(steps.calls, (std::vector<std::vector<int>>{{0, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
        // MOVES_NEW passes over the entry without IsQvSynced; MOVES_ALL takes it.
        ASSERT_EQ(r.device->loadNewMoves(tree), DEVICE_RESULT_OK);
        // The two other "false" entries are read, for three reads in all. The 12:00 move is
        // already stored and is not read again, and the 09:00 entry with an empty flag is passed
        // over.
        EXPECT_EQ(r.count(11, 23), 3u);
        EXPECT_FALSE(r.library()->hasLog("1234", "2016-05-01T09:00:00"));
        // Taking all moves adds just the 09:00 read, so stored moves are not reread here either.
        ASSERT_EQ(r.device->loadMoves(tree), DEVICE_RESULT_OK);
        EXPECT_TRUE(r.library()->hasLog("1234", "2016-05-01T09:00:00"));
        EXPECT_EQ(r.count(11, 23), 4u);
    }
    {
        // Nothing unsynced: no reading unless all moves are asked for.
        state.unsyncedCount = 0;
        ZuntRig r(state);
        pt::ptree tree;
        ASSERT_EQ(r.device->loadNewMoves(tree), DEVICE_RESULT_OK);
        ASSERT_EQ(r.device->loadLatestUnsyncedMove(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(r.count(11, 23), 0u);
        ASSERT_EQ(r.device->loadMoves(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(r.count(11, 23), 4u);
    }
}

TEST(ZuntMoves, BadMovesFailTheLoadAndTheRestIsStored)
{
    Sim::SimZuntState state;
    // Three bad moves come before two good ones, and the last time has a fraction of a second.
    state.logBook = {{"2016-05-01T10:00:00", "false", -1, 10, 0, 10}, // no valid first range
                     {"2016-05-01T10:30:00", "false", 0, 2000000000}, // larger than the memory
                     {"2016-05-01T11:00:00", "false", 5000, 5100},    // beyond the simulated memory
                     {"2016-05-01T12:00:00", "false", 10, 20},        // good
                     {"2016-05-01T12:00:00.500", "false", 20, 30}};   // same second, own file
    ZuntRig r(state);
    pt::ptree tree;
    TestSupport::LogCapture capture;
    // The load reports an error overall, yet the good moves are still stored afterwards.
    EXPECT_EQ(r.device->loadNewMoves(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(capture.contains("ZuntDevice::loadMoves: Failed to read memory (from:5000 size:100)"));
    EXPECT_TRUE(capture.contains("too large"));
    EXPECT_TRUE(capture.contains("ZuntDevice::loadMoves: Failure(s) occured while loading"));
    EXPECT_TRUE(r.library()->hasLog("1234", "2016-05-01T12:00:00"));
    EXPECT_TRUE(r.library()->hasLog("1234", "2016-05-01T12:00:00.500"));
    const fs::path data = r.data.path();
    EXPECT_TRUE(fs::exists(data / "binlog_1234-2016-05-01T12_00_00.bin"));
    // The fraction stays in the file name, so two moves within one second get separate files.
    EXPECT_TRUE(fs::exists(data / "binlog_1234-2016-05-01T12_00_00.500.bin"));
    EXPECT_FALSE(fs::exists(data / "binlog_1234-2016-05-01T11_00_00.bin"));
    // Only the good moves and the refused read were sent; the oversized one never.
    EXPECT_EQ(r.count(11, 23), 3u);
}

TEST(ZuntMoves, HostileNamesStayInTheDataDirectory)
{
    Sim::SimZuntState state;
    // The log times and the serial ("../x") both contain path separators.
    state.logBook = {{"../../escape", "false", 0, 10}, {"/abs/olute", "false", 10, 20}};
    Sim::NspSimConfig config = zuntConfig();
    config.serial = "../x";
    ZuntRig r(state, config);
    pt::ptree tree;
    EXPECT_EQ(r.device->loadNewMoves(tree), DEVICE_RESULT_OK);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(r.data.path())) {
        const std::string name = entry.path().filename().string();
        // Every binlog file sits directly in the data directory with no '/' in its name, and
        // nothing is created one level above it.
        if (name.rfind("binlog_", 0) == 0) {
            ++files;
            EXPECT_EQ(name.find('/'), std::string::npos);
        }
    }
    EXPECT_EQ(files, 2u);
    EXPECT_FALSE(fs::exists(r.data.path().parent_path() / "escape"));
}

TEST(ZuntMoves, ReadProgressIsPlacedInThePhases)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false", 0, 600}, {"2016-05-01T11:00:00", "false", 1000, 1400}};
    ZuntRig r(state);
    std::vector<float> seen;
    // Every reported fraction is collected in order.
    r.device->setProgressCB(
        [](void* c, Task::DeviceTask*, float f) { static_cast<std::vector<float>*>(c)->push_back(f); },
        &seen);
    pt::ptree tree;
    ASSERT_EQ(r.device->loadNewMoves(tree), DEVICE_RESULT_OK);
    ASSERT_FALSE(seen.empty());
    // The fractions must never exceed 1 and never fall, allowing 1e-6. One of them must be 0.6,
    // which is 600 of the 1000 bytes the two moves read, and the last must be 1.
    bool sawSixTenths = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_LE(seen[i], 1.0f);
        if (i) {
            EXPECT_LE(seen[i - 1], seen[i] + 1e-6f);
        }
        sawSixTenths |= std::abs(seen[i] - 0.6f) < 1e-6f;
    }
    EXPECT_TRUE(sawSixTenths);
    EXPECT_NEAR(seen.back(), 1.0f, 1e-6f);
}

TEST(ZuntEventLog, ReadsTheEventLogArea)
{
    // The event log image comes from a Python generator, so the test is skipped without python3.
    if (!PMemTest::havePython())
        GTEST_SKIP() << "python3 is needed for the event-log image generator";
    // The 400-byte generated image is copied into the simulated memory at 0x200.
    constexpr std::uint32_t kBase = 0x200;
    const Bytes image = PMemTest::generate("eventlog " + std::to_string(kBase));
    ASSERT_EQ(image.size(), 400u);
    ZuntRig r;
    Bytes pmem = r.sim().watch().pmem();
    std::copy(image.begin(), image.end(), pmem.begin() + kBase);
    r.sim().watch().setPMem(pmem);
    pt::ptree area;
    area.put("Name", "EventLog");
    area.put("Address", kBase);
    area.put("Size", image.size());
    // An "Apps" area is listed first, so the event log area has to be found by its Name, not by
    // its position.
    pt::ptree other;
    other.put("Name", "Apps");
    other.put("Address", 10);
    other.put("Size", 10);
    pt::ptree list;
    list.add_child("BinaryDataArea", other);
    list.add_child("BinaryDataArea", area);
    r.device->areas = list;
    // Not in the device tree: read from the watch.
    const pt::ptree log = r.device->loadEventLog();
    // With no areas in the device tree, one area read and one memory read produce an EventLog with
    // three Slice children.
    EXPECT_EQ(r.device->areaReads, 1);
    ASSERT_TRUE(log.get_child_optional("EventLog"));
    EXPECT_EQ(log.get_child("EventLog").count("Slice"), 3u);
    EXPECT_EQ(r.count(11, 23), 1u);

    // From the device tree; an area of size 0 or no such area reads nothing.
    r.device->getDeviceTree().put_child("tml.BinaryDataAreas", list);
    EXPECT_FALSE(r.device->loadEventLog().empty());
    EXPECT_EQ(r.device->areaReads, 1);
    // An area of size 0 and a list without "EventLog" both give an empty result. Only the
    // tree-based read above adds to the memory reads, bringing 11/23 to 2.
    list.back().second.put("Size", 0);
    r.device->getDeviceTree().put_child("tml.BinaryDataAreas", list);
    EXPECT_TRUE(r.device->loadEventLog().empty());
    list.back().second.put("Name", "Other");
    r.device->getDeviceTree().put_child("tml.BinaryDataAreas", list);
    EXPECT_TRUE(r.device->loadEventLog().empty());
    EXPECT_EQ(r.count(11, 23), 2u);
}

TEST(ZuntTimeline, SamplesSinceATime)
{
    Sim::SimZuntState state;
    // The sample with an empty time is malformed. It is skipped and logged once.
    state.timeline = {{"2016-05-01T10:00:00", 60},
                      {"", 61},
                      {"2016-05-01T10:59:59", 62},
                      {"2016-05-01T11:00:00", 63},
                      {"2016-05-01T12:00:00", 64}};
    ZuntRig r(state);
    const auto hrs = [](const pt::ptree& tree) {
        std::vector<int> out;
        for (const auto& [key, sample] : tree.get_child("tml.TimelinePart.Samples"))
            out.push_back(sample.get<int>("Hr"));
        return out;
    };
    pt::ptree tree;
    TestSupport::LogCapture capture;
    // An empty since-time keeps every well-formed sample.
    ASSERT_EQ(r.device->loadTimeline(tree, ""), DEVICE_RESULT_OK);
    EXPECT_EQ(hrs(tree), (std::vector<int>{60, 62, 63, 64}));
    EXPECT_EQ(capture.count("ZuntDevice::loadTimeline: skipping malformed sample"), 1u);
    // The bound is inclusive: 63 at exactly 11:00 is kept, and 62 at 10:59:59 is dropped.
    ASSERT_EQ(r.device->loadTimeline(tree, "2016-05-01T11:00:00"), DEVICE_RESULT_OK);
    EXPECT_EQ(hrs(tree), (std::vector<int>{63, 64}));
    // A since-time that cannot be read fails with NOT_VALID_DATA.
    EXPECT_EQ(r.device->loadTimeline(tree, "no time"), DEVICE_RESULT_NOT_VALID_DATA);

    pt::ptree raw;
    // A query for the log book returns a tree that reaches its Summary.
    ASSERT_EQ(r.device->loadTmlTree("<tml.DeviceLogBook/>", raw), DEVICE_RESULT_OK);
    EXPECT_TRUE(raw.get_child_optional("tml.DeviceLogBook.Summary"));
    // A query no descriptor names: the descriptors are reloaded once, nothing is asked.
    const std::size_t descriptorReads = r.count(18, 2);
    const std::size_t pathReads = r.count(18, 0);
    pt::ptree kept;
    kept.put("keep", 1);
    // The unknown query rereads the descriptors (18/2) but sends no path read (18/0), and the
    // caller's tree is left unchanged.
    EXPECT_EQ(r.device->loadTmlTree("<tml.Unknown/>", kept), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_GT(r.count(18, 2), descriptorReads);
    EXPECT_EQ(r.count(18, 0), pathReads);
    EXPECT_EQ(kept.get<int>("keep"), 1);
}

TEST(ZuntSimulator, MovesFromText)
{
    // A line starting with '#' and the blank line are skipped. In the second line '-' becomes an
    // empty synced flag, and the missing second range leaves start2 at -1.
    const auto entries = Sim::parseZuntMoves("# time synced ranges\n"
                                             "2016-05-01T10:20:30 false 100 200 0 50\n"
                                             "\n"
                                             "2016-05-01T11:00:00 - 300 310\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, "2016-05-01T10:20:30");
    EXPECT_EQ(entries[0].isQvSynced, "false");
    EXPECT_EQ(entries[0].end2, 50);
    EXPECT_EQ(entries[1].isQvSynced, "");
    EXPECT_EQ(entries[1].start2, -1);
    // One number, a non-numeric field, or a time alone all make the parser throw invalid_argument.
    for (const char* bad : {"T1 false 1", "T1 false 1 2 x", "T1"})
        EXPECT_THROW(Sim::parseZuntMoves(bad), std::invalid_argument) << bad;
}
