// The shipped "ServiceAdapter.xml": every tree adapter exists, and each example document of the
// service's shapes (tests/sim/shapes/<adapter>.json) goes reverse into the device tree of its
// fixture (<adapter>.device.info, written from the device trees the device classes read) and
// forward back to the same JSON, compared by Python's json module.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"

#include "tests/Adapter/AdapterTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace AdapterTest;

namespace
{

// ZIB_SOURCE_DIR comes from the build, so both paths point into the source tree whatever the
// working directory.
const std::string kConfig = std::string(ZIB_SOURCE_DIR) + "/config/ServiceAdapter.xml";
// Ends in a slash so adapter names can be appended directly, e.g. kShapes + "rule" + ".json".
const std::string kShapes = std::string(ZIB_SOURCE_DIR) + "/tests/sim/shapes/";

struct Shape {
    const char* adapter;
    const char* format; // schema text
    // Handed to the Python script as extra arguments; each dotted path is removed from the
    // expected JSON only, e.g. "Settings.RulesURI" pops RulesURI from the Settings object, and a
    // path that is absent is ignored.
    const char* oneWay; // space-separated member paths the steps handle themselves
};

// format must equal each adapter's getSchemaText, which EveryAdapterExistsInItsSyntax checks; the
// adapter name also names its .json and .device.info fixtures.
const Shape kShapesTable[] = {
    {"timeline", "", ""},
    {"settings", "2", "Settings.CustomModes Settings.CustomModeGroups Settings.RulesURI DisplayedRuleURIs"},
    {"settings_tml2rest", "2", "Settings.CustomModes Settings.RulesURI"},
    {"device", "", ""},
    {"sport_mode", "2", "CustomModeIDs Visible"},
    {"custom_mode", "2", "Displays DisplayedRuleURIs"},
    {"custom_mode_display", "2", "Views"},
    {"Plan", "2", ""},
    {"member_tml2rest", "2", ""},
    {"rule", "2", ""},
    {"move", "", "DeviceName DeviceSerialNumber"},
    {"Sample", "", ""},
    {"hardware", "", ""},
    {"firmware", "", ""},
    {"waypoints", "2", ""},
    {"routepoints", "2", ""},
    {"waypoint_tml2rest", "2", ""},
    {"waypoints_tml2rest", "2", ""},
};

std::string readFile(const std::string& path)
{
    return TestSupport::readFileText(path);
}

TreeAdapter* qoveloAdapter(const std::string& name)
{
    // A function-local static, so the config file is read once per process; every later call
    // reuses the result and repeats the EXPECT, so a failed load shows up in each test that asks
    // for an adapter.
    static const bool loaded = ServiceAdapterFactory::appInstance()->initFromFile(kConfig);
    EXPECT_TRUE(loaded);
    auto service = ServiceAdapterFactory::appInstance()->getAdapter("Qovelo");
    // Null when either the "Qovelo" service or the named adapter is missing; every caller asserts
    // on it before use.
    return service ? service->getAdapter(name) : nullptr;
}

TEST(ServiceAdapterFile, XmllintAccepts)
{
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    int status = -1;
    // --noout prints nothing for a valid file, so only the exit status is checked; without the
    // tool the test is skipped, not failed.
    TestSupport::runCommand("xmllint --noout '" + kConfig + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST(ServiceAdapterFile, EveryAdapterExistsInItsSyntax)
{
    for (const Shape& shape : kShapesTable) {
        TreeAdapter* adapter = qoveloAdapter(shape.adapter);
        ASSERT_NE(adapter, nullptr) << shape.adapter;
        EXPECT_EQ(adapter->getSchemaText(), shape.format) << shape.adapter;
        // Requires at least one node definition, so an adapter that parsed but maps nothing fails.
        EXPECT_GT(adapter->getSchema().count("node"), 0u) << shape.adapter;
    }
}

// The timeline upload packs unmapped members into "Attributes", so "Serial" and "Events" must
// stay unmapped and "Attributes" must be a string.
TEST(ServiceAdapterFile, TimelineLeavesSerialAndEventsToTheAttributes)
{
    TreeAdapter* timeline = qoveloAdapter("timeline");
    ASSERT_NE(timeline, nullptr);
    bool attributes = false;
    for (const auto& node : timeline->getSchema()) {
        if (node.first != "node")
            continue;
        // A node without a key reads as "", which passes both checks; substr up to the first dot
        // keeps the first path component, or the whole key when it has no dot.
        const std::string key = node.second.get<std::string>("<xmlattr>.key", "");
        EXPECT_NE(key.substr(0, key.find('.')), "Serial");
        EXPECT_NE(key.substr(0, key.find('.')), "Events");
        // Every node must carry a target, because get without a default throws when it is missing;
        // the last node targeting "Attributes" decides the flag.
        if (node.second.get<std::string>("<xmlattr>.target") == "Attributes")
            attributes = node.second.get<std::string>("<xmlattr>.type") == "string";
    }
    EXPECT_TRUE(attributes);
}

// The move export puts "DeviceName" and "DeviceSerialNumber" into the converted header; the
// mapping types them.
TEST(ServiceAdapterFile, MoveCarriesDeviceNameAndSerial)
{
    TreeAdapter* move = qoveloAdapter("move");
    ASSERT_NE(move, nullptr);
    pt::ptree header = info("DateTime 2014-05-01T10:11:12.000");
    pt::ptree converted;
    // Forward conversion of a header holding only DateTime; the two device members are put in
    // afterwards, so what is checked is that the schema types them when the JSON object is built.
    move->convert(converted, header, false, "test");
    converted.put("DeviceName", "Ostrel");
    converted.put("DeviceSerialNumber", "1234567890");
    Vivoda::JSONAdapter::Object object =
        Vivoda::JSONAdapter::convert(converted, move->getSchema(), nullptr, true);
    EXPECT_EQ(object.at("DeviceName"), "Ostrel");
    EXPECT_EQ(object.at("DeviceSerialNumber"), "1234567890");
    // The header has no distance, so the mapped member comes out as JSON null.
    EXPECT_TRUE(object.at("Distance").is_null());
}

class ShapeRoundTrip : public ::testing::TestWithParam<Shape>
{
};

TEST_P(ShapeRoundTrip, ReverseGivesTheDeviceTreeAndForwardTheSameJson)
{
    const Shape& shape = GetParam();
    TreeAdapter* adapter = qoveloAdapter(shape.adapter);
    ASSERT_NE(adapter, nullptr);
    const std::string jsonPath = kShapes + shape.adapter + ".json";
    const std::string json = readFile(jsonPath);
    ASSERT_FALSE(json.empty()) << jsonPath;

    const pt::ptree service = Vivoda::JSONAdapter::deserializeToPtree(json, false);
    pt::ptree device;
    // Reverse into an empty tree; both sides pass through info and infoText, so only content is
    // compared, not the fixture file's layout.
    adapter->convert(device, service, true, "shape");
    EXPECT_EQ(infoText(device), infoText(info(readFile(kShapes + shape.adapter + ".device.info"))));

    pt::ptree back;
    // The forward pass starts from the device tree just produced, not from the fixture.
    adapter->convert(back, device, false, "shape");
    Vivoda::JSONAdapter::Object object =
        Vivoda::JSONAdapter::convert(back, adapter->getSchema(), nullptr, false);
    const std::string text = Vivoda::JSONAdapter::serialize(object);

    // Placed after the device-tree check, which needs no Python and has already run.
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // The process id keeps parallel test processes from writing the same file.
    const std::string ours =
        (std::filesystem::temp_directory_path() / ("zib_shape_" + std::to_string(::getpid()) + ".json"))
            .string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python reads it.
    std::ofstream(ours, std::ios::binary) << text;
    // The script loads both files, drops the one-way members from the expected document and prints
    // "equal" or both documents with sorted keys; o.get(p,{}) lets a missing intermediate object
    // pass without error.
    const std::string script = "import json,sys\n"
                               "want=json.load(open(sys.argv[1],'rb'))\n"
                               "got=json.load(open(sys.argv[2],'rb'))\n"
                               "for path in sys.argv[3:]:\n"
                               "    parts=path.split('.'); o=want\n"
                               "    for p in parts[:-1]: o=o.get(p,{})\n"
                               "    o.pop(parts[-1],None)\n"
                               "print('equal' if want==got else 'want '+json.dumps(want,sort_keys=True)+' "
                               "got '+json.dumps(got,sort_keys=True))\n";
    const std::string scriptPath = ours + ".py";
    std::ofstream(scriptPath) << script;
    // oneWay is appended unquoted, so the shell splits it into one argument per path; an empty
    // string adds none.
    const std::string result = TestSupport::runCommand("python3 '" + scriptPath + "' '" + jsonPath + "' '" +
                                                       ours + "' " + shape.oneWay);
    // Both files are removed before the assertion, so a failure leaves none behind; the failure
    // message then shows our JSON text.
    std::remove(ours.c_str());
    std::remove(scriptPath.c_str());
    EXPECT_EQ(result, "equal\n") << text;
}

INSTANTIATE_TEST_SUITE_P(Qovelo, ShapeRoundTrip, ::testing::ValuesIn(kShapesTable),
                         [](const auto& info) { return std::string(info.param.adapter); });

} // namespace
