// The sync engine's device jobs on a real ZuntDevice over the simulated Zunt watch (TCP): the
// satellite-data step writing the "GpsSGEE" and "GlonassSGEE" areas, and the firmware update
// restoring the device history, the timeline part and the binary areas of the new firmware.
#include "DeviceJobRig.h"

#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "tests/sim/NspSimFaults.h"
#include "tests/sim/NspSimSync.h"
#include "tests/sim/NspSimZunt.h"

#include <algorithm>
#include <map>

namespace
{

using namespace JobTest;

constexpr std::uint32_t kGpsAddress = 4096;
constexpr std::uint32_t kGlonassAddress = 12288;
constexpr std::uint32_t kAreaSize = 4096;

RigOptions zuntOptions(const std::string& model = "Zunt")
{
    RigOptions options;
    options.sim.name = model;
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
        // The engine's own exchanges with the new device must be over before the test's.
        ASSERT_TRUE(rig.client.waitConnected(1));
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

// A file of the area's size less 3 bytes is one byte longer than the area behind the engine's
// length: the area takes its first bytes up to its end, the finalise carries the checksum of the
// whole buffer, and the update is recorded.
TEST_F(ZuntSatelliteTest, AFileLongerThanTheAreaBehindItsLengthFillsTheArea)
{
    const Bytes big = sgeeFile(2026, 12, 16, kAreaSize - 3);
    TestSupport::writeFileBytes((rig.dir() / "data" / "sgee.7d").string(), big);
    EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultOk);

    Bytes buffer = {static_cast<std::uint8_t>(big.size()), static_cast<std::uint8_t>(big.size() >> 8), 0, 0};
    buffer.insert(buffer.end(), big.begin(), big.end());
    EXPECT_EQ(pmem(kGpsAddress, kAreaSize), Bytes(buffer.begin(), buffer.begin() + kAreaSize));
    EXPECT_EQ(pmem(kGpsAddress + kAreaSize, 1), Bytes{0xFF}) << "nothing past the area";
    const auto finalizes = rig.sim().watch().finalizes();
    ASSERT_EQ(finalizes.size(), 2u);
    EXPECT_EQ(finalizes[0].address, kGpsAddress);
    EXPECT_EQ(finalizes[0].checksum.substr(0, 64), Util::calcChecksum(buffer.data(), buffer.size()));
    EXPECT_TRUE(recorded(Vermila::LogLibrary::SYNC_GROUP_SGEE));
}

// A write or finalise the watch refuses fails the step, and the update is not recorded, so the
// next sync tries again.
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
}

// The firmware the stand-in offers for a model of hardware 1.3.0.
nlohmann::json firmwareFor(const std::string& model, const Bytes& image)
{
    const std::string uri = model + "/1.3.0/firmware/2.5.0";
    nlohmann::json fw;
    fw["catalogue"][model + "/1.3.0"]["hardware"] = {
        {"model", model}, {"version", "1.3.0"}, {"firmware", {{"uri", uri}, {"version", "2.5.0"}}}};
    fw["info"][uri]["firmware"] = {{"binaryUri", "/firmware/fw.bin"},
                                   {"sha256", Util::calcChecksum(image.data(), image.size())},
                                   {"size", image.size()},
                                   {"version", "2.5.0"}};
    fw["images"]["fw.bin"] = base64(image);
    return {{"firmware", fw}};
}

// A "Kindra" watch (the model whose timeline part is kept too) that comes back from the update
// with the area layout `after`.
class ZuntFirmwareTest : public ::testing::Test
{
  protected:
    static constexpr std::uint32_t kOldApps = 20000;
    static constexpr std::uint32_t kNewApps = 24576;

    void SetUp() override
    {
        if (!rig.start())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        rig.restartable();
        rig.standin.patchState(firmwareFor("Kindra", patternBytes(32 + 600)));
        before.areas = {{"Apps", kOldApps, 4096, ""}, {"Logo", 30000, 1024, ""}, {"Old", 40000, 512, ""}};
        before.timeline = {{"2026-12-01T10:00:00", 71}};
        before.historyDistance = 123456;
        before.historyDuration = 7890;
        after = before;
        // Apps moved, Logo grew, Old gone.
        after.areas = {{"Apps", kNewApps, 4096, ""}, {"Logo", 30000, 2048, ""}};
        after.timeline.clear();
        after.historyDistance = 0;
        after.historyDuration = 0;
        Sim::installZuntWatch(rig.sim(), before);
        rig.sim().watch().setPMem(Bytes(65536, 0xFF));
    }
    RigOptions options()
    {
        RigOptions o = zuntOptions("Kindra");
        o.makeWatch = [this](std::shared_ptr<Duraridev::NspHost> host) {
            // Back from the update (not in update mode): the new firmware's layout, history and
            // timeline reset.
            if (!Sim::receivedFirmwareImage(rig.sim()).empty())
                Sim::installZuntWatch(rig.sim(), after);
            return std::make_shared<ZuntDevice>(std::move(host));
        };
        return o;
    }
    std::vector<std::string> pathWrites()
    {
        std::vector<std::string> out;
        for (const auto& blob : rig.sim().files().pathWrites())
            out.push_back(Sim::decodeZuntBlob(blob));
        return out;
    }
    static bool anyContains(const std::vector<std::string>& texts, const std::string& part)
    {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    Bytes pmem(std::uint32_t address, std::size_t length)
    {
        const Bytes all = rig.sim().watch().pmem();
        return Bytes(all.begin() + address, all.begin() + address + length);
    }

    Sim::SimZuntState before;
    Sim::SimZuntState after;
    DeviceJobRig rig{options()};
};

// The history and the timeline part read before the update are written back; the saved area list
// takes the moved area's new address and drops the resized and the vanished areas.
TEST_F(ZuntFirmwareTest, UpdateRestoresHistoryTimelineAndAreaLayout)
{
    auto device = rig.connectWatch();
    ASSERT_TRUE(rig.client.waitConnected(1));
    Vermila::LogLibrary::appInstance()->addDevice(device->getDeviceInfoTree());
    EXPECT_EQ(rig.engine->updateFirmware(false), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{0});

    const auto back = std::dynamic_pointer_cast<ZuntDevice>(rig.latestWatch());
    ASSERT_TRUE(back);
    ASSERT_NE(back, device);
    const std::vector<std::string> writes = pathWrites();
    EXPECT_TRUE(anyContains(writes, "<Distance>123456</Distance>")) << ::testing::PrintToString(writes);
    EXPECT_TRUE(anyContains(writes, "<Duration>7890</Duration>"));
    EXPECT_TRUE(anyContains(writes, "<TimeISO8601>2026-12-01T10:00:00</TimeISO8601>"));

    std::map<std::string, std::string> layout;
    for (const auto& [key, entry] : back->getDeviceTree().get_child("tml.BinaryDataAreas")) {
        (void)key;
        layout[entry.get<std::string>("Name")] = entry.get<std::string>("Address");
    }
    EXPECT_EQ(layout, (std::map<std::string, std::string>{{"Apps", std::to_string(kNewApps)}}));
}

// A rerun for a watch left in update mode takes the settings and texts a first run saved; the
// area image made from them is written at the area's new address, the old one is left alone.
TEST_F(ZuntFirmwareTest, RerunWritesTheAreaAtItsNewAddress)
{
    auto device = rig.connectWatch(true);
    ASSERT_TRUE(device->hasOption("firmware.upload"));
    const std::string serial = device->getSerialNumber();
    auto* library = Vermila::LogLibrary::appInstance();
    library->addDevice(device->getDeviceInfoTree());
    boost::property_tree::ptree saved;
    saved.put_child("device", device->getDeviceInfoTree());
    saved.put("tml.DeviceSettings.Name", "kept");
    boost::property_tree::ptree apps;
    apps.put("Name", "Apps");
    apps.put("Address", kOldApps);
    apps.put("Size", 4096);
    apps.put("Checksum", "");
    saved.add_child("tml.BinaryDataAreas.BinaryDataArea", apps);
    saved.put_child("userdevicerules", boost::property_tree::ptree());
    ASSERT_TRUE(library->setFirmwareSettingsData(serial, saved));
    ASSERT_TRUE(library->setFirmwareSettingsNode(
        serial, "DeviceHistory",
        "<tml><DeviceHistory><Summary><Distance>42</Distance></Summary></DeviceHistory></tml>"));
    ASSERT_TRUE(library->setFirmwareSettingsNode(
        serial, "TimelinePart",
        "<tml><TimelinePart><Samples><Sample><Hr>99</Hr></Sample></Samples></TimelinePart></tml>"));
    Sim::installZuntWatch(rig.sim(), after);

    EXPECT_EQ(rig.engine->updateFirmware(true), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{0});
    // The empty app list's 8-byte store.
    EXPECT_EQ(pmem(kNewApps, 8), (Bytes{0, 0, 2, 0, 8, 0, 0, 0}));
    EXPECT_EQ(pmem(kOldApps, 8), Bytes(8, 0xFF));
    const std::vector<std::string> writes = pathWrites();
    EXPECT_TRUE(anyContains(writes, "<Distance>42</Distance>")) << ::testing::PrintToString(writes);
    EXPECT_TRUE(anyContains(writes, "<Hr>99</Hr>"));
}

} // namespace
