// The rule store, Apps and training-program images against an independent packer written with
// Python's struct module from the layouts alone (watchdata_pack.py).
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"
#include "Device/Kestiva/Ostrel/OstrelRules.h"
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"

#include "tests/Device/Kestiva/WatchData/WatchDataTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace WatchDataTest;
namespace pt = boost::property_tree;

namespace
{

// Checks the byte images from three converters (rule store, Apps area, training programs) against
// the hex text an external Python script prints for the same input given as JSON. Each test skips
// when python3 is missing. Each test builds its input twice, once as the C++ structure the
// converter takes and once as the JSON string handed to pythonPack, and keeps the two in step by
// hand. It then compares the hex of the whole buffer, not just the reported length, so padding and
// unused bytes must match as well.
std::string hexOf(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    char buf[3];
    // Two lower-case hex digits per byte, high nibble first; buf holds both digits and the
    // terminator, so snprintf never truncates. Example: bytes {0x0a, 0xff} give "0aff".
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

std::string pythonPack(const std::string& kind, std::uint32_t size, const std::string& json)
{
    // ZIB_SOURCE_DIR must expand to a string literal, since it is joined to its neighbours at
    // compile time. The JSON is wrapped in single quotes for the shell, so it must not contain a
    // single quote itself.
    return TestSupport::runCommand("python3 " ZIB_SOURCE_DIR
                                   "/tests/Device/Kestiva/WatchData/watchdata_pack.py " +
                                   kind + " " + std::to_string(size) + " '" + json + "'");
}

} // namespace

TEST(IndependentPacker, RuleStores)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    struct Case {
        std::vector<std::vector<long long>> rules;
        std::uint32_t size;
        std::string json;
    };
    std::vector<std::vector<long long>> many;
    std::string manyJson = "[";
    // Twelve rules, the i-th holding i*3 values (none for i = 0, 33 for i = 11), each (i*37 +
    // j*11) mod 256; rule 2, for example, holds 74, 85, 96, 107, 118, 129. The JSON is written in
    // the same loop from the stored values, so the two inputs cannot drift apart.
    for (int i = 0; i < 12; ++i) {
        many.emplace_back();
        // The first rule opens without a comma; an empty rule closes at once and yields "[]".
        manyJson += (i ? ",[" : "[");
        for (int j = 0; j < i * 3; ++j) {
            many.back().push_back((i * 37 + j * 11) % 256);
            manyJson += (j ? "," : "") + std::to_string(many.back().back());
        }
        manyJson += "]";
    }
    manyJson += "]";
    // Covers an empty store, an empty rule between non-empty ones, values outside 0..255 (300 and
    // -1) whose packing both sides must agree on, and twelve rules of growing length in a 512-byte
    // store.
    const Case cases[] = {
        {{}, 64, "[]"},
        {{{1, 2, 3}, {}, {200, 17}}, 64, "[[1,2,3],[],[200,17]]"},
        {{{300, -1}}, 32, "[[300,-1]]"},
        {many, 512, manyJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The store size from the config is also the size of the image buffer, which is compared
        // in full.
        FakeWatch watch("<custommodeconfig><rulestoresize>" + std::to_string(c.size) +
                        "</rulestoresize><rulestorelocation>64</rulestorelocation></custommodeconfig>");
        Duraridev::Ostrel::OstrelRulesConverter converter(&watch, nullptr);
        boost::scoped_array<std::uint8_t> image(new std::uint8_t[c.size]);
        std::uint32_t length = 0;
        // length is filled by the converter but not checked; only the image content is compared.
        ASSERT_TRUE(converter.saveRuleTreeToDevice(byteList(c.rules), image, length, false));
        EXPECT_EQ(hexOf(image.get(), c.size), pythonPack("rules", c.size, c.json));
    }
}

TEST(IndependentPacker, AppsArea)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    pt::ptree apps;
    // Each app becomes an app child with type, activityid, name and a binarydata node holding one
    // repeated "v" child per value, in order; the JSON lists the same four fields per app in the
    // same order.
    auto add = [&apps](const char* type, int activity, const std::string& name, std::vector<long long> data) {
        pt::ptree app;
        app.put("type", type);
        app.put("activityid", activity);
        app.put("name", name);
        pt::ptree& values = app.put_child("binarydata", pt::ptree());
        for (long long v : data)
            values.add("v", v);
        apps.add_child("app", app);
    };
    add("guidance", 12, "Hill repeats", {1, 2, 3});
    add("generic", 1, "", {});
    // A 40-character name and values outside a byte are given to both packers, which must treat
    // them alike.
    add("generic", 255, std::string(40, 'x'), {300, -1, 7});
    Duraridev::BinaryAreaAppsConverter converter(256, "");
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[256]);
    std::uint32_t length = 0;
    // The expected JSON repeats the three apps above in the order they were added.
    ASSERT_TRUE(converter.convert(apps, image, length));
    EXPECT_EQ(hexOf(image.get(), 256),
              pythonPack("apps", 256,
                         "[[\"guidance\",12,\"Hill repeats\",[1,2,3]],[\"generic\",1,\"\",[]],"
                         "[\"generic\",255,\"" +
                             std::string(40, 'x') + "\",[300,-1,7]]]"));
}

TEST(IndependentPacker, TrainingProgramArea)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    pt::ptree tree;
    tree.put("device.model", "Ostrel");
    tree.put("device.version.software", "1.0.0");
    // The zone fractions appear in the expected JSON as the percentages 60, 70, 85 and 95.
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Moderate", "0.6");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Hard", "0.7");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.VeryHard", "0.85");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Maximal", "0.95");
    // name may be null: then no LocalizedName is set, and the expected JSON carries the text
    // "Activity 12", built from the activity id.
    auto add = [&tree](const char* date, const char* intensity, const char* name, int activity, int id,
                       int distance, int seconds) {
        pt::ptree plan;
        plan.put("Date", date);
        plan.put("Intensity", intensity);
        if (name)
            plan.put("Activity.LocalizedName", name);
        plan.put("Activity.ID", activity);
        plan.put("ID", id);
        plan.put("Distance", distance);
        plan.put("Duration", seconds);
        tree.add_child("tml.Plans.Plan", plan);
    };
    add("2026-03-01", "Easy", nullptr, 12, 1, 0, 1799);                // 29.98 min -> 30
    add("2026-03-03", "Maximal", "Sprint \xC3\xA9lan", 4, 2, 400, 90); // 1.5 min -> 2
    // 5400 seconds is 90 minutes. The id 70000, above 16 bits, goes to the Python side unchanged,
    // so both sides must narrow it the same way.
    add("2026-11-11", "VeryHard", "Une tr\xC3\xA8s longue sortie du dimanche", 3, 70000, 42195, 5400);
    OstrelTrainingProgram program(tree, 4096, 256);
    ASSERT_TRUE(program.isValid());
    EXPECT_EQ(hexOf(program.binaryData(), 256),
              pythonPack("plans", 256,
                         "{\"date\":[2026,3,1],\"zones\":[60,70,85,95],\"plans\":["
                         "[0,12,1,0,30,0,\"Activity 12\"],"
                         "[2,4,2,400,2,4,\"Sprint \\u00e9lan\"],"
                         "[255,3,70000,42195,90,3,\"Une tr\\u00e8s longue sortie du dimanche\"]]}"));
}
