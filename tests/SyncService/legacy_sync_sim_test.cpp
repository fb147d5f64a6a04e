// The step-wise device sync end to end: a Zunt watch on the NSP simulator, the log library in a
// scratch directory and the web service's loopback stand-in. The moves reach the stand-in as JSON
// it accepts, the index records them (read back with Python's XML reader), and the watch's IM-sync
// flag is set and cleared around the run.
#include "tests/SyncService/LegacySyncTestSupport.h"

#include "Common/ByteReader.h"

#include "ServiceTestSupport.h"
#include "SyncService/LegacySync.h"
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"

#include <gtest/gtest.h>

namespace
{

using namespace LegacyTest;

// The words the watch received with the run-time flag write (11/26), in order.
std::vector<std::uint32_t> runTimeWrites(Sim::NspSimDevice& sim)
{
    std::vector<std::uint32_t> words;
    for (const auto& request : sim.requests()) {
        if (request.header.Id != 11 || request.header.SubId != 26 || request.payload.size() < 4)
            continue;
        Util::ByteReader in(request.payload);
        words.push_back(in.u32le());
    }
    return words;
}

// One line per "Log" of the index as Python's XML reader sees it: LogTime, "QVSyncTime" ends in
// ".000", "QVType" present, "QVUrl" is `url`, no "MarkedToDevice".
std::string indexCheck(const std::filesystem::path& dataDir, const std::string& url)
{
    const std::string script =
        "import sys,xml.etree.ElementTree as E\n"
        "r=E.parse(sys.argv[1]).getroot()\n"
        "for l in r.iter('Log'):\n"
        "  t=l.findtext('QVSyncTime') or ''\n"
        "  print(l.findtext('LogTime'), t.endswith('.000'), l.find('QVType') is not None,\n"
        "        l.findtext('QVUrl')==sys.argv[2], l.find('MarkedToDevice') is None)\n";
    const std::string scriptFile = (dataDir / "index_check.py").string();
    std::ofstream(scriptFile) << script;
    return TestSupport::runCommand("python3 " + scriptFile + " " + (dataDir / "library.xml").string() + " '" +
                                   url + "'");
}

class LegacySyncOnSim : public zibtest::DirectServiceTest
{
};

} // namespace

TEST_F(LegacySyncOnSim, MovesReachTheStandinAndTheIndexRecordsThem)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is needed for the index check";
    Sim::SimZuntState state;
    ZuntTest::ZuntRig rig(state);
    rig.sim().watch().setRunTimeFlags(6);
    rig.device.reset();
    auto zunt = std::make_shared<ZuntTest::TestZunt>(rig.rig.host);
    const pt::ptree info = zunt->getDeviceInfoTree();
    const std::vector<std::string> times = {"2026-02-01T07:00:00", "2026-02-02T07:30:00",
                                            "2026-02-03T18:15:00"};
    for (std::size_t i = 0; i < times.size(); ++i)
        storeMove(rig.data.path(), info, times[i], "move-" + std::to_string(i) + ".xml",
                  {{"MarkedToDevice", "false"}});

    std::shared_ptr<Vivoda::WebService> web(std::move(service));
    Vermila::LegacySync sync;
    ProgressRecorder progress;
    const Vermila::SyncDeviceResult result =
        sync.sync(zunt, web, zibtest::QoveloStandin::kEmail, zibtest::QoveloStandin::kUserKey, rig.library(),
                  progress.callback());
    SCOPED_TRACE(Vermila::statesText(*result.states));
    ASSERT_FALSE(result.states->empty());
    EXPECT_EQ(result.states->back().state, Vermila::SYNC_FINISH);
    EXPECT_EQ((*result.states)[7], Vermila::StateCode(Vermila::SYNC_UNSYNCED_MOVES, Vivoda::ServiceOk));

    // The run-time word: 6 before, 7 during the run, 6 again after it.
    EXPECT_EQ(runTimeWrites(rig.sim()), (std::vector<std::uint32_t>{7, 6}));
    EXPECT_EQ(rig.sim().watch().runTimeFlags(), 6u);

    // Every move arrived and the stand-in kept it (it refuses a body that is not a move object).
    const nlohmann::json moves = standin->state()["moves"];
    ASSERT_EQ(moves.size(), times.size());
    for (const auto& move : moves) {
        EXPECT_TRUE(move.contains("Activity")) << move.dump();
        EXPECT_EQ(TestSupport::pythonJson(move.dump()).substr(0, 1), "{");
    }
    EXPECT_EQ(progress.percents(Vermila::MOVES), (std::vector<unsigned>{0, 33, 66, 100}));

    // The index as Python's reader sees it.
    const std::string out = indexCheck(rig.data.path(), standin->base());
    std::string expected;
    for (const std::string& t : times)
        expected += t + " True True True True\n";
    EXPECT_EQ(out, expected);
}

TEST_F(LegacySyncOnSim, EngineSyncsTheWatchAndReportsTheTimelineStep)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is needed for the index check";
    Sim::SimZuntState state;
    ZuntTest::ZuntRig watch(state);
    watch.sim().watch().setRunTimeFlags(6);
    watch.device.reset();
    auto zunt = std::make_shared<ZuntTest::TestZunt>(watch.rig.host);

    const std::string base = standin->base();
    EngineRig rig([base] {
        auto service =
            std::make_unique<Vivoda::QoveloService>(zibtest::QoveloStandin::kAppKey, Qovelo::unknown, base);
        service->setAppName("zibtest");
        return std::unique_ptr<Vivoda::WebService>(std::move(service));
    });
    rig.client.userName = zibtest::QoveloStandin::kEmail;
    rig.client.userKey = zibtest::QoveloStandin::kUserKey;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.connect(zunt));
    const pt::ptree info = zunt->getDeviceInfoTree();
    const std::vector<std::string> times = {"2026-02-01T07:00:00", "2026-02-02T07:30:00"};
    for (std::size_t i = 0; i < times.size(); ++i)
        storeMove(rig.data, info, times[i], "move-" + std::to_string(i) + ".xml",
                  {{"MarkedToDevice", "false"}});
    rig.client.clear();
    watch.sim().clearRequests();

    EXPECT_EQ(rig.engine->syncDevice(), Vermila::SyncResultOk);
    const std::vector<std::string> events = rig.client.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "transferStepCompleted(4,200,0)");
    EXPECT_EQ(runTimeWrites(watch.sim()), (std::vector<std::uint32_t>{7, 6}));
    EXPECT_EQ(watch.sim().watch().runTimeFlags(), 6u);
    const nlohmann::json moves = standin->state()["moves"];
    ASSERT_EQ(moves.size(), times.size());
    for (const auto& move : moves)
        EXPECT_TRUE(move.contains("Activity")) << move.dump();
    std::string expected;
    for (const std::string& t : times)
        expected += t + " True True True True\n";
    EXPECT_EQ(indexCheck(rig.data, base), expected);
}
