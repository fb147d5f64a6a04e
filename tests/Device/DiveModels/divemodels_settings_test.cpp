// The settings document and the personal-information area against the ZAR simulator: what each
// model shows, the limits of the 40-byte text, a document written back unchanged leaves the
// device byte for byte as it was, and a refused or failed write changes nothing.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include <boost/property_tree/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DiveModelsTest;

namespace
{

constexpr std::uint8_t kWriteEeprom = 6;
constexpr std::uint32_t kUpgradeInfo = 0x168;
constexpr std::uint32_t kOtherInfo = 0x15E;

Sim::ZarSimConfig sized(std::uint32_t size)
{
    Sim::ZarSimConfig config;
    config.eepromSize = size;
    return config;
}

// The 40-byte area holding `text`, zero-filled after it.
std::vector<std::uint8_t> area(const std::string& text)
{
    std::vector<std::uint8_t> bytes(40, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

std::vector<std::uint8_t> areaOf(const Sim::ZarSimDevice& sim, std::uint32_t at)
{
    const auto image = sim.eeprom();
    return {image.begin() + at, image.begin() + at + 40};
}

void putBytes(Sim::ZarSimDevice& sim, std::uint32_t at, const std::vector<std::uint8_t>& bytes)
{
    auto image = sim.eeprom();
    std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    sim.setEeprom(image);
}

// A scuba history block: maximum depth 1250 cm, 5 minutes, 3 dives, check = start XOR bytes
// 0..5 (the first generation starts from 0, the others from 6).
std::vector<std::uint8_t> historyBlock(std::uint8_t check = 6)
{
    std::vector<std::uint8_t> block = {0xE2, 0x04, 5, 0, 3, 0};
    for (std::uint8_t b : block)
        check ^= b;
    block.push_back(check);
    return block;
}

struct Expect {
    std::uint32_t size;
    std::uint32_t infoAt;
    std::uint32_t historyAt;
    std::uint8_t checkStart;
    const char* name; // nullptr: the device name of the identification
    std::size_t histories;
};

template <class M> void showsItsSettings(const Expect& e)
{
    ModelRig<M> rig(sized(e.size));
    putBytes(rig.sim, e.infoAt, area("Jane Diver, +41 79 000 00 00"));
    putBytes(rig.sim, e.historyAt, historyBlock(e.checkStart));
    const auto before = rig.sim.eeprom();

    ptree doc;
    ASSERT_EQ(rig.device->loadSettings(doc), DEVICE_RESULT_OK);
    const std::string name = e.name ? e.name : rig.device->getName();
    SCOPED_TRACE(rig.device->getClassName());
    ASSERT_EQ(doc.count("tml"), 1u);
    const ptree& tml = doc.get_child("tml");
    std::vector<std::string> order;
    for (const auto& [key, child] : tml)
        order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"DeviceSettings", "DeviceHistory", "<xmlattr>"}));
    EXPECT_EQ(tml.get<std::string>("<xmlattr>.Modified"), "2013-11-26T10:39:51");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.Name"), name);
    EXPECT_EQ(tml.get<std::string>("DeviceHistory.Device.Name"), name);
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.SerialNumber"), rig.device->getSerialNumber());
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.Device.Info.SW"), "0.0.0");
    EXPECT_EQ(tml.get<std::string>("DeviceSettings.PersonalInfo"), "Jane Diver, +41 79 000 00 00");
    EXPECT_EQ(tml.get<std::string>("DeviceHistory.Histories.History.MaxDepth"), "12.5");
    EXPECT_EQ(tml.get<std::string>("DeviceHistory.Histories.History.TotalTime"), "300");
    EXPECT_EQ(tml.get<std::string>("DeviceHistory.Histories.History.Logs"), "3");
    ASSERT_EQ(tml.get_child("DeviceHistory.Histories").size(), e.histories);
    if (e.histories == 2) {
        EXPECT_EQ(
            std::next(tml.get_child("DeviceHistory.Histories").begin())->second.get<std::string>("Type"),
            "Free");
    }

    // Written back unchanged, the document leaves every byte of the device as it was.
    EXPECT_EQ(rig.device->saveSettings(doc), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.requestCount(kWriteEeprom), 1u);
    EXPECT_EQ(rig.sim.eeprom(), before);
}

} // namespace

TEST(DiveModelsSettings, EveryModelShowsItsSettingsAndWritesThemBackUnchanged)
{
    showsItsSettings<Vk8Device>({65536, kUpgradeInfo, 0x94, 6, "VK", 1});
    showsItsSettings<Vk2eDevice>({65536, kUpgradeInfo, 0x94, 6, "Vk2e", 2});
    showsItsSettings<Vk2rDevice>({65536, kUpgradeInfo, 0x94, 6, "Vk2r", 2});
    showsItsSettings<Vk5eDevice>({65536, kUpgradeInfo, 0x94, 6, "Vk5e", 2});
    showsItsSettings<Vk7mDevice>({65536, kUpgradeInfo, 0x94, 6, "Vk7m", 2});
    showsItsSettings<Vk2>({32768, kOtherInfo, 0x186, 0, "Vk2", 2});
    showsItsSettings<Vk5>({32768, kOtherInfo, 0x186, 0, "Vk5", 1});
    showsItsSettings<Vk7>({32768, kOtherInfo, 0x186, 0, "Vk7", 1});
    showsItsSettings<Zantro>({32768, kOtherInfo, 0x186, 6, "Zantro", 1});
    showsItsSettings<Brenth3>({32768, kOtherInfo, 0x186, 6, nullptr, 2});
}

// The history part equals the history tree; only Brenth3 adds a free-dive entry of zeros there.
TEST(DiveModelsSettings, TheHistoryPartIsTheHistoryTree)
{
    {
        ModelRig<Vk5eDevice> rig(sized(65536));
        putBytes(rig.sim, 0x94, historyBlock());
        ptree settings, history;
        ASSERT_EQ(rig.device->loadSettings(settings), DEVICE_RESULT_OK);
        ASSERT_EQ(rig.device->loadHistory(history), DEVICE_RESULT_OK);
        EXPECT_EQ(settings.get_child("tml.DeviceHistory"), history.get_child("tml"));
    }
    ModelRig<Brenth3> rig(sized(32768));
    const auto reads = rig.sim.reads().size();
    ptree settings, history;
    ASSERT_EQ(rig.device->loadSettings(settings), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.reads().size(), reads + 2); // personal information and scuba history only
    ASSERT_EQ(rig.device->loadHistory(history), DEVICE_RESULT_OK);
    EXPECT_EQ(history.get_child("tml.Histories").size(), 1u);
    const ptree& histories = settings.get_child("tml.DeviceHistory.Histories");
    ASSERT_EQ(histories.size(), 2u);
    const ptree& free = std::next(histories.begin())->second;
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* key : {"Type", "TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth",
                            "DeepestDive.Time", "DeepestDive.Depth"})
        values.emplace_back(key, free.get<std::string>(key));
    EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"Type", "Free"},
                                                                        {"TotalTime", "0"},
                                                                        {"Logs", "0"},
                                                                        {"LongestDive.Time", "0"},
                                                                        {"LongestDive.Depth", "0"},
                                                                        {"DeepestDive.Time", "0"},
                                                                        {"DeepestDive.Depth", "0"}}));
}

// How the 40 bytes of the area read as text.
TEST(DiveModelsSettings, TheAreaReadsUpToItsFirstEndByte)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    std::vector<std::uint8_t> erased(40, 0xFF);
    std::vector<std::uint8_t> full(40, 'A');
    std::vector<std::uint8_t> stop = area("Bob");
    stop[3] = 0xFF;
    stop[4] = 'x';
    const Case cases[] = {{"erased", erased, ""},
                          {"no end byte", full, std::string(39, 'A')},
                          {"ended by 0xFF", stop, "Bob"},
                          {"ended by zero", area("Eve"), "Eve"}};
    ModelRig<Vk2> rig(sized(32768));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        putBytes(rig.sim, kOtherInfo, c.bytes);
        Tuvaro::DiveComputer::PersonalInfo info("unchanged");
        ASSERT_TRUE(rig.device->getPersonalInfo(info));
        EXPECT_EQ(std::string(info.c_str()), c.text);
        ptree doc;
        ASSERT_EQ(rig.device->loadSettings(doc), DEVICE_RESULT_OK);
        EXPECT_EQ(doc.get<std::string>("tml.DeviceSettings.PersonalInfo"), c.text);
    }
}

// What a document writes: always all 40 bytes, the text zero-filled.
TEST(DiveModelsSettings, TheTextIsWrittenWithinTheArea)
{
    struct Case {
        const char* what;
        const char* path;
        std::string text;
        std::vector<std::uint8_t> stored;
        std::string readBack;
    };
    const std::string longText(45, 'L');
    const Case cases[] = {
        {"whole document", "tml.DeviceSettings.PersonalInfo", "Ann", area("Ann"), "Ann"},
        {"bare settings part", "PersonalInfo", "Bea", area("Bea"), "Bea"},
        {"45 characters", "PersonalInfo", longText, area(std::string(39, 'L')), std::string(39, 'L')},
        {"a byte 0xFF", "PersonalInfo", "Cy\xFFrus", area("Cy"), "Cy"},
        {"empty", "PersonalInfo", "", area(""), ""},
    };
    ModelRig<Vk7mDevice> rig(sized(65536));
    putBytes(rig.sim, kUpgradeInfo, std::vector<std::uint8_t>(40, 'z'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptree doc;
        doc.put(c.path, c.text);
        // Nothing but the text is read: a document of another model is written all the same.
        const std::string at = c.path;
        doc.put(at.substr(0, at.size() - std::string("PersonalInfo").size()) + "Device.Name",
                "another model");
        EXPECT_EQ(rig.device->saveSettings(doc), DEVICE_RESULT_OK);
        EXPECT_EQ(areaOf(rig.sim, kUpgradeInfo), c.stored);
        Tuvaro::DiveComputer::PersonalInfo info("");
        ASSERT_TRUE(rig.device->getPersonalInfo(info));
        EXPECT_EQ(std::string(info.c_str()), c.readBack);
    }
}

// A document without "PersonalInfo" is refused before anything is written; a write the device
// does not take is reported as the failure it is.
TEST(DiveModelsSettings, ARefusedWriteChangesNothingAndAFailedOneIsReported)
{
    ModelRig<Vk8Device> rig(sized(65536));
    putBytes(rig.sim, kUpgradeInfo, area("Kept"));
    const auto before = rig.sim.eeprom();
    ptree doc;
    doc.put("tml.DeviceSettings.Device.Name", "VK");
    EXPECT_THROW(rig.device->saveSettings(doc), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(rig.sim.requestCount(kWriteEeprom), 0u);
    EXPECT_EQ(rig.sim.eeprom(), before);

    doc.put("tml.DeviceSettings.PersonalInfo", "Lost");
    rig.sim.setFaults(Sim::parseDiveFaultScript("cmd=6 portloss"));
    TestSupport::LogCapture capture;
    EXPECT_NE(rig.device->saveSettings(doc), DEVICE_RESULT_OK);
    EXPECT_EQ(capture.count("saveSettings: the personal information was not written"), 1u);
    EXPECT_FALSE(rig.device->setPersonalInfo(Tuvaro::DiveComputer::PersonalInfo("Lost")));
}

// Reads the device cannot answer still give a whole document (an empty text, zeros), and the
// load reports the failure, so that no caller takes it for the device's settings.
TEST(DiveModelsSettings, AFailedReadGivesAWholeDocumentAndAFailure)
{
    // The area and the history lie beyond this memory: every read goes unanswered, so a short
    // time-out covers only that silence.
    ModelRig<Zantro> rig(sized(0x100), 25);
    Tuvaro::DiveComputer::PersonalInfo info("untouched");
    EXPECT_FALSE(rig.device->getPersonalInfo(info));
    EXPECT_EQ(std::string(info.c_str()), "untouched");
    ptree doc;
    EXPECT_NE(rig.device->loadSettings(doc), DEVICE_RESULT_OK);
    EXPECT_EQ(doc.get<std::string>("tml.DeviceSettings.PersonalInfo"), "");
    EXPECT_EQ(doc.get<std::string>("tml.DeviceHistory.Histories.History.MaxDepth"), "0");
    EXPECT_EQ(doc.get<std::string>("tml.DeviceHistory.Histories.History.TotalTime"), "0");
    EXPECT_EQ(doc.get<std::string>("tml.DeviceHistory.Histories.History.Logs"), "0");
    EXPECT_EQ(doc.get<std::string>("tml.<xmlattr>.Modified"), "2013-11-26T10:39:51");

    // Only the free-dive read, the third, goes unanswered: the load still fails.
    ModelRig<Vk5eDevice> vk5e(sized(65536));
    putBytes(vk5e.sim, 0x94, historyBlock());
    vk5e.sim.setFaults(Sim::parseDiveFaultScript("cmd=5 n=3 portloss"));
    ptree tree;
    EXPECT_EQ(vk5e.device->loadSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceHistory.Histories.History.Logs"), "3");
    ASSERT_EQ(tree.get_child("tml.DeviceHistory.Histories").size(), 2u);
    EXPECT_EQ(
        std::next(tree.get_child("tml.DeviceHistory.Histories").begin())->second.get<std::string>("Logs"),
        "0");
}
