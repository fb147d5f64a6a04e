// The settings, waypoint, POI and plan commands against the simulated watches (Ostrel for the
// waypoints, Zunt for the points of interest) and a simulated ZAR dive computer (settings and
// plans): what reaches the device, the files' form, and the refusals.
#include "zib/SettingsCommands.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/SimZuntWatch.h"
#include "tests/zib/ZibTestUtil.h"

#include "Common/ByteReader.h"
#include "Common/version.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Storage/LogLibrary.h"
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"
#include "tests/Device/Kestiva/OstrelRig.h"
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <numbers>

using namespace ZibTest;
namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace
{

// Reads the whole file as bytes and returns them unchanged as a string.
std::string fileText(const fs::path& path)
{
    const Bytes b = ZibTest::readFile(path);
    return std::string(b.begin(), b.end());
}

// Whitespace is trimmed so the saved files' tab indentation does not turn into text nodes.
pt::ptree parseXmlText(const std::string& text)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    return tree;
}

// Latitude and longitude of a 51-byte Ostrel waypoint record, in degrees.
std::pair<double, double> ostrelRecordDegrees(const Sim::SimBytes& record)
{
    // Latitude is the little-endian int32 at byte 39 and longitude the one at byte 43, both in
    // units of 1e-7 degree, so 602700000 reads back as 60.27.
    Util::ByteReader reader(record);
    reader.seek(39);
    const double lat = reader.i32le() / 1e7;
    const double lon = reader.i32le() / 1e7;
    return {lat, lon};
}

std::string ostrelRecordName(const Sim::SimBytes& record)
{
    // The name is the NUL-terminated string at the start of the record.
    return std::string(reinterpret_cast<const char*>(record.data()));
}

// Radians per degree: dividing radians by it gives degrees, multiplying degrees by it gives
// radians.
constexpr double kOneDegree = std::numbers::pi / 180.0;

// Each test gets its own scratch directory for the files it writes.
class SettingsCommandsTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
};

// ---- waypoints --------------------------------------------------------------------------------

TEST(WaypointUnits, MagnitudeAbovePiMeansDegrees)
{
    // Pi itself counts as radians, so the bound is strictly greater than pi; a pair is radians
    // only while both magnitudes stay at or below it.
    const std::pair<double, double> radians[] = {
        {1.05, 0.4}, {std::numbers::pi, 0.1}, {-1.5, -3.0}, {0.0, std::numbers::pi}};
    for (const auto& [lat, lon] : radians)
        EXPECT_FALSE(waypointInDegrees(lat, lon)) << lat << " " << lon;
    // A negative degree value is degrees like a positive one; so is a longitude beyond pi.
    const std::pair<double, double> degrees[] = {{60.27, 24.9}, {-60.27, -24.9}, {-3.2, 0.0}, {1.0, 120.5}};
    for (const auto& [lat, lon] : degrees)
        EXPECT_TRUE(waypointInDegrees(lat, lon)) << lat << " " << lon;
}

TEST_F(SettingsCommandsTest, WaypointsRoundTripThroughTheOstrelWatch)
{
    WatchTest::OstrelRig<OstrelDevice> o;
    makeCurrent(borrowed(*o.device));
    // One waypoint given in radians and two in degrees, one of them negative, all loaded in one
    // file.
    writeText("in.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<waypoints>"
                        "<waypoint><name>RAD</name><latitude>1.05</latitude><longitude>0.4</longitude>"
                        "<type>0</type><timestamp>2026-12-14T10:20:00</timestamp></waypoint>"
                        "<waypoint><name>DEG</name><latitude>60.27</latitude><longitude>24.9</longitude>"
                        "<type>0</type><timestamp>2026-12-14T10:21:00</timestamp></waypoint>"
                        "<waypoint><name>NEG</name><latitude>-60.27</latitude><longitude>-24.9</longitude>"
                        "<type>0</type><timestamp>2026-12-14T10:22:00</timestamp></waypoint>"
                        "</waypoints>");
    Captured c = runCaptured([] { return load_waypoints("in.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Loading waypoints from in.xml...Done.\nSaving waypoints to device...Done.\n");

    // Keyed by name so the checks do not depend on the order the watch keeps its records in.
    std::map<std::string, std::pair<double, double>> stored;
    for (const auto& record : o.r.watch().waypoints())
        stored[ostrelRecordName(record)] = ostrelRecordDegrees(record);
    ASSERT_EQ(stored.size(), 3u);
    // The radians waypoint is stored in degrees: 1.05 / kOneDegree is about 60.16.
    EXPECT_NEAR(stored["RAD"].first, 1.05 / kOneDegree, 1e-6);
    EXPECT_NEAR(stored["RAD"].second, 0.4 / kOneDegree, 1e-6);
    EXPECT_NEAR(stored["DEG"].first, 60.27, 1e-6);
    EXPECT_NEAR(stored["DEG"].second, 24.9, 1e-6);
    EXPECT_NEAR(stored["NEG"].first, -60.27, 1e-6);
    EXPECT_NEAR(stored["NEG"].second, -24.9, 1e-6);

    // Back from the watch: radians, one tab per level, "utf-8".
    c = runCaptured([] { return save_waypoints("out.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Loading waypoints from device...Done.\nSaving waypoints to file out.xml...Done.\n");
    const std::string text = fileText("out.xml");
    // rfind at position 0 returning 0 means the text begins with the header, the root and one tab
    // per nesting level.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<waypoints>\n\t<waypoint>\n\t\t<", 0),
              0u)
        << text;
    const pt::ptree saved = parseXmlText(text);
    std::map<std::string, double> latitudes;
    for (const auto& [key, w] : saved.get_child("waypoints"))
        latitudes[w.get<std::string>("name")] = w.get<double>("latitude");
    // Saved in radians: 60.27 degrees times kOneDegree is about 1.0519, well below pi.
    EXPECT_NEAR(latitudes["DEG"], 60.27 * kOneDegree, 1e-7);
    EXPECT_NEAR(latitudes["NEG"], -60.27 * kOneDegree, 1e-7);

    // The saved file loads back to the same records.
    const auto before = o.r.watch().waypoints();
    // Every saved value is at most pi, so the file loads as radians and yields exactly the records
    // already on the watch.
    c = runCaptured([] { return load_waypoints("out.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(o.r.watch().waypoints(), before);
}

TEST_F(SettingsCommandsTest, WaypointRefusals)
{
    WatchTest::OstrelRig<OstrelDevice> o;
    makeCurrent(borrowed(*o.device));
    // Cleared so the final count proves that none of the bad files sent anything to the watch.
    o.r.sim().clearRequests();
    writeText("none.xml", "<settings/>");
    writeText("bad.xml",
              "<waypoints><waypoint><name>X</name><latitude>north</latitude></waypoint></waypoints>");
    writeText("broken.xml", "<waypoints><waypoint>");
    Captured c = runCaptured([] { return load_waypoints("none.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading waypoints from none.xml...Error. xml does not have waypoints\n");
    // "missing.xml" is never written, so it covers the unreadable-file path next to a non-number
    // latitude and truncated XML.
    for (const char* file : {"bad.xml", "broken.xml", "missing.xml"}) {
        c = runCaptured([file] { return load_waypoints(file); });
        EXPECT_EQ(c.result, -1) << file;
        EXPECT_TRUE(contains(c.out, "\nError: ")) << c.out;
    }
    EXPECT_EQ(o.r.sim().requests().size(), 0u);

    // A watch of the family that is not an Ostrel, and a device of another family.
    WatchTest::WatchRig watch;
    // A family watch that is not an Ostrel: saving is refused outright, while loading an empty
    // list still parses and then fails.
    makeCurrent(borrowed(*watch.device));
    c = runCaptured([] { return save_waypoints("w.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Not supported.");
    writeText("ok.xml", "<waypoints/>");
    c = runCaptured([] { return load_waypoints("ok.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading waypoints from ok.xml...Done.\n\nInvalid device or no waypoints to save.\n");
    // A device of another family gets the family refusal, and no file is created.
    makeCurrent(std::make_shared<MemoryDevice>("Dive", 5));
    c = runCaptured([] { return save_waypoints("w.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Error: save_waypoints supported only for device family Kestiva\n");
    EXPECT_FALSE(fs::exists("w.xml"));

    // The watch cannot give its waypoint count.
    makeCurrent(borrowed(*o.device));
    // The fault makes the waypoint count request fail on every attempt, so saving stops at the
    // first step.
    o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=2 error=failed times=0"));
    c = runCaptured([] { return save_waypoints("w.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading waypoints from device...Failed.\n");
}

// ---- points of interest -------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, PoisRoundTripThroughTheZuntWatch)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    // The device's stream holds the WayPoint elements directly under tml; read_pois must wrap them
    // in a WayPoints element in the file.
    pt::ptree t;
    pt::ptree& tml = t.put_child("tml", pt::ptree());
    for (const char* name : {"Hut", "Lake"}) {
        pt::ptree p;
        p.put("Name", name);
        p.put("Type", 2);
        p.put("Timestamp", "2016-05-03T10:11:12");
        p.put("Altitude", 120);
        p.put("Flags", 1);
        tml.push_back({"WayPoint", p});
    }
    // The amount is set to match the two encoded points.
    z.sim().files().setWaypointAmount(2);
    z.sim().files().setStream(Sim::SimStream::Pois, ZuntTest::encode(t));

    Captured c = runCaptured([] { return read_pois("pois.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Reading POIs from device...Done.\nSaving POIs to file pois.xml...Done.\n");
    const std::string text = fileText("pois.xml");
    EXPECT_EQ(
        text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tml>\n\t<WayPoints>\n\t\t<WayPoint>", 0), 0u)
        << text;
    EXPECT_EQ(parseXmlText(text).get_child("tml.WayPoints").size(), 2u);

    c = runCaptured([] { return write_pois("pois.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Loading POIs from pois.xml...Done.\nWriting POIs to device...Done.\n");
    const auto saved = z.sim().files().stream(Sim::SimStream::Pois);
    ASSERT_TRUE(saved);
    const pt::ptree back = ZuntTest::decode(*saved);
    // Written back, the device again gets them directly under tml, two of them.
    ASSERT_EQ(back.get_child("tml").size(), 2u);
    // get on a path with repeated keys returns the first match, here "Hut".
    EXPECT_EQ(back.get<std::string>("tml.WayPoint.Name"), "Hut");
}

TEST_F(SettingsCommandsTest, TestPoisHaveTheirFieldsInOrderWith17Digits)
{
    // Three test POIs of type 5; the first one's keys must come in this exact order.
    const pt::ptree tree = makeTestPois(3, 5);
    const pt::ptree& list = tree.get_child("tml.WayPoints");
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list.front().second)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "RouteName", "Timestamp", "RouteIndex", "Type",
                                              "SubType", "TypeIndex", "Flags", "Location", "Altitude"}));
    int i = 0;
    for (const auto& [key, poi] : list) {
        EXPECT_EQ(key, "WayPoint");
        EXPECT_EQ(poi.get<std::string>("Name"), "zib " + std::to_string(++i));
        EXPECT_EQ(poi.get<int>("Type"), 5);
        EXPECT_EQ(poi.get<int>("Flags"), 1);
        EXPECT_EQ(poi.get<int>("Altitude"), 120);
        // 23 characters means seconds plus a ".000" milliseconds part.
        EXPECT_EQ(poi.get<std::string>("Timestamp").size(), 23u); // 2026-12-14T10:20:00.000
        EXPECT_EQ(poi.get<std::string>("Timestamp").substr(19), ".000");
    }
    const auto& first = list.front().second;
    EXPECT_EQ(first.get<std::string>("Location.Latitude"), "1.0519223320146716");
    EXPECT_EQ(first.get<std::string>("Location.Longitude"), "1.0519223320146716");
    const auto& third = std::next(list.begin(), 2)->second;
    // Each POI's latitude steps by 2.55e-14 from the previous one, so the third is two steps above
    // the first.
    EXPECT_DOUBLE_EQ(third.get<double>("Location.Latitude"), 1.0519223320146716 + 2 * 2.55e-14);
    // "1." plus 16 digits is 18 characters, 17 significant digits.
    EXPECT_EQ(third.get<std::string>("Location.Latitude").size(), 18u); // 17 significant digits
}

// create-pois: the file goes through write-pois and is deleted; the result is the device's.
TEST_F(SettingsCommandsTest, CreatePoisReportsTheDeviceWrite)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    // An amount of 0 on the watch, so the write starts from no POIs.
    z.sim().files().setWaypointAmount(0);
    Captured c = runCaptured([] { return create_pois(3, 5); });
    ASSERT_EQ(c.result, 0) << c.out;
    // The printed lines are those of write_pois, loading the generated N_POIS.xml file.
    EXPECT_EQ(c.out, "Loading POIs from 3_POIS.xml...Done.\nWriting POIs to device...Done.\n");
    EXPECT_FALSE(fs::exists("3_POIS.xml"));
    const auto saved = z.sim().files().stream(Sim::SimStream::Pois);
    ASSERT_TRUE(saved);
    const pt::ptree back = ZuntTest::decode(*saved);
    ASSERT_EQ(back.get_child("tml").size(), 3u);
    EXPECT_EQ(back.get<std::string>("tml.WayPoint.Name"), "zib 1");

    // The watch refuses the write: -1 and the device's error, the file still removed.
    z.sim().setFaults(Sim::parseFaultScript("id=11 error=failed times=0"));
    c = runCaptured([] { return create_pois(2, 1); });
    EXPECT_EQ(c.result, -1) << c.out;
    EXPECT_TRUE(contains(c.out, "\nError: DEVICE_RESULT_ERROR\n")) << c.out;
    EXPECT_FALSE(fs::exists("2_POIS.xml"));

    // A device without points of interest.
    makeCurrent(std::make_shared<MemoryDevice>());
    c = runCaptured([] { return create_pois(1, 1); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "\nError: DEVICE_RESULT_NOT_SUPPORTED\n")) << c.out;

    // The file cannot be written: -1, nothing sent.
    fs::create_directory("4_POIS.xml");
    c = runCaptured([] { return create_pois(4, 1); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "Error: cannot write 4_POIS.xml")) << c.out;
}

TEST_F(SettingsCommandsTest, PoiRefusals)
{
    // A plain memory device, so any path that reached the device would report not supported.
    makeCurrent(std::make_shared<MemoryDevice>());
    // One file parses but has no WayPoints, the other cannot be parsed at all; they fail with
    // different messages.
    writeText("nopois.xml", "<tml><Other/></tml>");
    writeText("broken.xml", "<tml><WayPoints>");
    Captured c = runCaptured([] { return write_pois("nopois.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading POIs from nopois.xml...Error. xml does not have POIs\n");
    c = runCaptured([] { return write_pois("broken.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "Loading POIs from broken.xml...\nError: cannot read broken.xml")) << c.out;
    // Reading from a device without POIs fails before any file is created.
    c = runCaptured([] { return read_pois("p.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Reading POIs from device...\nError: DEVICE_RESULT_NOT_SUPPORTED\n");
    EXPECT_FALSE(fs::exists("p.xml"));
}

// ---- settings and plans -------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, SettingsRoundTripThroughTheDiveComputer)
{
    // Settings are read from a simulated Vk7m dive computer.
    DiveModelsTest::ModelRig<Vk7mDevice> rig;
    makeCurrent(borrowed(*rig.device));
    Captured c = runCaptured([] { return read_settings("settings.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Reading settings from device...\nSaving settings to file settings.xml...Done.\n");
    const std::string text = fileText("settings.xml");
    // The saved file starts with the XML declaration and the tml root, with DeviceSettings one tab
    // in.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tml", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "\n\t<DeviceSettings>")) << text;
    const pt::ptree read = parseXmlText(text);
    // The tml root carries the two XML Schema namespaces and the TML default namespace as
    // attributes.
    EXPECT_EQ(read.get<std::string>("tml.<xmlattr>.xmlns:xsi"), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(read.get<std::string>("tml.<xmlattr>.xmlns:xsd"), "http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(read.get<std::string>("tml.<xmlattr>.xmlns"), Vermila::kTmlNamespace);

    // Changed in the file, written back, read again.
    pt::ptree changed = read;
    // Only this element changes, so reading back proves the write reached the device.
    changed.put("tml.DeviceSettings.PersonalInfo", "Round trip");
    {
        // Written with write_xml's default, unindented layout, so write_settings must accept files
        // other than its own output.
        std::ofstream out("changed.xml");
        pt::write_xml(out, changed);
    }
    c = runCaptured([] { return write_settings("changed.xml", ""); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Loading settings from changed.xml...Done.\nWriting settings to device...Done.\n");
    // With quiet set and no file name, stdout holds only the XML, so it parses as a whole.
    quiet = 1;
    c = runCaptured([] { return read_settings(""); });
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tml", 0), 0u) << c.out;
    EXPECT_EQ(parseXmlText(c.out).get<std::string>("tml.DeviceSettings.PersonalInfo"), "Round trip");
    quiet = 0;
    // Without quiet, the same XML is followed by "Done.".
    c = runCaptured([] { return read_settings(""); });
    EXPECT_TRUE(contains(c.out, "</tml>\nDone.\n")) << c.out;
}

// write-settings' erase path: a top-level name goes, a deeper path stays as an empty element,
// an unknown path changes nothing. What reaches the device is captured.
class CapturingDevice : public MemoryDevice
{
  public:
    // Keeps the tree it was given for inspection; both calls return the same `result`, so one
    // field makes reads and writes fail together.
    DeviceResult saveSettings(const pt::ptree& tree) override
    {
        saved = tree;
        return result;
    }
    DeviceResult loadSettings(pt::ptree& tree) override
    {
        tree = toLoad;
        return result;
    }
    pt::ptree saved;
    pt::ptree toLoad;
    DeviceResult result = DEVICE_RESULT_OK;
};

TEST_F(SettingsCommandsTest, EraseSetting)
{
    auto device = std::make_shared<CapturingDevice>();
    makeCurrent(device);
    // The file has two top-level elements, settings and tml, and both stay in the tree the device
    // receives.
    writeText("s.xml", "<settings><a>1</a><b><c>2</c></b></settings>"
                       "<tml><DeviceSettings><Sound><Volume>3</Volume></Sound><Units>metric</Units>"
                       "</DeviceSettings></tml>");
    struct Case {
        const char* erase;
        const char* printed;
        std::function<void(const pt::ptree&)> check;
    };
    // A top-level name is removed entirely; a deeper path loses its children but stays as an empty
    // element with its siblings intact; an unknown path prints nothing and changes nothing.
    const Case cases[] = {
        {"settings", "Removing setting: settings\n",
         [](const pt::ptree& t) {
             EXPECT_FALSE(t.get_child_optional("settings"));
             EXPECT_TRUE(t.get_child_optional("tml.DeviceSettings.Sound"));
         }},
        {"tml.DeviceSettings.Sound", "Removing setting: tml.DeviceSettings.Sound\n",
         [](const pt::ptree& t) {
             ASSERT_TRUE(t.get_child_optional("tml.DeviceSettings.Sound"));
             EXPECT_TRUE(t.get_child("tml.DeviceSettings.Sound").empty());
             EXPECT_EQ(t.get<std::string>("tml.DeviceSettings.Units"), "metric");
         }},
        {"tml.Nothing.Here", "",
         [](const pt::ptree& t) { EXPECT_EQ(t.get<std::string>("tml.DeviceSettings.Sound.Volume"), "3"); }},
    };
    // The same file is loaded on every pass, so each case starts from the unedited tree.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.erase);
        const std::string erase = k.erase;
        const Captured c = runCaptured([&] { return write_settings("s.xml", erase); });
        ASSERT_EQ(c.result, 0) << c.out;
        EXPECT_EQ(c.out, std::string("Loading settings from s.xml...Done.\n") + k.printed +
                             "Writing settings to device...Done.\n");
        k.check(device->saved);
    }
    // A document whose only settings are plans is accepted.
    writeText("plans.xml", "<tml><Plans><Plan/></Plans></tml>");
    // A document whose only content is plans counts as settings.
    Captured c = runCaptured([] { return write_settings("plans.xml", ""); });
    EXPECT_EQ(c.result, 0) << c.out;
    writeText("none.xml", "<tml><Other/></tml>");
    c = runCaptured([] { return write_settings("none.xml", ""); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading settings from none.xml...Error. xml does not have settings\n");
}

TEST_F(SettingsCommandsTest, SettingsFailuresAndTheUserKey)
{
    auto device = std::make_shared<CapturingDevice>();
    makeCurrent(device);
    // Not implemented on both calls; with quiet set the read prints only the error line and no
    // file appears.
    device->result = DEVICE_RESULT_NOT_IMPLEMENTED;
    quiet = 1;
    Captured c = runCaptured([] { return read_settings("x.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\nError: DEVICE_RESULT_NOT_IMPLEMENTED\n");
    EXPECT_FALSE(fs::exists("x.xml"));
    quiet = 0;
    writeText("s.xml", "<settings><a>1</a></settings>");
    // The file loads, so the failure is reported only at the writing step.
    c = runCaptured([] { return write_settings("s.xml", ""); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading settings from s.xml...Done.\nWriting settings to device...\nError: "
                     "DEVICE_RESULT_NOT_IMPLEMENTED\n");

    // The credentials' key never reaches the file or the console; the rest does.
    device->result = DEVICE_RESULT_OK;
    // The credentials hold a user name and a user key; only the key must be left out.
    device->toLoad.put("tml.DeviceSettings.Personal.QoveloCredentials.UserName", "owner@example.org");
    device->toLoad.put("tml.DeviceSettings.Personal.QoveloCredentials.UserKey", "Q7W8E9R0T1Y2U3");
    c = runCaptured([] { return read_settings("k.xml"); });
    ASSERT_EQ(c.result, 0);
    c = runCaptured([] { return read_settings(""); });
    // Checks both the saved file and the XML printed to the console.
    for (const std::string& text : {fileText("k.xml"), c.out}) {
        EXPECT_FALSE(contains(text, "Q7W8E9R0T1Y2U3")) << text;
        EXPECT_TRUE(contains(text, "owner@example.org")) << text;
    }
}

TEST_F(SettingsCommandsTest, PlansRoundTripThroughTheDiveComputer)
{
    Sim::ZarSimConfig config;
    config.eepromSize = 65536;
    // A Vk5e with a 64 KiB EEPROM, filled with valid records before the plans are read.
    DiveModelsTest::ModelRig<Vk5eDevice> rig(config);
    // Valid records for a plan: three gases, tissue setting, depth and time alarms.
    std::vector<std::uint8_t> gases;
    // Three six-byte records: i=0 gives {1,53,0,14,0,0}, i=1 gives {2,22,35,14,0,0}, i=2 gives
    // {2,23,0,14,0,0}.
    for (int i = 0; i < 3; ++i)
        gases.insert(gases.end(), {std::uint8_t(i == 0 ? 1 : 2), std::uint8_t(i == 0 ? 53 : 21 + i),
                                   std::uint8_t(i == 1 ? 35 : 0), 14, 0, 0});
    ASSERT_EQ(rig.device->writeMixtures(gases.data(), std::uint32_t(gases.size())), DEVICE_RESULT_OK);
    std::uint8_t scratch[4];
    const std::uint8_t tissue[3] = {0, 1, 4};
    // Each record is read into `scratch` before it is written; the read results are not checked.
    rig.device->readTissueCalcSetting(0, scratch, 3);
    ASSERT_EQ(rig.device->writeTissueCalcSetting(0, tissue, 3), DEVICE_RESULT_OK);
    // The alarm records begin with their own index, 9 and 8.
    const std::uint8_t depth[4] = {9, 1, 0x0F, 0xA0};
    rig.device->readAlarms(9, scratch, 4);
    ASSERT_EQ(rig.device->writeAlarms(9, depth, 4), DEVICE_RESULT_OK);
    const std::uint8_t time[4] = {8, 0, 0, 45};
    rig.device->readAlarms(8, scratch, 4);
    ASSERT_EQ(rig.device->writeAlarms(8, time, 4), DEVICE_RESULT_OK);
    makeCurrent(borrowed(*rig.device));
    Captured c = runCaptured([] { return read_plans("plans.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Reading plans from device...Done.\nSaving plans to file plans.xml...Done.\n");
    const std::string text = fileText("plans.xml");
    EXPECT_TRUE(contains(text, "\n\t<Plans>")) << text;
    // Writing back the plans just read must leave the EEPROM byte for byte as it was.
    const auto before = rig.sim.eeprom();
    c = runCaptured([] { return write_plans("plans.xml"); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Loading plans from plans.xml...Done.\nWriting plans to device...Done.\n");
    EXPECT_EQ(rig.sim.eeprom(), before);

    // A device without plans.
    makeCurrent(std::make_shared<MemoryDevice>());
    // A plain memory device has no plans: reading fails at the device, and writing fails after the
    // file loads.
    c = runCaptured([] { return read_plans("p2.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Reading plans from device...\nError: DEVICE_RESULT_NOT_IMPLEMENTED\n");
    c = runCaptured([] { return write_plans("plans.xml"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Loading plans from plans.xml...Done.\nWriting plans to device...\nError: "
                     "DEVICE_RESULT_NOT_IMPLEMENTED\n");
}

} // namespace
