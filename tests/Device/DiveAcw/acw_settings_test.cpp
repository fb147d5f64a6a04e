// Settings and dive history of an ACW dive computer in the simulator's memory: the trees that
// loadSettings builds, the bytes that saveSettings and resetHistory write, and failures.
#include "tests/Device/DiveAcw/AcwTestSupport.h"

#include "Common/version.h"

#include <gtest/gtest.h>

using namespace AcwTest;

namespace
{

// Copies the half-open range [from, to) of the image.
Bytes range(const Bytes& image, std::size_t from, std::size_t to)
{
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
                 image.begin() + static_cast<std::ptrdiff_t>(to));
}

// Pads the string's bytes with fill up to size, or truncates them to size. For example,
// text("ABC", 30, 0xFF) is 'A','B','C' followed by 27 bytes of 0xFF.
Bytes text(const std::string& s, std::size_t size, std::uint8_t fill)
{
    Bytes b(s.begin(), s.end());
    b.resize(size, fill);
    return b;
}

// Each field is read high byte first. Bytes 30–35 are the scuba history: max depth 0x0A00, total
// time 0x0005 minutes and 0x0003 logs. Bytes 44–73 hold the personal information, byte 83 the
// recording interval 20, and bytes 92–95 the second history words. The device is queried and
// started before any settings call.
std::unique_ptr<Rig> settingsRig()
{
    auto rig = std::make_unique<Rig>();
    rig->sim.pokeEeprom(30, {0x0A, 0x00, 0x00, 0x05, 0x00, 0x03});
    rig->sim.pokeEeprom(44, text("ABC", 30, 0xFF));
    rig->sim.pokeEeprom(83, {20});
    rig->sim.pokeEeprom(92, {0x01, 0x00, 0x00, 0x02});
    rig->device->queryDevice();
    rig->device->start();
    return rig;
}

// Builds a minimal tml tree holding only the personal information and the recording interval.
ptree settingsTree(const std::string& personal, const std::string& interval)
{
    ptree t;
    t.put("tml.DeviceSettings.PersonalInfo", personal);
    t.put("tml.DeviceSettings.Customizations.Mode.RecordingInterval", interval);
    return t;
}

} // namespace

TEST(AcwSettings, LoadSettingsBuildsBothTrees)
{
    auto rig = settingsRig();
    ptree tree;
    tree.put("description", "kept");
    ASSERT_EQ(rig->device->loadSettings(tree), DEVICE_RESULT_OK);
    // loadSettings adds tml after the caller's existing children without clearing them, so
    // "description" stays first.
    EXPECT_EQ(tree.front().first, "description");
    const ptree& tml = tree.get_child("tml");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.Name"), "Brenth");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.SerialNumber"), "1020304");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.Info.SW"), "0.0.0");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.PersonalInfo"), "ABC");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Customizations.Mode.RecordingInterval"), "20");
    const ptree& histories = tml.get_child("DeviceHistory.Histories");
    ASSERT_EQ(histories.size(), 2u);
    const ptree& scuba = histories.front().second;
    EXPECT_EQ(scuba.get<std::string>("Type"), "Scuba");
    // 0x0A00 = 2560 units of 0.3048/128 m, which is 6.096 m, written at full double precision.
    EXPECT_EQ(scuba.get<std::string>("MaxDepth"), "6.0960000000000001");
    // The stored 5 minutes become 300 seconds.
    EXPECT_EQ(scuba.get<std::string>("TotalTime"), "300");
    EXPECT_EQ(scuba.get<std::string>("Logs"), "3");
    const ptree& free = histories.back().second;
    // The free-diving history is written with every value at zero.
    EXPECT_EQ(free.get<std::string>("Type"), "Free");
    for (const char* key : {"TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth", "DeepestDive.Time",
                            "DeepestDive.Depth"})
        EXPECT_EQ(free.get<std::string>(key), "0") << key;
    EXPECT_EQ(tml.get<std::string>("DeviceHistory.Device.Name"), "Brenth");
    std::vector<std::string> attrs;
    for (const auto& a : tml.get_child("<xmlattr>"))
        attrs.push_back(a.first);
    // The attributes must come out in this order.
    EXPECT_EQ(attrs, (std::vector<std::string>{"Version", "Modified", "xmlns:xsi", "xmlns:xsd", "xmlns"}));
    EXPECT_EQ(tml.get<std::string>("<xmlattr>.Modified"), "2013-11-26T10:39:51");
    EXPECT_EQ(tml.get<std::string>("<xmlattr>.Version"), Vermila::getVersionString());
    EXPECT_EQ(tml.get<std::string>("<xmlattr>.xmlns"), Vermila::kTmlNamespace);

    Tuvaro::DiveComputer::DiveHistory history;
    ASSERT_EQ(rig->device->getDiveHistory(history), DEVICE_RESULT_OK);
    // 0x0100 = 256 units of 0.3048/128 m gives 0.6096 m, and 0x0002 minutes gives 120 seconds.
    EXPECT_DOUBLE_EQ(history.m_secondDepth, 256 * 0.3048 / 128);
    EXPECT_EQ(history.m_secondTime, 120);
}

TEST(AcwSettings, ErasedMemoryAndLongTexts)
{
    auto rig = settingsRig();
    // Erased memory is not treated specially: each 0xFFFF word reads as 65535 and is scaled like
    // any other value.
    rig->sim.pokeEeprom(30, Bytes(6, 0xFF));
    // Thirty characters with no terminator fill the whole field and read back complete.
    rig->sim.pokeEeprom(44, text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", 30, 0));
    ptree tree;
    ASSERT_EQ(rig->device->loadSettings(tree), DEVICE_RESULT_OK);
    const ptree& scuba = tree.get_child("tml.DeviceHistory.Histories").front().second;
    EXPECT_EQ(scuba.get<double>("MaxDepth"), 65535 * 0.3048 / 128);
    EXPECT_EQ(scuba.get<std::string>("TotalTime"), std::to_string(65535 * 60));
    EXPECT_EQ(scuba.get<std::string>("Logs"), "65535");
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.PersonalInfo"), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
}

TEST(AcwSettings, SaveThenResetWriteExactlyTheirBytes)
{
    auto rig = settingsRig();
    // This snapshot lets the test compare every byte of the image after the writes.
    const Bytes before = rig->sim.eeprom();
    // 45 characters: the first 30 are stored, without a terminator.
    const std::string long45 = "The quick brown fox jumps over the lazy dog!!";
    ASSERT_EQ(long45.size(), 45u);
    ptree settings;
    ASSERT_EQ(rig->device->loadSettings(settings), DEVICE_RESULT_OK);
    settings.put("tml.DeviceSettings.PersonalInfo", long45);
    settings.put("tml.DeviceSettings.Customizations.Mode.RecordingInterval", "10");
    ASSERT_EQ(rig->device->saveSettings(settings), DEVICE_RESULT_OK);
    // resetHistory zeroes both history ranges, 30–35 and 92–95.
    ASSERT_EQ(rig->device->resetHistory(), DEVICE_RESULT_OK);
    const Bytes after = rig->sim.eeprom();
    EXPECT_EQ(range(after, 30, 36), Bytes(6, 0));
    // Only the first 30 characters are stored, and no terminator follows them.
    EXPECT_EQ(range(after, 44, 74), Bytes(long45.begin(), long45.begin() + 30));
    EXPECT_EQ(after[83], 10);
    EXPECT_EQ(range(after, 92, 96), Bytes(4, 0));
    // Nothing else changed.
    Bytes expected = before;
    std::fill(expected.begin() + 30, expected.begin() + 36, 0);
    std::copy(long45.begin(), long45.begin() + 30, expected.begin() + 44);
    expected[83] = 10;
    std::fill(expected.begin() + 92, expected.begin() + 96, 0);
    EXPECT_EQ(after, expected);

    ptree reread;
    ASSERT_EQ(rig->device->loadSettings(reread), DEVICE_RESULT_OK);
    // Reading back gives the truncated 30 characters.
    EXPECT_EQ(reread.get<std::string>("tml.DeviceSettings.PersonalInfo"), long45.substr(0, 30));
    const ptree& scuba = reread.get_child("tml.DeviceHistory.Histories").front().second;
    // After the reset, the depth reads as a plain "0".
    EXPECT_EQ(scuba.get<std::string>("MaxDepth"), "0");
    EXPECT_EQ(scuba.get<std::string>("TotalTime"), "0");
    EXPECT_EQ(scuba.get<std::string>("Logs"), "0");
}

TEST(AcwSettings, AShortTextIsSentWithZerosBehindIt)
{
    auto rig = settingsRig();
    // The field is filled with 'Z' first, so any byte the save leaves untouched would show.
    rig->sim.pokeEeprom(44, Bytes(30, 'Z'));
    ASSERT_EQ(rig->device->saveSettings(settingsTree("Dive", "")), DEVICE_RESULT_OK);
    const Bytes after = rig->sim.eeprom();
    // "Dive" is followed by 26 zero bytes, which overwrite the earlier 'Z's.
    EXPECT_EQ(range(after, 44, 74), text("Dive", 30, 0));
}

TEST(AcwSettings, TheIntervalIsWrittenOnlyForAByteValue)
{
    // Accepted texts are decimal values from 1 to 255, and surrounding spaces are allowed. Zero,
    // values above 255, trailing text, negatives and an empty text leave byte 83 at 20.
    const struct {
        const char* text;
        int written; // -1: unchanged
    } cases[] = {{"10", 10},  {" 10 ", 10}, {"255", 255}, {"0", -1},
                 {"256", -1}, {"10s", -1},  {"-1", -1},   {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto rig = settingsRig();
        // The save reports success even when the interval is not written.
        EXPECT_EQ(rig->device->saveSettings(settingsTree("", c.text)), DEVICE_RESULT_OK);
        EXPECT_EQ(rig->sim.eeprom()[83], c.written < 0 ? 20 : c.written);
        // An empty text writes no personal information.
        EXPECT_EQ(range(rig->sim.eeprom(), 44, 47), text("ABC", 3, 0));
    }
    // Without the node, and with "PersonalInfo" at the top level of a tree without tml.
    auto rig = settingsRig();
    ptree flat;
    flat.put("PersonalInfo", "Top");
    // There is no tml node, so "PersonalInfo" is taken from the top level and no interval node
    // exists.
    EXPECT_EQ(rig->device->saveSettings(flat), DEVICE_RESULT_OK);
    EXPECT_EQ(rig->sim.eeprom()[83], 20);
    EXPECT_EQ(range(rig->sim.eeprom(), 44, 48), text("Top", 4, 0));
    // Exactly one command 7 request went out in this rig's life, for a save that writes the
    // personal information but not the interval.
    EXPECT_EQ(rig->sim.requestCount(7), 1u);
}

TEST(AcwSettings, FailuresEndTheOperationWithTheirResult)
{
    auto rig = settingsRig();
    // The personal information read fails: only the empty tml node. It is the first request, so
    // the short time-outs cover only its silence; every later step has answered reads before its
    // failure and keeps the nominal time-outs, which a loaded machine may need.
    rig->timing.use(5);
    rig->sim.setFaults(Sim::parseDiveFaultScript("cmd=5 silence times=0"));
    ptree tree;
    // The first read fails, so the tree holds only the empty tml node that was added before it.
    EXPECT_EQ(rig->device->loadSettings(tree), DEVICE_RESULT_ERROR_TIMEOUT);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree.get_child("tml").empty());
    rig->timing.use(std::nullopt);
    // The history read fails (the first read after the interval's): settings complete, no
    // history, no attributes.
    rig->sim.setFaults({});
    // This counts the command 5 requests that the personal information and the interval take. The
    // fault below then targets the request right after them, the first history read.
    const auto readsBefore = rig->sim.requestCount(5);
    Tuvaro::DiveComputer::PersonalInfo info("");
    std::uint8_t interval = 0;
    ASSERT_EQ(rig->device->getPersonalInfo(info), DEVICE_RESULT_OK);
    ASSERT_EQ(rig->device->getRecordingInterval(&interval), DEVICE_RESULT_OK);
    const auto settingsReads = rig->sim.requestCount(5) - readsBefore;
    rig->sim.setFaults(
        Sim::parseDiveFaultScript("cmd=5 n=" + std::to_string(settingsReads + 1) + " silence times=0"));
    ptree partial;
    EXPECT_EQ(rig->device->loadSettings(partial), DEVICE_RESULT_ERROR_TIMEOUT);
    // The settings were complete before the history read failed. The history and the attributes
    // are both missing, so the attributes come only after the history.
    EXPECT_TRUE(partial.get_child_optional("tml.DeviceSettings.Customizations"));
    EXPECT_FALSE(partial.get_child_optional("tml.DeviceHistory"));
    EXPECT_FALSE(partial.get_child_optional("tml.<xmlattr>"));
    // The write enable is refused: nothing is written.
    rig->sim.setFaults(Sim::parseDiveFaultScript("cmd=7 silence times=0"));
    const Bytes before = rig->sim.eeprom();
    // A refused write enable makes both the save and the reset return NOT_VALID_DATA.
    EXPECT_EQ(rig->device->saveSettings(settingsTree("New", "10")), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(rig->device->resetHistory(), DEVICE_RESULT_NOT_VALID_DATA);
    // The image is byte for byte unchanged.
    EXPECT_EQ(rig->sim.eeprom(), before);
    rig->sim.setFaults({});
}
