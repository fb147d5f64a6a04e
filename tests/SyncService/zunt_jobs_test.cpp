// The sync engine's device jobs on a real ZuntDevice over the simulated Zunt watch (TCP): the
// satellite-data step writing the "GpsSGEE" and "GlonassSGEE" areas.
#include "DeviceJobRig.h"

#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "tests/sim/NspSimFaults.h"
#include "tests/sim/NspSimZunt.h"

namespace
{

using namespace JobTest;

constexpr std::uint32_t kGpsAddress = 4096;
constexpr std::uint32_t kGlonassAddress = 12288;
constexpr std::uint32_t kAreaSize = 4096;

RigOptions zuntOptions()
{
    RigOptions options;
    options.sim.name = "Zunt";
    options.appOptions = {"firmware.bootupdate", "glonass.download"};
    options.makeWatch = [](std::shared_ptr<Duraridev::NspHost> host) {
        return std::make_shared<ZuntDevice>(std::move(host));
    };
    return options;
}

class ZuntSatelliteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.start())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        Sim::SimZuntState state;
        state.areas = {{"GpsSGEE", kGpsAddress, kAreaSize, ""},
                       {"GlonassSGEE", kGlonassAddress, kAreaSize, ""}};
        Sim::installZuntWatch(rig.sim(), state);
        rig.sim().watch().setPMem(Bytes(65536, 0xFF));
        device = rig.connectWatch();
        ASSERT_TRUE(std::dynamic_pointer_cast<ZuntDevice>(device));
        Vermila::LogLibrary::appInstance()->addDevice(device->getDeviceInfoTree());
        TestSupport::writeFileBytes((rig.dir() / "data" / "sgee.7d").string(), gps);
        TestSupport::writeFileBytes((rig.dir() / "data" / "glonass.7d").string(), glonass);
    }
    Bytes pmem(std::uint32_t address, std::size_t length)
    {
        const Bytes all = rig.sim().watch().pmem();
        return Bytes(all.begin() + address, all.begin() + address + length);
    }
    bool recorded(int group)
    {
        std::string time;
        Vermila::LogLibrary::appInstance()->getLastSyncStatus(device->getSerialNumber(), group, true, time);
        return !time.empty();
    }

    DeviceJobRig rig{zuntOptions()};
    std::shared_ptr<KestivaDevice> device;
    const Bytes gps = sgeeFile(2026, 12, 14, 300);
    const Bytes glonass = sgeeFile(2026, 12, 15, 500);
};

// Both files reach their areas and are finalised with their checksums; the engine records both.
TEST_F(ZuntSatelliteTest, SyncWritesBothAreas)
{
    const Bytes before = pmem(kGpsAddress, kAreaSize);
    EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultOk);

    const Bytes gpsArea = pmem(kGpsAddress, kAreaSize);
    const Bytes glonassArea = pmem(kGlonassAddress, kAreaSize);
    EXPECT_NE(gpsArea, before);
    // The engine hands the file behind a u32 length.
    EXPECT_EQ(Bytes(gpsArea.begin() + 4, gpsArea.begin() + 4 + gps.size()), gps);
    EXPECT_EQ(Bytes(glonassArea.begin() + 4, glonassArea.begin() + 4 + glonass.size()), glonass);
    const auto finalizes = rig.sim().watch().finalizes();
    ASSERT_EQ(finalizes.size(), 2u);
    EXPECT_EQ(finalizes[0].address, kGpsAddress);
    EXPECT_EQ(finalizes[1].address, kGlonassAddress);
    EXPECT_EQ(finalizes[0].checksum.substr(0, 64), Util::calcChecksum(gpsArea.data(), gps.size() + 4));
    EXPECT_TRUE(recorded(Vermila::LogLibrary::SYNC_GROUP_SGEE));
    EXPECT_TRUE(recorded(Vermila::LogLibrary::SYNC_GROUP_GLONASS));
}

// A write or finalise the watch refuses fails the step, and the update is not recorded: the next
// sync tries again.
TEST_F(ZuntSatelliteTest, FailedAreaWriteIsAFailure)
{
    const struct {
        const char* name;
        const char* faults;
    } cases[] = {
        {"write refused", "id=11 sub=22 error=failed times=0"},
        {"finalise refused", "id=11 sub=24 error=failed times=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.sim().setFaults(Sim::parseFaultScript(c.faults));
        EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultFailed);
        EXPECT_FALSE(recorded(Vermila::LogLibrary::SYNC_GROUP_SGEE));
        EXPECT_FALSE(recorded(Vermila::LogLibrary::SYNC_GROUP_GLONASS));
    }
    rig.sim().clearFaults();
    EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultOk);
    EXPECT_TRUE(recorded(Vermila::LogLibrary::SYNC_GROUP_SGEE));
}

} // namespace
