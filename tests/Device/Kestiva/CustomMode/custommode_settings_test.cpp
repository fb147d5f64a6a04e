// The setting record of a custom mode, to the device tree and back.
#include "CustomModeTestUtil.h"
#include "Device/Kestiva/CustomMode/CustomModeSettingRows.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace Duraridev::Ostrel;
using CustomModeTest::FakeWatch;
using CustomModeTest::parseXml;
namespace pt = boost::property_tree;

namespace
{

// One row of a converted setting record, kept as strings so the tests can compare every field
// against literals.
struct Row {
    std::string name;
    std::string type;
    std::string value;
};

// Converts service settings XML into a device record under the given watch's options and flattens
// it into rows. On the way it checks that each child is keyed DATA and that INDEX counts up from 0
// without gaps, so a reordered or skipped row fails here. With utf8 set, the name row is expected
// to become string64 instead of string16.
std::vector<Row> record(FakeWatch& watch, const std::string& settingsXml, bool utf8 = false)
{
    OstrelCustomModeConverter converter(&watch, "test");
    converter.setUtf8Encoding(utf8);
    pt::ptree out;
    EXPECT_TRUE(converter.convertSubTreeCustomModeSettings(parseXml(settingsXml), out));
    std::vector<Row> rows;
    int index = 0;
    for (const auto& [key, leaf] : out) {
        EXPECT_EQ(key, "DATA");
        EXPECT_EQ(leaf.get<int>("INDEX"), index++);
        rows.push_back(
            {leaf.get<std::string>("NAME"), leaf.get<std::string>("TYPE"), leaf.get<std::string>("VALUE")});
    }
    return rows;
}

std::string value(const std::vector<Row>& rows, const std::string& name)
{
    for (const Row& r : rows)
        if (r.name == name)
            return r.value;
    return "<none>";
}

// Turns a device record back into a mode tree and returns only its "settings" child; get_child
// throws if the converter left that child out. The index goes to the converter, which records the
// custom mode id under it.
pt::ptree back(FakeWatch& watch, const pt::ptree& recordTree, std::uint16_t index = 0)
{
    OstrelCustomModeConverter converter(&watch, "test");
    pt::ptree mode;
    EXPECT_TRUE(converter.convertDeviceCustomModeSettingToTree(recordTree, mode, index));
    return mode.get_child("settings");
}

// Builds a device record from name/value pairs, indexing them from 0 and typing every row uint16,
// even the name row. Repeated names stay separate DATA children in the given order.
pt::ptree recordOf(std::initializer_list<std::pair<const char*, const char*>> rows)
{
    pt::ptree r;
    int i = 0;
    for (const auto& [name, v] : rows) {
        pt::ptree leaf;
        leaf.put("INDEX", i++);
        leaf.put("NAME", name);
        leaf.put("TYPE", "uint16");
        leaf.put("VALUE", v);
        r.add_child("DATA", leaf);
    }
    return r;
}

} // namespace

TEST(CustomModeSettingRows, LayoutsByOptions)
{
    // With all options the layout has 38 rows and takes 90 bytes. Switching to UTF-8 adds 48
    // bytes, which matches the name growing from string16 to string64 (64 - 16).
    EXPECT_EQ(settingRows(SettingOptions::all(), false).size(), 38u);
    EXPECT_EQ(settingRowsSize(settingRows(SettingOptions::all(), false)), 90u);
    EXPECT_EQ(settingRowsSize(settingRows(SettingOptions::all(), true)), 138u);
    EXPECT_EQ(settingRows(SettingOptions(), false).size(), 12u);
    // Only the autostart and autopause flags are set: their rows are expected after the 12 base
    // rows, at positions 12 and 13.
    SettingOptions old;
    old.autostart = old.autopause = true;
    const auto rows = settingRows(old, false);
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_STREQ(rows[12].name, "AUTOSTART");
    EXPECT_STREQ(rows[13].name, "AUTOPAUSE");
}

TEST(CustomModeSettings, EmptySettingsWithoutOptions)
{
    FakeWatch watch;
    // Empty settings on a watch with no options give the 12 base rows with their defaults; the
    // name, for example, falls back to "Default".
    const auto rows = record(watch, "");
    const std::vector<std::pair<std::string, std::string>> expected = {{"EXERCISENAME", "Default"},
                                                                       {"ACTIVITYID", "0"},
                                                                       {"USEHW", "0"},
                                                                       {"ALTIBAROMODE", "2"},
                                                                       {"GPSPOWERMODE", "1"},
                                                                       {"RECORDINGINTERVAL", "1"},
                                                                       {"AUTOLAP", "0"},
                                                                       {"HRHIGH", "0"},
                                                                       {"HRLOW", "0"},
                                                                       {"INTERVALTIMER1", "0"},
                                                                       {"INTERVALTIMER2", "0"},
                                                                       {"INTERVALTIMER3", "0"}};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].first);
        EXPECT_EQ(rows[i].value, expected[i].second) << rows[i].name;
    }
    EXPECT_EQ(rows[0].type, "string16");
    EXPECT_EQ(record(watch, "", true)[0].type, "string64");
}

TEST(CustomModeSettings, AllOptionsGiveThirtyEightRowsInTheDecodersOrder)
{
    FakeWatch watch(CustomModeTest::kAllSettingOptions);
    // The converter and settingRows must agree row by row on name and type word, so the record
    // fits the layout that settingRows describes.
    const auto rows = record(watch, "<name>Run</name>");
    const auto layout = settingRows(SettingOptions::all(), false);
    ASSERT_EQ(rows.size(), 38u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, layout[i].name);
        EXPECT_EQ(rows[i].type, typeWord(layout[i].kind));
    }
}

TEST(CustomModeSettings, ValuesOfSingleRows)
{
    struct Case {
        const char* options;
        const char* settings;
        const char* row;
        const char* value;
    };
    const char* all = CustomModeTest::kAllSettingOptions;
    // Each case gives the watch options, the settings XML, a row and its expected value. The id
    // 65537 is 0x10001, so both 16-bit halves are 1; 4294967295 fills the high half with 65535; a
    // non-numeric id gives 0. The footpod case gives 258, which includes the 2 that pods alone
    // gives. AUTOLAP needs both use=1 and a distance. With use=1 and no high value, HRHIGH is 255.
    const std::vector<Case> cases = {
        {"", "<name></name>", "EXERCISENAME", ""},
        {all, "<custommodeid>65537</custommodeid>", "CMIDLOW", "1"},
        {all, "<custommodeid>65537</custommodeid>", "CMIDHIGH", "1"},
        {all, "<custommodeid>4294967295</custommodeid>", "CMIDHIGH", "65535"},
        {all, "<custommodeid>x</custommodeid>", "CMIDLOW", "0"},
        {"", "<usehw><footpod>true</footpod></usehw>", "USEHW", "258"},
        {"", "<usehw><pods>true</pods></usehw>", "USEHW", "2"},
        {"", "<usehw><hrbelt>1</hrbelt></usehw>", "USEHW", "3"},
        {"", "<autolap><use>1</use></autolap>", "AUTOLAP", "0"},
        {"", "<autolap><use>0</use><distance>500</distance></autolap>", "AUTOLAP", "0"},
        {"", "<autolap><use>1</use><distance>500</distance></autolap>", "AUTOLAP", "500"},
        {"", "<hrlimits><use>0</use><low>60</low><high>180</high></hrlimits>", "HRHIGH", "0"},
        {"", "<hrlimits><use>1</use><low>60</low></hrlimits>", "HRHIGH", "255"},
        {"<custommodeconfig><usehrlimits/></custommodeconfig>", "<hrlimits><low>60</low></hrlimits>", "HRLOW",
         "60"},
        {"<custommodeconfig><usehrlimits/></custommodeconfig>", "<hrlimits><low>60</low></hrlimits>",
         "HRLIMITSUSE", "0"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>", "<autopause><speed>2.5</speed></autopause>",
         "AUTOPAUSE", "250"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>",
         "<autopause><speed>0.29</speed></autopause>", "AUTOPAUSE", "29"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>", "<autopause><speed>3.6</speed></autopause>",
         "AUTOPAUSE", "360"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>",
         "<autopause><speed>1e30</speed></autopause>", "AUTOPAUSE", "0"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>", "<autopause><speed>-2</speed></autopause>",
         "AUTOPAUSE", "0"},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>", "<autostart><use>true</use></autostart>",
         "AUTOSTART", "0"},
        {"<custommodeconfig><autostart/></custommodeconfig>", "<autostart><use>true</use></autostart>",
         "AUTOSTART", "1"},
        {"<custommodeconfig><autopause>false</autopause></custommodeconfig>",
         "<autopause><minutes>300</minutes></autopause>", "AUTOPAUSE", "0"},
        {"<custommodeconfig><autopause/></custommodeconfig>", "<autopause><minutes>7</minutes></autopause>",
         "AUTOPAUSE", "7"},
        {"<custommodeconfig><navigationselection/></custommodeconfig>",
         "<navigationselection>256</navigationselection>", "NAVIGATION_SELECTION", "0"},
        {"<custommodeconfig><displaymode/></custommodeconfig>", "", "BACKLIGHT_MODE", "255"},
    };
    // Each case gets a fresh watch, so no options carry over from the case before. Autopause speed
    // is scaled by 100: 2.5 gives 250, and 0.29 is expected as 29, so the scaled value is rounded,
    // not truncated. The out-of-range speeds 1e30 and -2 give 0. AUTOPAUSE minutes count only when
    // the autopause option is present.
    for (const Case& c : cases) {
        FakeWatch watch(c.options);
        EXPECT_EQ(value(record(watch, c.settings), c.row), c.value) << c.options << " " << c.settings;
    }
}

TEST(CustomModeSettings, HeartRateLimitsLogOnlyWhenRead)
{
    // The capture sees log lines from both conversions below. The usehrlimits line is expected
    // only from the watch that has that option.
    TestSupport::LogCapture log;
    FakeWatch plain;
    record(plain, "<hrlimits><use>0</use></hrlimits>");
    EXPECT_FALSE(log.contains("Adding custommodeconfig.usehrlimits"));
    FakeWatch withOption("<custommodeconfig><usehrlimits/></custommodeconfig>");
    record(withOption, "<hrlimits><use>0</use></hrlimits>");
    EXPECT_TRUE(log.contains("[test] convertSubTreeCustomModeSettings: Adding custommodeconfig.usehrlimits"));
}

TEST(CustomModeSettings, Intervals)
{
    FakeWatch watch("<custommodeconfig><intervaltimer/></custommodeconfig>");
    // Interval 1 has both a time and a distance, interval 2 only a distance (its time is 0), and
    // interval 3 is absent.
    const auto rows =
        record(watch, "<intervaltimer><interval1><time>90</time><distance>400</distance></interval1>"
                      "<interval2><time>0</time><distance>400</distance></interval2></intervaltimer>");
    std::vector<std::string> types, lengths;
    // The three intervals share the row names INT_TIMER_1_TYPE and INT_TIMER_1_LEN, so only their
    // order in the record tells them apart.
    for (const Row& r : rows) {
        if (r.name == "INT_TIMER_1_TYPE")
            types.push_back(r.value);
        if (r.name == "INT_TIMER_1_LEN")
            lengths.push_back(r.value);
    }
    // Time wins when both are set (type 1, length 90). A zero time gives type 0 with the distance
    // 400, and the missing interval gives 0 and 0.
    EXPECT_EQ(types, (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_EQ(lengths, (std::vector<std::string>{"90", "400", "0"}));
}

TEST(CustomModeSettingsBack, RowsComeBack)
{
    FakeWatch watch(CustomModeTest::kAllSettingOptions);
    // Interval rows repeat under the same names and are read in order: type 1 with length 90
    // becomes interval1's time, type 0 with length 0 leaves interval2 out, and type 0 with length
    // 400 becomes interval3's distance. CMIDLOW 1 and CMIDHIGH 1 join to 65537.
    const pt::ptree s = back(watch, recordOf({{"EXERCISENAME", "AUTOLAP"},
                                              {"ACTIVITYID", "3"},
                                              {"CMIDLOW", "1"},
                                              {"CMIDHIGH", "1"},
                                              {"USEHW", "6"},
                                              {"AUTOLAP", "0"},
                                              {"AUTOPAUSE", "250"},
                                              {"INT_TIMER_1_TYPE", "1"},
                                              {"INT_TIMER_1_LEN", "90"},
                                              {"INT_TIMER_1_TYPE", "0"},
                                              {"INT_TIMER_1_LEN", "0"},
                                              {"INT_TIMER_1_TYPE", "0"},
                                              {"INT_TIMER_1_LEN", "400"}}));
    EXPECT_EQ(s.get<std::string>("name"), "AUTOLAP");
    EXPECT_EQ(s.get<std::string>("custommodeid"), "65537");
    EXPECT_EQ(s.get<std::string>("usehw.accelerometer"), "true");
    EXPECT_EQ(s.get<std::string>("usehw.hrbelt"), "false");
    EXPECT_EQ(s.get<std::string>("usehw.pods"), "false");
    // An AUTOLAP of 0 comes back as use 0 with a distance of 1000 rather than 0.
    EXPECT_EQ(s.get<std::string>("autolap.distance"), "1000");
    EXPECT_EQ(s.get<std::string>("autolap.use"), "0");
    // 250 is divided back by 100, the inverse of the forward scaling from 2.5.
    EXPECT_EQ(s.get<float>("autopause.speed"), 2.5f);
    EXPECT_EQ(s.get<std::string>("intervaltimer.interval1.time"), "90");
    EXPECT_FALSE(s.get_child_optional("intervaltimer.interval2"));
    EXPECT_EQ(s.get<std::string>("intervaltimer.interval3.distance"), "400");
    // The six objects stand last, in their order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : s)
        keys.push_back(k);
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 7, keys.end()),
              (std::vector<std::string>{"custommodeid", "usehw", "autolap", "hrlimits", "intervaltimer",
                                        "displaymode", "autopause"}));

    // On a watch without options, USEHW 2 maps to pods and INT_TIMER_FLAGS alone leaves
    // intervaltimer present but empty. AUTOSCROLLING produces no key.
    FakeWatch plain;
    const pt::ptree p =
        back(plain, recordOf({{"USEHW", "2"}, {"INT_TIMER_FLAGS", "1"}, {"AUTOSCROLLING", "4"}}));
    EXPECT_EQ(p.get<std::string>("usehw.pods"), "true");
    EXPECT_TRUE(p.get_child("intervaltimer").empty());
    EXPECT_FALSE(p.get_child_optional("autoscrolling"));
    // Even an empty record yields a custommodeid of "0".
    EXPECT_EQ(back(plain, pt::ptree()).get<std::string>("custommodeid"), "0");
}

// Service settings -> record -> settings -> record: the sensors and the speed keep their values.
TEST(CustomModeSettingsBack, SensorsAndSpeedRoundTrip)
{
    FakeWatch watch(CustomModeTest::kAllSettingOptions);
    // 4000000000 is above 2^31 - 1. It checks that the id keeps its full unsigned 32 bits through
    // the split into 16-bit halves and the join back.
    const std::string settings = "<name>Bike</name><custommodeid>4000000000</custommodeid>"
                                 "<usehw><footpod>true</footpod><bikepod2>true</bikepod2></usehw>"
                                 "<autopause><speed>0.29</speed></autopause>";
    OstrelCustomModeConverter converter(&watch, "test");
    pt::ptree first;
    // One converter serves both directions, because the id stored by index is read from it
    // afterwards.
    converter.convertSubTreeCustomModeSettings(parseXml(settings), first);
    pt::ptree mode;
    converter.convertDeviceCustomModeSettingToTree(first, mode, 0);
    const pt::ptree& s = mode.get_child("settings");
    EXPECT_EQ(s.get<std::string>("usehw.footpod"), "true");
    EXPECT_EQ(s.get<std::string>("usehw.bikepod2"), "true");
    EXPECT_EQ(s.get<std::string>("usehw.powerpod"), "false");
    EXPECT_EQ(s.get<std::uint32_t>("custommodeid"), 4000000000u);
    // The reverse conversion recorded the id under the index it was given, here 0.
    EXPECT_EQ(converter.getCustomModeIdByIndex().at(0), 4000000000u);
    pt::ptree second;
    // Feeding the rebuilt settings forward again must give an identical record. Nothing may change
    // in one round trip; for example, the speed must come back as 29, not 28.
    converter.convertSubTreeCustomModeSettings(s, second);
    EXPECT_EQ(first, second);
}
