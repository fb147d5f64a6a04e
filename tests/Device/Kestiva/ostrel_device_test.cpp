// OstrelDevice, its four firmware generations and the GPS pod against the simulated watch:
// validity, memory sizes, the settings records through the watch's commands, the satellite
// data and custom-mode writers, and the generations' refusals.
#include "OstrelRig.h"

#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "Device/Kestiva/Ostrel/OstrelLegacyDevices.h"
#include "Device/Kestiva/Ostrel/RanvitDevice.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace WatchTest;
using TestSupport::LogCapture;
namespace pt = boost::property_tree;

namespace
{

// Builds a simulator config that differs from the defaults only in the software version and the
// hardware version. The hardware major part is a letter code, 'G' unless given, and its minor and
// patch parts are zero.
Sim::NspSimConfig withVersions(Sim::SimVersion software, int hardwareMajor = 'G')
{
    Sim::NspSimConfig config;
    config.software = software;
    config.hardware = {static_cast<std::uint8_t>(hardwareMajor), 0, 0};
    return config;
}

// Fills n bytes with (i * 7 + 3) cut to a byte, e.g. 3, 10, 17, and 262 → 6 at i = 37. Since 7 is
// odd, any 256 consecutive bytes all differ, so a copy shifted by an offset that is not a multiple
// of 256 fails the comparisons.
Sim::SimBytes counting(std::size_t n)
{
    Sim::SimBytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

} // namespace

TEST(OstrelDevice, ValidityAndMemoryFollowTheHardware)
{
    // For each hardware letter: whether the base class accepts it under software 3.0.0, and the
    // RAM and flash sizes it reports. B, D and F report the small sizes and G, S and H the large
    // ones. Validity does not follow the size group: D and H are refused.
    struct Case {
        int hardware;
        bool valid;
        std::uint32_t ram, flash;
    } cases[] = {
        {'B', true, 16384, 262144}, {'D', false, 16384, 262144}, {'F', true, 16384, 262144},
        {'G', true, 65536, 524288}, {'S', true, 65536, 524288},  {'H', false, 65536, 524288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        OstrelRig<OstrelDevice> o(withVersions({3, 0, 0}, c.hardware));
        // Opened after the rig is built, so the check below sees the lines that isValid logs.
        LogCapture log;
        EXPECT_EQ(o.device->isValid(), c.valid);
        // A refused hardware is logged with this phrase, and an accepted one must not produce it.
        EXPECT_EQ(log.contains("is not valid for this software"), !c.valid);
        EXPECT_EQ(o.device->getRamSize(), c.ram);
        EXPECT_EQ(o.device->getFlashSize(), c.flash);
        // The external flash and the persistent-memory area do not depend on the hardware: 4194304
        // - 262144 = 3932160 bytes for every letter.
        EXPECT_EQ(o.device->getExtFlashSize(), 4194304u);
        EXPECT_EQ(o.device->getPMemAreaLength(), 4194304u - 262144u);
        EXPECT_EQ(o.device->getClassName(), "OstrelDevice");
    }
}

TEST(OstrelDevice, SettingsBlockThroughTheWatch)
{
    OstrelRig<OstrelDevice> o;
    // All zeros except the fields set below, so the round trip can compare the whole record.
    Sim::SimBytes block(188, 0);
    block[1] = 1;                       // button lock, sport mode
    block[4] = 1, block[5] = 23;        // declination -11.5 degrees
    block[10] = 2, block[14] = 2;       // altitude unit, its copy
    block[46] = 73;                     // contrast
    block[48] = 0x7E, block[49] = 0x1D; // 7550: 75.5 kg
    // A nonzero byte near the end, so the byte-for-byte check after the save also covers the
    // record's tail.
    block[186] = 4;
    o.r.watch().setSettingsRecord(block);

    pt::ptree tree;
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_DOUBLE_EQ(tree.get<double>("settings.personal.weight"), 75.5);
    // The tree holds the declination in radians: -11.5 * pi / 180 ≈ -0.2007.
    EXPECT_NEAR(tree.get<double>("settings.device.declination"), -11.5 * M_PI / 180, 1e-9);
    // The load also creates the waypoints child, though the simulator holds no waypoints.
    EXPECT_EQ(tree.count("waypoints"), 1u);
    // A second load replaces the children instead of adding a second "settings".
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK);
    // Run twice on the same tree, the load must leave exactly one of each child.
    EXPECT_EQ(tree.count("settings"), 1u);
    EXPECT_EQ(tree.count("waypoints"), 1u);

    // Written back unchanged: the same 188 bytes, then nothing for the empty waypoint list
    // but the erase and the route clear.
    o.r.sim().clearRequests();
    ASSERT_EQ(o.device->saveSettings(tree), DEVICE_RESULT_OK);
    // The settings written back match the original record byte for byte, so the
    // bytes-to-tree-and-back conversion loses nothing for these fields.
    EXPECT_EQ(*o.r.watch().settingsRecord(), block);
    EXPECT_EQ(o.appCommands(), (std::vector<int>{1, 4, 22}));

    // The image alone: nothing sent.
    o.r.sim().clearRequests();
    // saveBinSettings only builds the image; the comparison covers the image's first 188 bytes.
    Duraridev::Ostrel::SettingsSet image;
    EXPECT_EQ(o.device->saveBinSettings(tree, image), DEVICE_RESULT_OK);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.bytes.begin()));
    EXPECT_TRUE(o.appCommands().empty());
}

TEST(OstrelDevice, SettingsThatDoNotFitAreRefusedAndShortAnswersLeaveZeros)
{
    OstrelRig<OstrelDevice> o;
    // A zeroed record of the full 188 bytes gives a tree with every field present, ready to
    // modify.
    o.r.watch().setSettingsRecord(Sim::SimBytes(188, 0));
    pt::ptree tree;
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK);
    {
        // 300 in a byte is refused with a line, never written as 44.
        LogCapture log;
        // A copy, so the valid tree stays usable for the later steps.
        pt::ptree bad = tree;
        bad.put("settings.device.display.contrast", 300);
        EXPECT_EQ(o.device->saveSettings(bad), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(log.contains("device.display.contrast"));
        // The range check runs before any write, so the watch's record is never touched.
        EXPECT_EQ(o.r.watch().settingsWrites(), 0u);
    }
    // A 10-byte answer: the rest of the block reads as zeros.
    o.r.watch().setSettingsRecord(Sim::SimBytes(10, 1));
    pt::ptree shortTree;
    ASSERT_EQ(o.device->loadSettings(shortTree), DEVICE_RESULT_OK);
    // units.mode lies within the first ten bytes and reads the 1 that was sent. Contrast (byte 46)
    // and the birth year lie past them and read 0.
    EXPECT_EQ(shortTree.get<int>("settings.device.units.mode"), 1);
    EXPECT_EQ(shortTree.get<int>("settings.device.display.contrast"), 0);
    EXPECT_EQ(shortTree.get<int>("settings.personal.birthyear"), 0);
    // No record at all: the failure comes back and the tree is as it was.
    o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=0 error=failed"));
    pt::ptree untouched;
    EXPECT_NE(o.device->loadSettings(untouched), DEVICE_RESULT_OK);
    // The tree is filled only after a successful read.
    EXPECT_TRUE(untouched.empty());
}

TEST(OstrelLegacy, FirmwareVersionMatrix)
{
    // Versions map by range: 1.1 and 1.5 to the 1.5 class, 1.6 up to 1.8.99 to 1.8, and 2.0 to
    // 2.5.3 to 2.0. Versions 1.9, 2.6 and 3.0 fall between or beyond these ranges, so no class
    // takes them.
    struct Case {
        Sim::SimVersion version;
        const char* valid; // the one class that accepts it, or ""
    } cases[] = {
        {{1, 0, 7}, "OstrelDevice_Legacy_1_0"},
        {{1, 5, 0}, "OstrelDevice_Legacy_1_5"},
        {{1, 1, 0}, "OstrelDevice_Legacy_1_5"},
        {{1, 6, 0}, "OstrelDevice_Legacy_1_8"},
        {{1, 8, 99}, "OstrelDevice_Legacy_1_8"},
        {{2, 0, 0}, "OstrelDevice_Legacy_2_0"},
        {{2, 5, 3}, "OstrelDevice_Legacy_2_0"},
        {{1, 9, 0}, ""},
        {{2, 6, 0}, ""},
        {{3, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        // 'D' is a letter the base class refuses (see the first test), so acceptance here rests on
        // the software version alone.
        WatchRig r(withVersions(c.version, 'D')); // no variant looks at the hardware
        DeviceInfoCache cache;
        // All four share one host and one cache and are held as base pointers, so isValid and
        // getClassName are reached through the base.
        std::vector<std::unique_ptr<OstrelDevice>> devices;
        devices.push_back(std::make_unique<OstrelDevice_Legacy_1_0>(r.rig.host, cache));
        devices.push_back(std::make_unique<OstrelDevice_Legacy_1_5>(r.rig.host, cache));
        devices.push_back(std::make_unique<OstrelDevice_Legacy_1_8>(r.rig.host, cache));
        devices.push_back(std::make_unique<OstrelDevice_Legacy_2_0>(r.rig.host, cache));
        for (auto& device : devices) {
            LogCapture log;
            // An empty expected name equals no class name, so in those rows every class must
            // refuse.
            const bool expected = device->getClassName() == c.valid;
            EXPECT_EQ(device->isValid(), expected) << device->getClassName();
            // Each class logs its verdict, prefixed with its own class name, whichever way it
            // goes.
            EXPECT_TRUE(
                log.contains(device->getClassName() + (expected ? "::isValid: valid legacy class"
                                                                : "::isValid: not correct legacy class")));
        }
    }
}

TEST(OstrelLegacy, ConstructionLogsTheRecordSizesNewestFirst)
{
    WatchRig r;
    DeviceInfoCache cache;
    LogCapture log;
    // Constructing the oldest class logs three lines, for the 2.0, 1.8 and 1.5 record sizes in
    // that order. No line is added for 1.0, whose record (69 bytes, see below) equals 1.5's.
    OstrelDevice_Legacy_1_0 device(r.rig.host, cache);
    std::vector<std::string> sizes;
    for (const std::string& line : log.lines())
        if (line.find("settings struct size") != std::string::npos)
            sizes.push_back(line.substr(line.find("OstrelDevice_Legacy")));
    EXPECT_EQ(sizes, (std::vector<std::string>{
                         "OstrelDevice_Legacy_2_0: settings struct size 132 (newest one 188)",
                         "OstrelDevice_Legacy_1_8: settings struct size 70 (newest one 188)",
                         "OstrelDevice_Legacy_1_5: settings struct size 69 (newest one 188)"}));
}

// Loads an all-zero record of the given length, saves the resulting tree back, and checks that the
// watch now holds a record of that same length. This shows each generation reads and writes only
// its own record size.
template <class Device> void checkRecordSize(std::size_t size)
{
    OstrelRig<Device> o;
    Sim::SimBytes record(size, 0);
    o.r.watch().setSettingsRecord(record);
    pt::ptree tree;
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK) << size;
    tree.put("routes", ""); // a 1.5 or 1.0 watch has no route store
    o.r.sim().clearRequests();
    ASSERT_EQ(o.device->saveSettings(tree), DEVICE_RESULT_OK) << size;
    EXPECT_EQ(o.r.watch().settingsRecord()->size(), size);
}

TEST(OstrelLegacy, EachGenerationCarriesItsOwnRecord)
{
    checkRecordSize<OstrelDevice_Legacy_2_0>(132);
    checkRecordSize<OstrelDevice_Legacy_1_8>(70);
    checkRecordSize<OstrelDevice_Legacy_1_5>(69);
    checkRecordSize<OstrelDevice_Legacy_1_0>(69);
}

TEST(OstrelLegacy, RefusedRulesAndRoutesSendNothing)
{
    {
        // The 1.0 class answers the rule and route calls with DEVICE_RESULT_OK but sends nothing.
        // The route messages carry the 1.5 class's name, so these answers come from 1.5's methods.
        OstrelRig<OstrelDevice_Legacy_1_0> o;
        LogCapture log;
        EXPECT_EQ(o.device->saveRules(pt::ptree()), DEVICE_RESULT_OK);
        EXPECT_EQ(o.device->saveRoutes(pt::ptree()), DEVICE_RESULT_OK);
        EXPECT_EQ(o.device->clearRoutes(), DEVICE_RESULT_OK);
        EXPECT_TRUE(o.appCommands().empty());
        EXPECT_TRUE(log.contains("OstrelDevice_Legacy_1_0::saveRules: not saving rules"));
        EXPECT_TRUE(
            log.contains("OstrelDevice_Legacy_1_5::saveRoutes: not saving because routes not available"));
        EXPECT_TRUE(log.contains("OstrelDevice_Legacy_1_5::clearRoutes: not clearing"));
    }
    {
        // 1.8 refuses rules but keeps its route store.
        OstrelRig<OstrelDevice_Legacy_1_8> o;
        EXPECT_EQ(o.device->saveRules(pt::ptree()), DEVICE_RESULT_OK);
        EXPECT_TRUE(o.appCommands().empty());
        EXPECT_EQ(o.device->clearRoutes(), DEVICE_RESULT_OK);
        // Where 1.0 sends nothing, 1.8 sends command 22 for the route clear.
        EXPECT_EQ(o.appCommands(), (std::vector<int>{22}));
    }
}

// One satellite-data operation on the base: each class's own behaviour is reached through it.
TEST(UpdateSgee, TheBaseCallReachesTheClass)
{
    // 200000 bytes, more than the 160000 the Ostrel flash write takes, so the cut-off shows.
    const Sim::SimBytes data = counting(200000);
    {
        // Ostrel: the first 160000 bytes at 460000, then the finalize of 460000.
        OstrelRig<OstrelDevice> o;
        // Called through a KestivaDevice reference, so each class's override is chosen at run
        // time.
        KestivaDevice& base = *o.device;
        ASSERT_EQ(base.updateSgee(data.data(), data.size()), DEVICE_RESULT_OK);
        const Sim::SimBytes pmem = o.r.watch().pmem();
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 160000, pmem.begin() + 460000));
        // Data byte 160000 would be (1120000 + 3) mod 256 = 3, so 0xFF here shows that nothing
        // past the limit was written.
        EXPECT_EQ(pmem[460000 + 160000], 0xFF);
        ASSERT_EQ(o.r.watch().finalizes().size(), 1u);
        EXPECT_EQ(o.r.watch().finalizes()[0].address, 460000u);
        // Ostrel uses only the flash path; the command path's store stays empty.
        EXPECT_TRUE(o.r.watch().sgee().empty());
    }
    // The same checks for the two classes that send the data by command.
    auto commandsCase = [&](auto& o) {
        KestivaDevice& base = *o.device;
        ASSERT_EQ(base.updateSgee(data.data(), data.size()), DEVICE_RESULT_OK);
        EXPECT_EQ(o.r.watch().sgee(), data); // no limit
        // Command 20 goes out exactly once for the whole 200000 bytes, and no flash finalize
        // happens.
        EXPECT_EQ(o.r.watch().commandCount(20), 1u);
        EXPECT_TRUE(o.r.watch().finalizes().empty());
        // A failing activation is DEVICE_RESULT_ERROR, whatever the task said.
        o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=20 error=failed"));
        LogCapture log;
        // 100 bytes are enough to reach the activation, which the fault makes fail.
        EXPECT_EQ(base.updateSgee(data.data(), 100), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(log.contains("::updateSgee: activating sgee failed with"));
    };
    {
        OstrelRig<RanvitDevice> o;
        commandsCase(o);
    }
    {
        OstrelRig<OstrelDevice_Legacy_1_5> o; // inherits 1.8's
        commandsCase(o);
    }
    {
        // 2.0 keeps the flash write.
        OstrelRig<OstrelDevice_Legacy_2_0> o;
        KestivaDevice& base = *o.device;
        // A 1000-byte update through 2.0 ends in one finalize, as on the current firmware, not in
        // the command path of 1.8 and 1.5.
        ASSERT_EQ(base.updateSgee(data.data(), 1000), DEVICE_RESULT_OK);
        EXPECT_EQ(o.r.watch().finalizes().size(), 1u);
    }
    {
        // Mivor takes none: the base's default answers and nothing is sent.
        OstrelRig<MivorDevice> o;
        KestivaDevice& base = *o.device;
        // DEVICE_RESULT_OK, with no command sent.
        EXPECT_EQ(base.updateSgee(data.data(), data.size()), DEVICE_RESULT_OK);
        EXPECT_TRUE(o.appCommands().empty());
    }
}

TEST(OstrelDevice, CustomModeImagesUpTo10240Bytes)
{
    OstrelRig<OstrelDevice> o;
    // One byte over the 10240 limit.
    const Sim::SimBytes image = counting(10241);
    {
        LogCapture log;
        // The log line names saveCustomModes even though writeCustomModeImage was called.
        EXPECT_EQ(o.device->writeCustomModeImage(image.data(), 10241), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(log.contains(
            "OstrelDevice::saveCustomModes: too long exercise config 10241 bytes, max 10240 bytes"));
        EXPECT_TRUE(o.appCommands().empty());
    }
    // Exactly 10240 bytes is accepted.
    ASSERT_EQ(o.device->writeCustomModeImage(image.data(), 10240), DEVICE_RESULT_OK);
    const Sim::SimBytes pmem = o.r.watch().pmem();
    // The image lands at offset 8192 of the persistent memory, the same address that is then
    // finalized.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 10240, pmem.begin() + 8192));
    ASSERT_EQ(o.r.watch().finalizes().size(), 1u);
    EXPECT_EQ(o.r.watch().finalizes()[0].address, 8192u);
    // A failing write ends it before the finalize.
    o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=22 error=failed"));
    EXPECT_NE(o.device->writeCustomModeImage(image.data(), 100), DEVICE_RESULT_OK);
    // Still only the finalize from the earlier successful write.
    EXPECT_EQ(o.r.watch().finalizes().size(), 1u);
}

TEST(RanvitDevice, TonesModeComesFromTheCustomModes)
{
    struct Case {
        const char* tones; // custom mode's; null: none
        bool written;
        std::uint8_t byte26;
    } cases[] = {{"abc", true, 1}, {"7", true, 7}, {"300", true, 1}, {"-1", true, 1}, {nullptr, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tones ? c.tones : "none");
        OstrelRig<RanvitDevice> o;
        // A 70-byte record, the settings length the pod uses here.
        o.r.watch().setSettingsRecord(Sim::SimBytes(70, 0));
        pt::ptree tree;
        tree.put("settings.device.audio.tones.tonesmode", 2);
        if (c.tones)
            tree.put("custom_modes.custom_mode.settings.tonesmode", c.tones);
        EXPECT_EQ(o.device->saveSettings(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(o.r.watch().settingsWrites(), c.written ? 1u : 0u);
        if (c.written) {
            // Every byte but 26 stays zero: the save writes only the tones mode into an otherwise
            // empty record.
            Sim::SimBytes expected(70, 0);
            expected[26] = c.byte26;
            EXPECT_EQ(*o.r.watch().settingsRecord(), expected);
        }
    }
    // Loading takes byte 26 only.
    OstrelRig<RanvitDevice> o;
    // Every byte is 9 except byte 26, so any other field that was read would show up as a second
    // child of settings.
    Sim::SimBytes record(70, 9);
    record[26] = 3;
    o.r.watch().setSettingsRecord(record);
    pt::ptree tree;
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<int>("settings.device.audio.tones.tonesmode"), 3);
    // settings holds only the tones mode, and the pod's load creates no waypoints child.
    EXPECT_EQ(tree.get_child("settings").size(), 1u);
    EXPECT_FALSE(tree.get_child_optional("waypoints"));
    // A tones mode that does not fit its byte is refused.
    tree.put("settings.device.audio.tones.tonesmode", 300);
    tree.put("custom_modes.custom_mode.settings.tonesmode", "2");
    EXPECT_EQ(o.device->saveSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_EQ(o.r.watch().settingsWrites(), 0u);
}

// The service's custom modes, none of them: the converter's smallest image (14 bytes).
TEST(CustomModes, EachGenerationWritesThemItsWay)
{
    pt::ptree service;
    service.put_child("custom_modes", pt::ptree());
    {
        // Current firmware: a flash write at 8192 and its finalize.
        OstrelRig<OstrelDevice> o;
        ASSERT_EQ(o.device->saveCustomModes(service), DEVICE_RESULT_OK);
        // The current firmware writes the converted image into flash (22) and finalizes it (24).
        EXPECT_EQ(o.appCommands(), (std::vector<int>{22, 24}));
        // The first byte of the 14-byte image, where it lands at 8192.
        EXPECT_EQ(o.r.watch().pmem()[8192], 0x03);
        EXPECT_EQ(o.r.watch().finalizes().at(0).address, 8192u);
    }
    {
        // 1.8 and older: erase, write, validate; a failing validation is NOT_VALID_DATA.
        OstrelRig<OstrelDevice_Legacy_1_0> o;
        ASSERT_EQ(o.device->saveCustomModes(service), DEVICE_RESULT_OK);
        EXPECT_EQ(o.appCommands(), (std::vector<int>{15, 16, 17}));
        // The watch keeps the 14-byte image from the write.
        EXPECT_EQ(o.r.watch().customModes().size(), 14u);
        o.r.sim().clearRequests();
        o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=17 error=failed"));
        LogCapture log;
        EXPECT_EQ(o.device->saveCustomModes(service), DEVICE_RESULT_NOT_VALID_DATA);
        // All three commands still go out; only the result differs.
        EXPECT_EQ(o.appCommands(), (std::vector<int>{15, 16, 17}));
        EXPECT_TRUE(log.contains("ValidateCustomModes::Error: "));
    }
    {
        // The pod: the same commands; a failing validation comes back mapped.
        OstrelRig<RanvitDevice> o;
        o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=17 error=failed"));
        const DeviceResult result = o.device->saveCustomModes(service);
        EXPECT_NE(result, DEVICE_RESULT_OK);
        // The pod passes the validation failure on as some other non-OK result, not the
        // DEVICE_RESULT_NOT_VALID_DATA the 1.0 class gives.
        EXPECT_NE(result, DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_EQ(o.appCommands(), (std::vector<int>{15, 16, 17}));
    }
    {
        // A conversion that fails sends nothing.
        OstrelRig<OstrelDevice_Legacy_1_8> o;
        // A tree without custom_modes fails the conversion before any command is sent.
        EXPECT_EQ(o.device->saveCustomModes(pt::ptree()), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(o.appCommands().empty());
    }
}

TEST(RanvitDevice, SaveStopsAtTheSettings)
{
    OstrelRig<RanvitDevice> o;
    o.r.watch().setSettingsRecord(Sim::SimBytes(70, 0));
    // Edits the device's own tree, which saveDevice reads.
    pt::ptree& tree = o.device->getDeviceTree();
    tree.put("settings.device.audio.tones.tonesmode", 1);
    tree.put("custom_modes.custom_mode.settings.tonesmode", "2");
    // Fails command 1, the settings write.
    o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=1 error=failed"));
    EXPECT_NE(o.device->saveDevice(), DEVICE_RESULT_OK);
    // Nothing after the failed settings write is sent, so the custom-mode commands are never
    // reached.
    EXPECT_EQ(o.appCommands(), (std::vector<int>{1}));
}
