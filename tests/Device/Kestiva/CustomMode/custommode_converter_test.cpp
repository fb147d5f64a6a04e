// The converter's two roads: service tree -> image and image -> service tree.
#include "Common/DebugUtil.h"
#include "CustomModeTestUtil.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace Duraridev::Ostrel;
using CustomModeTest::FakeWatch;
using CustomModeTest::parseXml;
namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace
{

// The directory holding the XML fixtures, the golden images and the Python reader, fixed at build
// time from ZIB_SOURCE_DIR.
const std::string kDir = ZIB_SOURCE_DIR "/tests/Device/Kestiva/CustomMode";

// Reads data/<name>.xml with whitespace trimmed and returns what is inside its root element;
// get_child throws when root is missing.
pt::ptree fixture(const std::string& name)
{
    pt::ptree tree;
    pt::read_xml(kDir + "/data/" + name + ".xml", tree, pt::xml_parser::trim_whitespace);
    return tree.get_child("root");
}

// Copies the converter's current image into a vector, so it can be compared after the converter
// converts again or is destroyed.
std::vector<std::uint8_t> imageOf(const OstrelCustomModeConverter& c)
{
    return CustomModeTest::bytes(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength());
}

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    return TestSupport::readFileBytes(path);
}

fs::path tempFile(const std::string& name, const std::vector<std::uint8_t>& data)
{
    // The process id in the name keeps test processes running side by side from writing to the
    // same file.
    const fs::path path =
        fs::temp_directory_path() / ("zib_custommode_" + std::to_string(getpid()) + "_" + name);
    // The stream closes when the function returns, which flushes the bytes before the caller runs
    // the reader on the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

// What the independent Python reader says of some images: "" when it accepts them all, else
// its lines for the images it refuses.
std::string pythonWalk(const std::vector<std::vector<std::uint8_t>>& images)
{
    std::string command = "python3 " + kDir + "/oxml_walk.py";
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < images.size(); ++i) {
        paths.push_back(tempFile("walk" + std::to_string(i) + ".bin", images[i]));
        command += " " + paths.back().string();
    }
    // Two files at least, so the reader prints one line per file.
    if (images.size() == 1)
        command += " " + paths.back().string();
    int status = 0;
    const std::string out = TestSupport::runCommand(command, &status);
    // The files are removed whatever the reader's status.
    for (const fs::path& p : paths)
        fs::remove(p);
    // A failing reader that printed nothing still gives a non-empty text, so the caller's
    // comparison with "" fails.
    return status == 0 ? "" : (out.empty() ? "python3 failed" : out);
}

// Option sets the golden images are made with.
struct OptionSet {
    // name becomes part of the golden file name; options is the inside of the watch's <options>
    // element.
    const char* name;
    const char* options;
};
// "none" turns everything off, "all" lists ten config options, and "legacy" adds the four no_
// flags. In "halcot", two displays match on opposite sides of software version 1.0.0.
const OptionSet kOptionSets[] = {
    {"none", ""},
    {"all",
     "<custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/><autoscrolling/><autostart/><autopause/>"
     "<displaymode/><navigationselection/><ruleconfig/><guidance/></custommodeconfig>"},
    {"legacy",
     "<custommodeconfig><autostart/><autopause/><custommodeid/></custommodeconfig><legacy><no_swimming/>"
     "<no_exercise_display_type/><no_exercise_compass/><no_exercise_map/></legacy>"},
    {"halcot", "<custommodeconfig><custommodeid/><intervaltimer/><ruleconfig/><halcotDisplays><altiGraph/>"
               "<cardinalCompass><match><swVersion op=\"gte\">1.0.0</swVersion></match></cardinalCompass>"
               "<huntingFishing><match><swVersion op=\"lt\">1.0.0</swVersion></match></huntingFishing>"
               "<moonCalendar/></halcotDisplays></custommodeconfig>"},
};
// Each fixture is combined with each option set, giving 16 golden files named <fixture>_<set>.bin.
const char* const kFixtures[] = {"modes_basic", "modes_swimming", "modes_utf8", "modes_latin1"};

// The service tree whose image a decoded image encodes to: configured displays in the legacy
// form do not come back, and heart-rate-belt displays come back without "requiresHRBelt", or,
// as the two-row shortcut display, not at all. A sport mode that names a mode without settings
// ends the way back (`sportsOk` false): it and the sport modes after it do not come back.
pt::ptree whatComesBack(pt::ptree service, FakeWatch& watch, bool& sportsOk)
{
    // These two options decide which displays the image cannot return.
    const bool legacy = watch.hasOption("legacy.no_exercise_display_type");
    const bool belt = watch.hasOption("custommodeconfig.halcotDisplays");
    // Maps each id to whether its mode has a settings element; a mode without settings counts
    // under id 0. For ids 5, 5, 8, the entry for 5 describes the second mode.
    std::map<std::uint32_t, bool> settingsById; // a repeated id names its last mode
    for (const auto& [key, mode] : service.get_child("custom_modes"))
        settingsById[mode.get<std::uint32_t>("settings.custommodeid", 0)] =
            mode.get_child_optional("settings").has_value();
    sportsOk = true;
    if (auto sports = service.get_child_optional("sport_modes")) {
        pt::ptree kept;
        for (const auto& [key, sport] : *sports) {
            // Only "exercise" entries count; a text that is not a number reads as id 0.
            for (const auto& [k, v] : sport) {
                auto named = settingsById.find(v.get_value<std::uint32_t>(0));
                if (k == "exercise" && named != settingsById.end() && !named->second)
                    sportsOk = false;
            }
            // The loop breaks before add_child, so the offending sport mode and every later one
            // are left out of kept.
            if (!sportsOk)
                break;
            kept.add_child(key, sport);
        }
        *sports = kept;
    }
    for (auto& [key, mode] : service.get_child("custom_modes")) {
        auto displays = mode.get_child_optional("displays");
        if (!displays)
            continue;
        pt::ptree kept;
        for (const auto& [displayKey, display] : *displays) {
            // A display is dropped in the legacy form. It is also dropped when the belt option is
            // on and the display is a type 5 that requires the belt. Other keys under displays
            // pass through.
            if (displayKey == "display" && (legacy || (belt && display.get<bool>("requiresHRBelt", false) &&
                                                       display.get<int>("type") == 5)))
                continue;
            pt::ptree copy = display;
            // Displays that stay lose requiresHRBelt, since the way back never sets it.
            copy.erase("requiresHRBelt");
            kept.add_child(displayKey, copy);
        }
        *displays = kept;
    }
    // service was taken by value, so the caller's fixture is unchanged.
    return service;
}

// What get_child gives for a missing child: a tree that outlives the loop over it.
const pt::ptree kNoChildren;

// The way back in short: the displays of each custom mode, the exercises of each sport mode.
std::string summary(const pt::ptree& back)
{
    std::string text;
    // get_child with a default hands back a reference to kNoChildren when the key is missing,
    // which is why that tree lives at namespace scope.
    for (const auto& [key, mode] : back.get_child("custom_modes", kNoChildren)) {
        text += "mode[";
        for (const auto& [displayKey, display] : mode.get_child("displays", kNoChildren)) {
            std::string items;
            // A leaf prints as k=value, and a list joins its children with commas:
            // <views><view>20</view></views> becomes views=20.
            for (const auto& [k, v] : display) {
                std::string value = v.data();
                for (const auto& [vk, vv] : v)
                    value += (value.empty() ? "" : ",") + vv.data();
                items += (items.empty() ? "" : " ") + k + "=" + value;
            }
            text += "(" + items + ")";
        }
        text += "] ";
    }
    for (const auto& [key, sport] : back.get_child("sport_modes", kNoChildren)) {
        std::string exercises;
        for (const auto& [k, v] : sport)
            if (k == "exercise")
                exercises += (exercises.empty() ? "" : ",") + v.data();
        // Exercises are joined in order, for example "sport[4] ".
        text += "sport[" + exercises + "] ";
    }
    return text;
}

} // namespace

TEST(CustomModeConverter, NewConverterAndEmptyModes)
{
    // A new converter has an empty image. An empty custom_modes list still produces a non-empty
    // image, pinned here byte for byte.
    FakeWatch watch;
    OstrelCustomModeConverter c(&watch, "");
    EXPECT_EQ(c.getBinaryDeviceDataLength(), 0u);
    pt::ptree service;
    service.put_child("custom_modes", pt::ptree());
    ASSERT_TRUE(c.convertTreeToDevice(service));
    EXPECT_EQ(imageOf(c), (std::vector<std::uint8_t>{0x03, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x06, 0x00, 0x0B,
                                                     0x01, 0x02, 0x00, 0x02, 0x00}));
    // A service tree without sport_modes gives no SPORT_MODES in the device tree.
    EXPECT_FALSE(c.getDeviceTree().get_child_optional("DEVICE_CUSTOM.SPORT_MODES"));
    // Back: custom modes none, no sport modes, success.
    pt::ptree back;
    EXPECT_TRUE(c.convertDeviceToTree(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength(), back));
    EXPECT_TRUE(back.empty());
}

TEST(CustomModeConverter, PublicRoadsNeverThrow)
{
    // Each public road reports failure by returning false and logging, tagged with the converter
    // name "p". It is tried with an empty tree, a non-numeric activityid, a null buffer and eight
    // junk bytes.
    TestSupport::LogCapture log;
    FakeWatch watch("<custommodeconfig><ruleconfig/></custommodeconfig>");
    OstrelCustomModeConverter c(&watch, "p");
    EXPECT_FALSE(c.convertTreeToDevice(pt::ptree()));
    EXPECT_TRUE(log.contains("[ERROR] [p] convertTreeToDevice"));
    pt::ptree bad = fixture("modes_basic");
    bad.put("sport_modes.sport_mode.activityid", "many");
    EXPECT_FALSE(c.convertTreeToDevice(bad));
    pt::ptree out;
    EXPECT_FALSE(c.convertDeviceToTree(nullptr, 0, out));
    const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(c.convertDeviceToTree(junk, sizeof junk, out));
    EXPECT_TRUE(log.contains("OXmlConverter::convertBinaryToTree failed"));
}

TEST(CustomModeConverter, IndicesFollowThePositionOfEachMode)
{
    // Only the id option is on, so each setting record carries its mode's id and exercises can
    // name modes.
    FakeWatch watch("<custommodeconfig><custommodeid/></custommodeconfig>");
    std::vector<std::vector<std::uint8_t>> images;
    struct Case {
        // indices is the position of the mode each exercise names. With ids 7, 3, 9, exercises 9
        // and 7 give 2 and 0. The repeated id 5 resolves to its last mode, 1. Two settingless
        // modes both count as id 0, so exercise 0 gives 1. Exercise 99 names no mode and yields no
        // index, so three exercises give two.
        std::vector<int> ids; // -1: a mode without settings
        std::vector<int> exercises;
        std::vector<int> indices;
    };
    const std::vector<Case> cases = {
        {{7, 3, 9}, {9, 7}, {2, 0}},
        {{5, 5, 8}, {8, 5}, {2, 1}},
        {{-1, -1, 4}, {4, 0}, {2, 1}},
        {{7}, {7, 99, 7}, {0, 0}},
    };
    for (const Case& cs : cases) {
        pt::ptree service;
        pt::ptree& modes = service.put_child("custom_modes", pt::ptree());
        for (int id : cs.ids) {
            pt::ptree mode;
            if (id >= 0)
                mode.put("settings.custommodeid", id);
            modes.add_child("custom_mode", mode);
        }
        pt::ptree sport;
        sport.put("name", "S");
        for (int e : cs.exercises)
            sport.add("exercise", e);
        service.add_child("sport_modes.sport_mode", sport);
        OstrelCustomModeConverter c(&watch, "");
        ASSERT_TRUE(c.convertTreeToDevice(service));
        std::vector<int> indices;
        for (const auto& [k, v] : c.getDeviceTree().get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE"))
            if (k == "SPORT_MODE_EXERCISE")
                indices.push_back(v.get<int>("DATA.VALUE"));
        // The count of ids tells which case failed.
        EXPECT_EQ(indices, cs.indices) << cs.ids.size();
        images.push_back(imageOf(c));
    }
    // This check is optional here because the C++ checks above already ran.
    if (TestSupport::haveTool("python3")) {
        EXPECT_EQ(pythonWalk(images), "");
    }
}

TEST(CustomModeConverter, RuleLists)
{
    FakeWatch watch("<custommodeconfig><ruleconfig/></custommodeconfig>");
    // The first mode has three rules, the second none, and the third an empty rulelist.
    const pt::ptree service = parseXml(
        "<custom_modes><custom_mode><rulelist>"
        "<rule><index>70000</index><logged>false</logged><shown>true</shown></rule>"
        "<rule><index>2</index><displayed>false</displayed></rule>"
        "<rule><logged>true</logged><shown>true</shown></rule>"
        "</rulelist></custom_mode><custom_mode/><custom_mode><rulelist/></custom_mode></custom_modes>");
    OstrelCustomModeConverter c(&watch, "");
    ASSERT_TRUE(c.convertTreeToDevice(service));
    std::vector<std::vector<int>> rules;
    int modesWithRules = 0;
    for (const auto& [k, mode] : c.getDeviceTree().get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (k != "EXERCISE_MODES_MODE" || !mode.get_child_optional("EXERCISE_MODES_RULES"))
            continue;
        ++modesWithRules;
        for (const auto& [rk, rule] : mode.get_child("EXERCISE_MODES_RULES")) {
            std::vector<int> values;
            for (const auto& [dk, leaf] : rule)
                values.push_back(leaf.get<int>("VALUE"));
            rules.push_back(values);
        }
    }
    // The empty rulelist produces no rules element, so only the first mode counts.
    EXPECT_EQ(modesWithRules, 1);
    // Each rule becomes index, then two flags. Index 70000 keeps its low 16 bits, 4464, and a
    // missing index is 0. Logged false gives 1 in the second slot and displayed false gives 1 in
    // the third; absent flags give 0.
    EXPECT_EQ(rules, (std::vector<std::vector<int>>{{70000 & 0xFFFF, 1, 0}, {2, 0, 1}, {0, 0, 0}}));

    pt::ptree back;
    ASSERT_TRUE(c.convertDeviceToTree(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength(), back));
    const auto& first = back.get_child("custom_modes").begin()->second.get_child("rulelist");
    ASSERT_EQ(first.size(), 3u);
    // The way back reads the truncated 4464, not 70000.
    EXPECT_EQ(first.begin()->second.get<std::string>("index"), "4464");
    EXPECT_EQ(first.begin()->second.get<std::string>("displayed"), "true");
    EXPECT_EQ(first.begin()->second.get<std::string>("logged"), "false");
}

TEST(CustomModeConverter, TooLargeForTheBuffer)
{
    FakeWatch watch;
    pt::ptree service;
    pt::ptree& modes = service.put_child("custom_modes", pt::ptree());
    // Forty modes overflow the 10240-byte buffer: the conversion fails and the reported length is
    // the whole buffer.
    for (int i = 0; i < 40; ++i)
        modes.add_child("custom_mode", parseXml("<settings><name>m</name></settings><displays/>"));
    OstrelCustomModeConverter c(&watch, "");
    EXPECT_FALSE(c.convertTreeToDevice(service));
    EXPECT_EQ(c.getBinaryDeviceDataLength(), 10240u);
}

TEST(CustomModeConverter, NameEncodingByModelAndVersion)
{
    struct Case {
        const char* model;
        const char* version;
        bool utf8;
    };
    // The cases fix the boundaries: Sarkel switches at 1.4.0 (1.3.9 stays false), Nirko needs a
    // version text, and an empty or unknown model is false.
    for (const Case& c :
         {Case{"", "2.0.0", false}, Case{"Ostrel", "9.0.0", false}, Case{"Ranvit", "1.0.0", false},
          Case{"Sarkel", "1.3.9", false}, Case{"Sarkel", "1.4.0", true}, Case{"Zunt", "x", false},
          Case{"Nirko", "0.0.0", true}, Case{"Nirko", "", false}})
        EXPECT_EQ(supportsUtf8Encoding(c.model, c.version), c.utf8) << c.model << " " << c.version;

    FakeWatch watch;
    OstrelCustomModeConverter c(&watch, "");
    // The UTF-8 fixture puts both exercise and sport mode names under the _LEN64 tags; the Latin-1
    // fixture uses the plain name tag.
    ASSERT_TRUE(c.convertTreeToDevice(fixture("modes_utf8")));
    const auto& mode = c.getDeviceTree().get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE");
    EXPECT_TRUE(mode.get_child_optional("EXERCISE_MODES_SETTING_NAME_LEN64"));
    EXPECT_TRUE(c.getDeviceTree().get_child_optional(
        "DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE.SPORT_MODE_SETTING_NAME_LEN64"));
    ASSERT_TRUE(c.convertTreeToDevice(fixture("modes_latin1")));
    EXPECT_TRUE(
        c.getDeviceTree().get_child_optional("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE.SPORT_MODE_SETTING_NAME"));
}

// Four fixtures on four option sets reproduce the golden images, which the Python reader
// accepts; each image decodes and encodes back to itself, and so does its service tree.
TEST(CustomModeConverter, GoldenImagesAndRoundTrips)
{
    // When this variable is set, each golden file is first rewritten from the current image, so
    // the comparison that follows only checks the write.
    const bool regenerate = std::getenv("ZIB_REGENERATE_GOLDEN") != nullptr;
    std::vector<std::vector<std::uint8_t>> images;
    for (const char* name : kFixtures) {
        for (const OptionSet& set : kOptionSets) {
            SCOPED_TRACE(std::string(name) + " on " + set.name);
            const pt::ptree service = fixture(name);
            // The watch model comes from the fixture's device.model and defaults to Ostrel.
            FakeWatch watch(set.options, service.get<std::string>("device.model", "Ostrel"));
            // An unparsable or missing version is swallowed, leaving the watch at the
            // constructor's 1.0.0.
            try {
                NspVersion v;
                v.fromString(service.get<std::string>("device.version.software", "1.0.0"));
                watch.setVersion(v);
            } catch (...) {
            }
            OstrelCustomModeConverter c(&watch, "golden");
            ASSERT_TRUE(c.convertTreeToDevice(service));
            const auto image = imageOf(c);
            const fs::path golden = kDir + "/data/golden/" + name + "_" + set.name + ".bin";
            if (regenerate) {
                std::ofstream(golden, std::ios::binary)
                    .write(reinterpret_cast<const char*>(image.data()),
                           static_cast<std::streamsize>(image.size()));
            }
            EXPECT_EQ(image, readFile(golden));
            images.push_back(image);

            // Image -> device tree -> image.
            OXmlTagMapping tags;
            OXmlIdMapping ids;
            OXmlConverter oxml(tags, ids);
            // The setting rows come from the watch's options, so the decoder reads setting records
            // with the same layout the converter wrote.
            oxml.setSettingRows(settingRows(SettingOptions::fromDevice(watch), false));
            pt::ptree decoded;
            // convertBinaryToTree returns the number of bytes consumed, which must be the whole
            // image.
            ASSERT_EQ(oxml.convertBinaryToTree(image.data(), decoded,
                                               static_cast<std::uint32_t>(image.size()), false),
                      image.size());
            // The image is re-encoded into a buffer of the converter's 10240-byte cap and trimmed
            // to the returned length. The name encoding is chosen from the fixture's model and
            // version, just as the converter chooses it.
            std::vector<std::uint8_t> again(10240);
            const bool utf8 =
                supportsUtf8Encoding(service.get<std::string>("device.model", ""),
                                     service.get<std::string>("device.version.software", "0.0.0"));
            again.resize(oxml.convertTreeToBinary(decoded, again.data(), 10240, utf8));
            EXPECT_EQ(again, image);

            // Image -> service tree -> image. Without "custommodeid" every mode has the id 0, so
            // sport modes cannot name their modes: they are left out of that comparison.
            bool sportsOk = true;
            const pt::ptree comesBack = whatComesBack(service, watch, sportsOk);
            pt::ptree back;
            // The way back succeeds exactly when no sport mode names a settingless mode.
            ASSERT_EQ(c.convertDeviceToTree(image.data(), static_cast<std::uint32_t>(image.size()), back),
                      sportsOk);
            // The device subtree is copied across so the second forward conversion sees the same
            // model and version.
            back.put_child("device", service.get_child("device", pt::ptree()));
            OstrelCustomModeConverter second(&watch, "golden");
            // With ids, the re-encoded way back must equal the encoding of what is expected to
            // come back. It equals the original image only when no sport mode, legacy display or
            // belt display was dropped.
            if (watch.hasOption("custommodeconfig.custommodeid")) {
                ASSERT_TRUE(second.convertTreeToDevice(back));
                OstrelCustomModeConverter expected(&watch, "golden");
                ASSERT_TRUE(expected.convertTreeToDevice(comesBack));
                EXPECT_EQ(imageOf(second), imageOf(expected));
                if (sportsOk && !watch.hasOption("legacy") &&
                    !watch.hasOption("custommodeconfig.halcotDisplays")) {
                    EXPECT_EQ(imageOf(second), image);
                }
            } else {
                // Without ids, sport modes are removed from both sides before comparing. c is
                // reused, so its image is overwritten here.
                pt::ptree withoutSports = comesBack;
                withoutSports.erase("sport_modes");
                back.erase("sport_modes");
                ASSERT_TRUE(c.convertTreeToDevice(withoutSports));
                ASSERT_TRUE(second.convertTreeToDevice(back));
                EXPECT_EQ(imageOf(second), imageOf(c));
            }
        }
    }
    // Skipping only at the end keeps every C++ check above counted.
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed: the images were not read independently";
    EXPECT_EQ(pythonWalk(images), "");
}

TEST(CustomModeConverter, WayBackToTheServiceTree)
{
    // This uses the "all" option set, so every setting record field is written.
    FakeWatch watch(kOptionSets[1].options, "Ostrel");
    OstrelCustomModeConverter c(&watch, "");
    ASSERT_TRUE(c.convertTreeToDevice(fixture("modes_basic")));
    pt::ptree back;
    ASSERT_TRUE(c.convertDeviceToTree(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength(), back));
    const auto& modes = back.get_child("custom_modes");
    ASSERT_EQ(modes.size(), 3u);
    const auto& first = modes.begin()->second;
    EXPECT_EQ(first.get<std::string>("settings.name"), "Trail run");
    EXPECT_EQ(first.get<std::string>("settings.custommodeid"), "7");
    EXPECT_EQ(first.get<std::string>("settings.usehw.footpod"), "true");
    EXPECT_EQ(first.get<float>("settings.autopause.speed"), 2.5f);
    // Configured displays come back; the fixed ones do not.
    std::vector<std::string> types;
    for (const auto& [k, d] : first.get_child("displays"))
        types.push_back(d.get<std::string>("type"));
    // Only the configured display types come back, in order 4, 5, 1.
    EXPECT_EQ(types, (std::vector<std::string>{"4", "5", "1"}));
    const auto& sport = back.get_child("sport_modes").begin()->second;
    EXPECT_EQ(sport.get<std::string>("name"), "Triathlon");
    std::vector<std::string> exercises;
    for (const auto& [k, v] : sport)
        if (k == "exercise")
            exercises.push_back(v.data());
    EXPECT_EQ(exercises, (std::vector<std::string>{"9", "7"}));
    EXPECT_EQ(sport.get<std::string>("isvisible"), "1");

    // Appended, never cleared.
    ASSERT_TRUE(c.convertDeviceToTree(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength(), back));
    EXPECT_EQ(back.get_child("custom_modes").size(), 6u);
}

// The way back brings back only what the image can say: heart-rate-belt displays lose the belt
// (the two-row shortcut display comes back not at all), legacy-form displays carry no display
// type and do not come back, and an exercise index whose mode had no setting record names no
// custom mode, which ends the sport-mode walk.
TEST(CustomModeConverter, WayBackOfBeltLegacyAndSettinglessModes)
{
    // Five displays: the first four require the belt, the fifth is a type 5 without it. On Halcot
    // only the first is dropped, while the fifth survives.
    const std::string beltDisplays =
        "<custom_modes><custom_mode><settings><name>Belt</name></settings><displays>"
        "<display><type>5</type><row1>8</row1><row2>7</row2><views><view>20</view></views>"
        "<requiresHRBelt>true</requiresHRBelt></display>"
        "<display><type>4</type><row1>20</row1><requiresHRBelt>true</requiresHRBelt></display>"
        "<display><type>6</type><row1>17</row1><views><view>8</view></views>"
        "<requiresHRBelt>true</requiresHRBelt></display>"
        "<display><type>1</type><row1>11</row1><requiresHRBelt>true</requiresHRBelt></display>"
        "<display><type>5</type><row1>8</row1><row2>7</row2><views><view>20</view></views></display>"
        "</displays></custom_mode></custom_modes>";
    const char* const ids = "<custommodeconfig><custommodeid/></custommodeconfig>";
    struct Case {
        const char* name;
        const char* options;
        std::string service;
        bool ok;
        const char* back;  // summary() of the way back
        const char* error; // an ERROR line the way back logs, or ""
    };
    const std::vector<Case> cases = {
        {"belt on Halcot", "<custommodeconfig><halcotDisplays/></custommodeconfig>", beltDisplays, true,
         "mode[(type=4 row1=20)(type=6 row1=17 views=8)(type=1 row1=11)(type=5 row1=8 row2=7 views=20)] ",
         ""},
        {"belt elsewhere", "", beltDisplays, true,
         "mode[(type=5 row1=8 row2=7 views=20)(type=4 row1=20)(type=6 row1=17 views=8)(type=1 row1=11)"
         "(type=5 row1=8 row2=7 views=20)] ",
         ""},
        {"legacy form", "<legacy><no_exercise_display_type/></legacy>", beltDisplays, true, "mode[] ", ""},
        {"the only mode without settings", ids,
         "<custom_modes><custom_mode><displays/></custom_mode></custom_modes>"
         "<sport_modes><sport_mode><name>S</name><exercise>0</exercise></sport_mode></sport_modes>",
         false, "mode[] ", "CustomModeId 0 not found"},
        {"a mode after one without settings", ids,
         "<custom_modes><custom_mode/><custom_mode><settings><custommodeid>4</custommodeid></settings>"
         "</custom_mode></custom_modes>"
         "<sport_modes><sport_mode><name>S</name><exercise>4</exercise></sport_mode></sport_modes>",
         true, "mode[] mode[] sport[4] ", ""},
        {"a sport mode naming the mode without settings", ids,
         "<custom_modes><custom_mode><settings><custommodeid>4</custommodeid></settings></custom_mode>"
         "<custom_mode/></custom_modes>"
         "<sport_modes><sport_mode><name>S</name><exercise>4</exercise></sport_mode>"
         "<sport_mode><name>T</name><exercise>0</exercise></sport_mode></sport_modes>",
         false, "mode[] mode[] sport[4] ", "CustomModeId 1 not found"},
    };
    std::vector<std::vector<std::uint8_t>> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWatch watch(c.options);
        OstrelCustomModeConverter forward(&watch, "p");
        // The forward conversion succeeds in every case; any failure is expected only on the way
        // back.
        ASSERT_TRUE(forward.convertTreeToDevice(parseXml(c.service)));
        images.push_back(imageOf(forward));
        TestSupport::LogCapture log;
        // A separate converter decodes, so the captured log holds only the way back.
        OstrelCustomModeConverter conv(&watch, "p");
        pt::ptree back;
        EXPECT_EQ(conv.convertDeviceToTree(images.back().data(),
                                           static_cast<std::uint32_t>(images.back().size()), back),
                  c.ok);
        EXPECT_EQ(summary(back), c.back);
        // An empty error text skips the log check.
        if (*c.error) {
            EXPECT_TRUE(log.contains(std::string("[ERROR] [p] convertDeviceSportModeToTree: ") + c.error));
        }
        // No key outside the service's display keys comes back.
        for (const auto& [k, mode] : back.get_child("custom_modes", kNoChildren))
            for (const auto& [dk, display] : mode.get_child("displays", kNoChildren))
                EXPECT_FALSE(display.get_child_optional("requiresHRBelt"));
    }
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed: the images were not read independently";
    EXPECT_EQ(pythonWalk(images), "");
}

// Without "custommodeid" every mode goes out with id 0, so sport modes come back naming the
// last mode with id 0; everything else such a device holds comes back.
TEST(CustomModeConverter, DevicesWithoutTheIdOption)
{
    // Without the id option every mode is written with id 0, so the exercise comes back as 0. The
    // heart rate limits and interval timer values still come back.
    FakeWatch watch("<custommodeconfig><intervaltimer/><usehrlimits/></custommodeconfig>", "Ostrel");
    OstrelCustomModeConverter c(&watch, "");
    ASSERT_TRUE(c.convertTreeToDevice(fixture("modes_basic")));
    pt::ptree back;
    ASSERT_TRUE(c.convertDeviceToTree(c.getBinaryDeviceData(), c.getBinaryDeviceDataLength(), back));
    EXPECT_EQ(back.get<std::string>("custom_modes.custom_mode.settings.custommodeid"), "0");
    EXPECT_EQ(back.get<std::string>("custom_modes.custom_mode.settings.hrlimits.low"), "120");
    EXPECT_EQ(back.get<std::string>("custom_modes.custom_mode.settings.intervaltimer.interval1.time"), "90");
    EXPECT_EQ(back.get<std::string>("sport_modes.sport_mode.exercise"), "0");
}

TEST(CustomModeConverter, VuelithExport)
{
    // The directory name carries the process id. The working directory moves there because
    // vuelith.xml is read back by a relative name.
    const fs::path dir = fs::temp_directory_path() / ("zib_vuelith_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    // After this call each forward conversion also writes vuelith.xml.
    activateExportVuelith();
    FakeWatch watch;
    OstrelCustomModeConverter c(&watch, "");
    ASSERT_TRUE(c.convertTreeToDevice(fixture("modes_latin1")));
    const pt::ptree before = c.getDeviceTree();
    const std::string text = TestSupport::readFileText("vuelith.xml");
    // Names appear as OXML_STRING_16 values with the quotes escaped as &quot;, so the file stays
    // well-formed XML.
    EXPECT_NE(text.find("OXML_STRING_16:&quot;Zo\xC3\xAB \xC5\x92uvre&quot;;"), std::string::npos) << text;
    // Writing the export leaves the device tree as it was.
    EXPECT_EQ(c.getDeviceTree(), before);
    if (TestSupport::haveTool("xmllint")) {
        int status = -1;
        TestSupport::runCommand("xmllint --noout vuelith.xml 2>&1", &status);
        EXPECT_EQ(status, 0);
    }

    // A file that cannot be written is logged; the image stays good.
    fs::create_directory("vuelith.xml.blocked");
    fs::remove("vuelith.xml");
    // A directory at the file's path makes the write fail. The conversion still returns true and
    // logs the failure.
    fs::create_directory("vuelith.xml");
    TestSupport::LogCapture log;
    EXPECT_TRUE(c.convertTreeToDevice(fixture("modes_latin1")));
    EXPECT_TRUE(log.contains("could not write vuelith.xml"));
    // The working directory is restored before the temporary directory is removed, and the skip
    // comes after the cleanup.
    fs::current_path(old);
    fs::remove_all(dir);
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
}

TEST(CustomModeConverter, PrintingOperator)
{
    FakeWatch watch;
    OstrelCustomModeConverter c(&watch, "");
    pt::ptree service;
    service.put_child("custom_modes", pt::ptree());
    ASSERT_TRUE(c.convertTreeToDevice(service));
    std::ostringstream out;
    out << c;
    const std::string text = out.str();
    // rfind with position 0 matches only at the start, so this checks the text begins with the
    // device-format heading.
    EXPECT_EQ(text.rfind("CUSTOM MODE TREE IN DEVICE FORMAT: ------------------------------\n", 0), 0u);
    // The binary section is a hex dump starting at offset 00000000 with lowercase bytes.
    EXPECT_NE(
        text.find("CUSTOM MODE TREE IN BINARY XML FORMAT: --------------------------\n00000000: 03 00 0a 00"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\n-----------------------------------------------------------------\n"),
              std::string::npos);
}
