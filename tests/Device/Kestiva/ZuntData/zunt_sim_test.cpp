// The units over the NSP simulator's watch through ZuntTaskLink: what reaches the watch's
// memory, the finalize checksums against sha256sum, the fallback to single finalizes, the
// POI list and the credentials, with the debug log captured throughout.
#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Device/Kestiva/Zunt/ZuntCredentials.h"
#include "Device/Kestiva/Zunt/ZuntPoi.h"
#include "Device/Kestiva/Zunt/ZuntServiceData.h"
#include "Device/Kestiva/Zunt/ZuntTaskLink.h"
#include "tests/Device/Kestiva/WatchRig.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

using namespace ZuntTest;
using Zunt::ZuntBinaryAreas;

namespace
{

// The link with the satellite sync noted here instead of in the log library.
class NotingLink : public Zunt::ZuntTaskLink
{
  public:
    using ZuntTaskLink::ZuntTaskLink;
    // Each group the link reports is appended to syncs, so a test can check the reported groups
    // and their order directly on the link.
    void recordSatelliteSync(int group) override { syncs.push_back(group); }
    std::vector<int> syncs;
};

// Fixture shared by these tests. Members are built in declaration order, and link is built from
// *rig.device and dir's path, so rig and dir must stay declared above link.
struct SimZunt {
    // The simulator's descriptor stream gets the Zunt descriptor blob. The watch gets 64 KiB of
    // zeroed PMEM, so any area that is not written still reads 0. The descriptor must load before
    // any link call.
    SimZunt()
    {
        rig.sim().files().setStream(Sim::SimStream::PathDescriptor, zuntDescriptorBlob());
        rig.watch().setPMem(Bytes(65536, 0));
        EXPECT_EQ(rig.device->loadDescriptor(false), DEVICE_RESULT_OK);
    }

    // Writes the bytes to sum.bin, which is overwritten on each call, and runs sha256sum on it.
    // The first 64 characters of its output are the hex digest, ahead of the file name. They are
    // upper-cased so they compare equal to the watch-side checksum text.
    std::string sha256sum(const Bytes& bytes)
    {
        const std::string file = dir.file("sum.bin");
        TestSupport::writeFileBytes(file, bytes);
        std::string out = TestSupport::runCommand("sha256sum " + file);
        return boost::algorithm::to_upper_copy(out.substr(0, 64));
    }

    // The checksum in a finalize record is cut at its first NUL; if there is none, find gives npos
    // and substr keeps the whole string. The result is upper-cased to match sha256sum and
    // Util::calcChecksum output.
    static std::string text(const std::string& checksum)
    {
        std::string t = checksum.substr(0, checksum.find('\0'));
        return boost::algorithm::to_upper_copy(t);
    }

    WatchTest::WatchRig rig;
    TestSupport::TempDir dir{"zunt_sim_"};
    NotingLink link{*rig.device, dir.path().string()};
};

} // namespace

// Three areas start in different states. Apps carries the checksum "0", so it differs from
// anything written. Rules carries the lower-case digest of the unchanged bytes. TrainingProgram
// carries an empty checksum.
TEST(ZuntSim, SaveSettingsWritesOnlyChangedAreasWithTheirSha256)
{
    if (!TestSupport::haveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    TestSupport::LogCapture log;
    SimZunt z;
    // These 40 bytes of 0x11 match Rules' listed digest except for letter case. Handing them to
    // handleBinArea must therefore leave Rules unwritten.
    const Bytes unchanged(40, 0x11);
    z.rig.sim().files().setStream(
        Sim::SimStream::BinaryAreas,
        areaMessage({{"Apps", 1000, 64, "0"},
                     {"Rules", 2000, 64, boost::algorithm::to_lower_copy(z.sha256sum(unchanged))},
                     {"TrainingProgram", 4000, 4096, ""}}));
    ptree settings;
    // Empty userdevicerules and tml.Plans are put into settings, so the two handlers build their
    // areas from empty input. The handlers read from settings and mark the copy in areas.
    ASSERT_EQ(ZuntBinaryAreas::getTmlBinaryAreas(z.link, settings), DEVICE_RESULT_OK);
    settings.put_child("userdevicerules", ptree());
    settings.put_child("tml.Plans", ptree());
    ptree areas = settings;
    Zunt::ZuntServiceContext context{z.link};
    ASSERT_TRUE(Zunt::ZuntServiceData::handleQVServiceRules(context, settings, areas));
    ASSERT_TRUE(Zunt::ZuntServiceData::handleQVServiceTrainingProgram(context, settings, areas));
    Zunt::ZuntServiceData::handleBinArea(z.link, areas, "Rules", unchanged.data(), unchanged.size());
    // For these empty inputs, the handlers leave Apps.bin at 8 bytes and TrainingProgram.bin at 12
    // bytes in the temp dir. Those are the bytes expected at addresses 1000 and 4000.
    const Bytes apps = TestSupport::readFileBytes(z.dir.file("Apps.bin"));
    const Bytes plan = TestSupport::readFileBytes(z.dir.file("TrainingProgram.bin"));
    ASSERT_EQ(apps.size(), 8u);
    ASSERT_EQ(plan.size(), 12u);

    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(z.link, areas), DEVICE_RESULT_OK);
    // Two sub-ID 22 requests, matching the two changed areas. This count is cumulative over the
    // whole test, which the rerun below relies on.
    EXPECT_EQ(z.rig.count(NSP_MSG_ID_APP_CUSTOM, 22), 2u);
    const Bytes pmem = z.rig.watch().pmem();
    EXPECT_EQ(Bytes(pmem.begin() + 1000, pmem.begin() + 1008), apps);
    EXPECT_EQ(Bytes(pmem.begin() + 4000, pmem.begin() + 4012), plan);
    // setPMem zeroed the memory, so a 0 at the Rules address shows it was never written.
    EXPECT_EQ(pmem[2000], 0u); // the unchanged Rules area was not written
    // One finalize per written area, in address order. Each carries the SHA-256 of that area's
    // bytes.
    const auto finals = z.rig.watch().finalizes();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].address, 1000u);
    EXPECT_EQ(SimZunt::text(finals[0].checksum), z.sha256sum(apps));
    EXPECT_EQ(finals[1].address, 4000u);
    EXPECT_EQ(SimZunt::text(finals[1].checksum), z.sha256sum(plan));
    EXPECT_FALSE(std::filesystem::exists(z.dir.file("Apps.bin")));

    // A rerun with the watch's new checksums marks and writes nothing.
    z.rig.sim().files().setStream(Sim::SimStream::BinaryAreas,
                                  areaMessage({{"Apps", 1000, 64, z.sha256sum(apps)},
                                               {"Rules", 2000, 64, z.sha256sum(unchanged)},
                                               {"TrainingProgram", 4000, 4096, z.sha256sum(plan)}}));
    // Each area now lists the upper-case digest of what it holds, so nothing is marked. The total
    // size is 0, and the sub-ID 22 count stays at 2, meaning no new request.
    ptree again;
    ASSERT_EQ(ZuntBinaryAreas::getTmlBinaryAreas(z.link, again), DEVICE_RESULT_OK);
    again.put_child("userdevicerules", ptree());
    again.put_child("tml.Plans", ptree());
    ptree areas2 = again;
    ASSERT_TRUE(Zunt::ZuntServiceData::handleQVServiceRules(context, again, areas2));
    ASSERT_TRUE(Zunt::ZuntServiceData::handleQVServiceTrainingProgram(context, again, areas2));
    EXPECT_EQ(ZuntBinaryAreas::getBinarySettingsTotalSize(areas2), 0u);
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(z.link, areas2), DEVICE_RESULT_OK);
    EXPECT_EQ(z.rig.count(NSP_MSG_ID_APP_CUSTOM, 22), 2u);
}

TEST(ZuntSim, WithoutTheBatchFinalizeEachAreaGetsSubId24)
{
    SimZunt z;
    // The watch refuses sub-ID 39. The link makes one sub-ID 39 attempt, then finalizes each area
    // singly with sub-ID 24.
    z.rig.watch().setUnsupported({39});
    z.rig.sim().files().setStream(Sim::SimStream::BinaryAreas,
                                  areaMessage({{"GpsSGEE", 1000, 64, ""}, {"GlonassSGEE", 3000, 64, ""}}));
    ptree tree;
    ASSERT_EQ(ZuntBinaryAreas::getBinaryAreaTree(z.link, tree), DEVICE_RESULT_OK);
    const Bytes gps(20, 0x47), glonass(30, 0x52);
    ptree areas = tree;
    // The files are set GLONASS first. The finalizes still come GPS at 1000, then GLONASS at 3000.
    // Their checksums are Util::calcChecksum values, not SHA-256.
    for (const auto& [name, bytes] : {std::pair{"GlonassSGEE", glonass}, std::pair{"GpsSGEE", gps}}) {
        TestSupport::writeFileBytes(z.dir.file(std::string("in-") + name), bytes);
        ASSERT_EQ(
            ZuntBinaryAreas::setBinaryAreaFile(z.link, areas, name, z.dir.file(std::string("in-") + name)),
            DEVICE_RESULT_OK);
    }
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(z.link, areas), DEVICE_RESULT_OK);
    EXPECT_EQ(z.rig.count(NSP_MSG_ID_APP_CUSTOM, 39), 1u);
    EXPECT_EQ(z.rig.count(NSP_MSG_ID_APP_CUSTOM, 24), 2u);
    const auto finals = z.rig.watch().finalizes();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].address, 1000u);
    EXPECT_EQ(SimZunt::text(finals[0].checksum), Util::calcChecksum(gps.data(), gps.size()));
    EXPECT_EQ(finals[1].address, 3000u);
    EXPECT_EQ(SimZunt::text(finals[1].checksum), Util::calcChecksum(glonass.data(), glonass.size()));
    // One sync is recorded per satellite area, as 4 and then 8, following the finalize order.
    EXPECT_EQ(z.link.syncs, (std::vector<int>{4, 8}));
}

TEST(ZuntSim, SatelliteFileToItsArea)
{
    SimZunt z;
    z.rig.sim().files().setStream(Sim::SimStream::BinaryAreas, areaMessage({{"GpsSGEE", 8000, 64, ""}}));
    const Bytes file(50, 0x33);
    // The settings tree is empty. updateSgeeFile finds GpsSGEE at 8000 through the BinaryAreas
    // stream itself, writes the 50 bytes there and finalizes exactly once.
    ASSERT_EQ(Zunt::ZuntCredentials::updateSgeeFile(z.link, ptree(), file.data(), file.size(), "GpsSGEE"),
              DEVICE_RESULT_OK);
    const Bytes pmem = z.rig.watch().pmem();
    EXPECT_EQ(Bytes(pmem.begin() + 8000, pmem.begin() + 8050), file);
    ASSERT_EQ(z.rig.watch().finalizes().size(), 1u);
    EXPECT_EQ(SimZunt::text(z.rig.watch().finalizes()[0].checksum),
              Util::calcChecksum(file.data(), file.size()));
}

// Two identical waypoints apart from Name. The waypoint amount given to the simulator matches the
// two entries in the encoded stream.
TEST(ZuntSim, PoisRoundTrip)
{
    SimZunt z;
    ptree t;
    ptree& tml = t.put_child("tml", ptree());
    for (const char* name : {"Hut", "Lake"}) {
        ptree p;
        p.put("Name", name);
        p.put("Type", 2);
        p.put("Timestamp", "2016-05-03T10:11:12");
        p.put("Altitude", 30000);
        p.put("Flags", 1);
        tml.push_back({"WayPoint", p});
    }
    z.rig.sim().files().setWaypointAmount(2);
    z.rig.sim().files().setStream(Sim::SimStream::Pois, encode(t));
    ptree host;
    ASSERT_EQ(Zunt::ZuntPoi::loadTmlPOIs(z.link, host), DEVICE_RESULT_OK);
    ASSERT_EQ(host.get_child("tml.WayPoints").size(), 2u);
    // Each loaded waypoint is tagged with the action "new".
    EXPECT_EQ(host.get_child("tml.WayPoints").front().second.get<std::string>("action"), "new");

    host.get_child("tml.WayPoints").front().second.put("Name", "Hut renamed to something long");
    // One sub-ID 4 request saves the list. The saved stream still holds two entries.
    ASSERT_EQ(Zunt::ZuntPoi::saveTmlPOIs(z.link, host), DEVICE_RESULT_OK);
    EXPECT_EQ(z.rig.count(NSP_MSG_ID_APP_CUSTOM, 4), 1u);
    const auto saved = z.rig.sim().files().stream(Sim::SimStream::Pois);
    ASSERT_TRUE(saved);
    const ptree back = decode(*saved);
    EXPECT_EQ(back.get_child("tml").size(), 2u);
    // The 30-character name comes back as its first 15 characters, "Hut renamed to ".
    EXPECT_EQ(back.get<std::string>("tml.WayPoint.Name"), "Hut renamed to ");
}

TEST(ZuntSim, NoCredentialReachesTheDebugLog)
{
    SimZunt z;
    // The capture is made after the rig, so it is the one collecting the link's log lines.
    TestSupport::LogCapture log; // after the rig, which sets up the debug log itself
    const std::string user = "secret.owner@example.org", key = "Q7W8E9R0T1Y2U3";
    ASSERT_EQ(Zunt::ZuntCredentials::saveQVCredentials(z.link, user, key), DEVICE_RESULT_OK);
    const auto writes = z.rig.sim().files().pathWrites();
    // Saving the credentials makes exactly one path write. Its decoded user-key field holds the
    // key.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(decode(writes[0]).get<std::string>(Zunt::ZuntCredentials::kQvUserKeyKey), key);

    // The watch answers the credentials query with what was written.
    BTML::TmlParser parser(zuntDescriptors());
    // The credentials query is encoded with the same descriptors. setPathAnswer maps that request
    // to the bytes just written, so loading reads back what was saved.
    parser.encode(std::string("<") + Zunt::ZuntCredentials::kCredentialsKey + "/>", "", 0);
    z.rig.sim().files().setPathAnswer(
        Bytes(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize()), writes[0]);
    std::string gotUser, gotKey;
    ASSERT_EQ(Zunt::ZuntCredentials::loadQVCredentials(z.link, gotUser, gotKey), DEVICE_RESULT_OK);
    EXPECT_EQ(gotUser, user);
    EXPECT_EQ(gotKey, key);
    // A non-empty log makes the search below meaningful. No captured line may contain the user or
    // the key.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(user), std::string::npos) << line;
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}
