// TalvoDevice's settings: TBEM messages over the simulator's settings and descriptor streams.
#include "tests/Device/Talvo/TalvoRig.h"

#include "tests/Device/NspDescriptorFixtures.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace TalvoTest;
namespace pt = boost::property_tree;

namespace
{

// Request id under which the simulator counts settings traffic. The second argument of
// requestCount separates a load's requests (4 and 0) from a save's (1).
constexpr std::uint8_t kSettings = 17;

// Both streams are preset: descriptors, and settings with Volume 5 and Name "Reef". Tests change
// or remove a stream after construction.
struct SettingsRig : TalvoRig {
    SettingsRig()
    {
        files().setStream(Sim::SimStream::SettingsDescriptor, DeviceTest::settingsDescriptors());
        files().setStream(Sim::SimStream::Settings, DeviceTest::settingsData(5, "Reef"));
    }
};

// tml.Other must be dropped by a successful load and mine must survive it. Each call builds an
// equal fresh tree, so a test can compare against an untouched copy.
pt::ptree callerTree()
{
    pt::ptree tree;
    tree.put("tml.Other", "kept");
    tree.put("mine", "untouched");
    return tree;
}

} // namespace

TEST(TalvoSettings, LoadPutsTheDecodedTmlUnderTml)
{
    SettingsRig rig;
    pt::ptree tree = callerTree();
    ASSERT_EQ(rig.device->loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<int>("tml.DeviceSettings.Volume"), 5);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Name"), "Reef");
    EXPECT_FALSE(tree.get_optional<std::string>("tml.Other")); // the whole "tml" is replaced
    EXPECT_EQ(tree.get<std::string>("mine"), "untouched");
    // Exactly one request of kind 4 and at least one of kind 0 make up a load.
    EXPECT_EQ(rig.sim().requestCount(kSettings, 4), 1u);
    EXPECT_GE(rig.sim().requestCount(kSettings, 0), 1u);
}

TEST(TalvoSettings, LoadWithoutDeviceSettingsLeavesTheTreeAlone)
{
    SettingsRig rig;
    // A settings stream with only the TBEM header decodes to no DeviceSettings, so nothing is
    // written into the caller's tree.
    rig.files().setStream(Sim::SimStream::Settings, DeviceTest::tbemHeader());
    pt::ptree tree = callerTree();
    ASSERT_EQ(rig.device->loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree, callerTree());
}

TEST(TalvoSettings, LoadFailures)
{
    const Bytes garbage{'T', 'B', 'E', 'M', '0', '1', '0', '2', 0xFF, 0xFF, 0x00};
    const struct {
        const char* what;
        std::optional<Bytes> descriptors;
        std::optional<Bytes> settings;
        DeviceResult result;
        const char* message;
    } cases[] = {
        {"no descriptors", std::nullopt, DeviceTest::settingsData(1, "x"), DEVICE_RESULT_NOT_SUPPORTED,
         nullptr},
        {"no settings", DeviceTest::settingsDescriptors(), std::nullopt, DEVICE_RESULT_NOT_SUPPORTED,
         nullptr},
        {"bad descriptors", garbage, DeviceTest::settingsData(1, "x"), DEVICE_RESULT_NOT_VALID_DATA,
         "TalvoDevice::loadSettings: Failed to decode descriptors"},
        {"bad content", DeviceTest::settingsDescriptors(), garbage, DEVICE_RESULT_NOT_VALID_DATA,
         "TalvoDevice::loadSettings: Failed to decode content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsRig rig;
        for (const auto& [stream, bytes] : {std::pair{Sim::SimStream::SettingsDescriptor, c.descriptors},
                                            std::pair{Sim::SimStream::Settings, c.settings}}) {
            // std::nullopt removes the stream, so the device finds no descriptors or no settings
            // at all.
            if (bytes)
                rig.files().setStream(stream, *bytes);
            else
                rig.files().removeStream(stream);
        }
        TestSupport::LogCapture log;
        pt::ptree tree = callerTree();
        EXPECT_EQ(rig.device->loadSettings(tree), c.result);
        // On every failure the caller's tree is left exactly as passed.
        EXPECT_EQ(tree, callerTree());
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

// The device takes the encoded tree; reading it back gives the values written.
TEST(TalvoSettings, SaveWritesTheEncodedSettings)
{
    SettingsRig rig;
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Volume", 9);
    // '&', '<' and '>' must come back unchanged through encoding and decoding.
    tree.put("tml.DeviceSettings.Name", "Wall & <Cave>");
    ASSERT_EQ(rig.device->saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_GE(rig.sim().requestCount(kSettings, 1), 1u);

    pt::ptree back;
    ASSERT_EQ(rig.device->loadSettings(back), DEVICE_RESULT_OK);
    EXPECT_EQ(back.get<int>("tml.DeviceSettings.Volume"), 9);
    EXPECT_EQ(back.get<std::string>("tml.DeviceSettings.Name"), "Wall & <Cave>");
}

TEST(TalvoSettings, SaveSendsNothingItCannotEncode)
{
    const struct {
        const char* what;
        const char* key;
        DeviceResult result;
        const char* message;
    } cases[] = {
        {"neither settings nor plans", "tml.Other.Value", DEVICE_RESULT_OK,
         "TalvoDevice::saveSettings: Not saving settings to device because they are not available."},
        {"settings the device does not describe", "tml.DeviceSettings.Unknown", DEVICE_RESULT_NOT_VALID_DATA,
         "TalvoDevice::saveSettings: could not encode settings"},
        {"plans the device does not describe", "tml.Plans.Plan.Name", DEVICE_RESULT_NOT_VALID_DATA,
         "TalvoDevice::saveSettings: could not encode plans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsRig rig;
        TestSupport::LogCapture log;
        pt::ptree tree;
        tree.put(c.key, "1");
        EXPECT_EQ(rig.device->saveSettings(tree), c.result);
        // No write request in any case, and the device's settings stream stays as the rig set it.
        EXPECT_EQ(rig.sim().requestCount(kSettings, 1), 0u);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(rig.files().stream(Sim::SimStream::Settings), DeviceTest::settingsData(5, "Reef"));
    }

    SettingsRig rig;
    // Descriptors that cannot be decoded stop the save before anything is sent.
    rig.files().setStream(Sim::SimStream::SettingsDescriptor, Bytes{'n', 'o'});
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Volume", 1);
    EXPECT_EQ(rig.device->saveSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(rig.sim().requestCount(kSettings, 1), 0u);
}

// A tree with settings and plans is one settings message, taken by the settings branch.
TEST(TalvoSettings, SettingsAndPlansGoOutAsOneMessage)
{
    SettingsRig rig;
    Bytes descriptors = DeviceTest::settingsDescriptors();
    const std::string plan = "<PTH>tml.Plans.Plan.Name\n<FRM>utf8\n";
    Bytes payload{3, 0};
    payload.insert(payload.end(), plan.begin(), plan.end());
    // Adds a descriptor chunk for tml.Plans.Plan.Name as UTF-8, so plans become encodable
    // alongside the settings.
    DeviceTest::addChunk(descriptors, 0, payload);
    rig.files().setStream(Sim::SimStream::SettingsDescriptor, descriptors);
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Volume", 3);
    tree.put("tml.Plans.Plan.Name", "Deep");
    EXPECT_EQ(rig.device->saveSettings(tree), DEVICE_RESULT_OK);
    const auto packets = rig.files().writePackets();
    ASSERT_FALSE(packets.empty());
    // Exactly one packet carries the last flag, so settings and plans went out as one message.
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.last != 0; }), 1);

    pt::ptree back;
    ASSERT_EQ(rig.device->loadSettings(back), DEVICE_RESULT_OK);
    EXPECT_EQ(back.get<int>("tml.DeviceSettings.Volume"), 3);
    EXPECT_EQ(back.get<std::string>("tml.Plans.Plan.Name"), "Deep");
}
