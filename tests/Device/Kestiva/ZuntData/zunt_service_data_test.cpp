/*
 * Tests how host service data becomes binary-area images for the watch. handleBinArea writes an
 * image into the link's data directory and marks its area entry, and the per-kind handlers turn
 * rules, training plans, waypoints and custom modes into such images. The fixture gives each test
 * a fresh temporary data directory and a context wrapping a FakeZuntLink. Results are read back
 * both as files and as changes to the area list. Marking replaces an entry's Checksum with device
 * and server checksums plus the file path, and getBinarySettingsTotalSize reports the bytes of the
 * images written.
 */
#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Device/Kestiva/Zunt/ZuntServiceData.h"
#include "tests/Device/Kestiva/WatchRig.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>

using namespace ZuntTest;
using Zunt::ZuntBinaryAreas;
using Zunt::ZuntServiceData;

namespace
{

struct ServiceFixture : ::testing::Test {
    // Points the link at the temporary directory, so every .bin file a test writes lands there.
    void SetUp() override { link.dataDir = dir.path().string(); }

    // Builds one app rule whose binarydata holds dataBytes children of value 5, so tests can grow
    // its data one entry at a time.
    ptree app(const std::string& type, std::size_t dataBytes)
    {
        ptree a;
        a.put("type", type);
        a.put("activityid", "1");
        a.put("name", "a");
        ptree& data = a.put_child("binarydata", ptree());
        for (std::size_t i = 0; i < dataBytes; ++i)
            data.add("v", 5);
        return a;
    }

    TestSupport::TempDir dir{"zunt_service_"};
    FakeZuntLink link;
    Zunt::ZuntServiceContext context{link};
};

} // namespace

TEST_F(ServiceFixture, HandleBinAreaMarksOnlyChangedImages)
{
    const Bytes image{1, 2, 3};
    // The watch's checksum is given in lower case, so a match requires the comparison to ignore
    // case.
    std::string lower = sha(image);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Two entries share the name Rules, to show that only the first one is marked.
    ptree areas = rawAreas({{"Apps", 1000, 64, lower}, {"Rules", 2000, 64, "OLD"}, {"Rules", 3000, 64, "X"}});

    // The watch reports the same content in lower case: nothing written, the entry unchanged.
    const ptree before = areas;
    ZuntServiceData::handleBinArea(link, areas, "Apps", image.data(), image.size());
    EXPECT_EQ(areas, before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("Apps.bin")));
    // Nothing is marked yet, so the total is 0.
    EXPECT_EQ(ZuntBinaryAreas::getBinarySettingsTotalSize(areas), 0u);

    // A name with no matching area is ignored.
    ZuntServiceData::handleBinArea(link, areas, "Unknown", image.data(), image.size());
    EXPECT_EQ(areas, before);

    ZuntServiceData::handleBinArea(link, areas, "Rules", image.data(), image.size());
    const ptree& rules = std::next(areas.get_child("tml.BinaryDataAreas").begin())->second;
    std::vector<std::string> keys;
    for (const auto& [k, v] : rules)
        keys.push_back(k);
    // The marked entry keeps Name, Address and Size, moves the old Checksum into ChecksumDevice,
    // and adds ChecksumServer and PathToFile, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Address", "Size", "ChecksumDevice", "ChecksumServer",
                                              "PathToFile"}));
    EXPECT_EQ(rules.get<std::string>("ChecksumDevice"), "OLD");
    EXPECT_EQ(rules.get<std::string>("ChecksumServer"), sha(image));
    EXPECT_EQ(rules.get<std::string>("PathToFile"), dir.file("Rules.bin"));
    EXPECT_EQ(TestSupport::readFileBytes(dir.file("Rules.bin")), image);
    // Only the first entry of the name; the second keeps its raw form.
    EXPECT_EQ(areas.get_child("tml.BinaryDataAreas").back().second.get<std::string>("Checksum"), "X");
    // A second image for the marked entry: it has no "Checksum" any more.
    EXPECT_THROW(ZuntServiceData::handleBinArea(link, areas, "Rules", image.data(), 2),
                 boost::property_tree::ptree_bad_path);
}

TEST_F(ServiceFixture, HostileAreaNamesStayInTheDataDirectory)
{
    const Bytes image{9};
    // Traversal, absolute, nested, parent-only and empty names.
    for (const std::string name : {"../escape", "/tmp/abs", "a/b", "..", ""}) {
        ptree areas = rawAreas({{name, 1000, 64, ""}});
        ZuntServiceData::handleBinArea(link, areas, name, image.data(), image.size());
        const auto path =
            areas.get_child("tml.BinaryDataAreas").front().second.get<std::string>("PathToFile");
        // Whatever the name, the image file is placed directly inside the data directory.
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path()) << name;
    }
}

TEST_F(ServiceFixture, AppsImagesFromRulesAndUserRules)
{
    // Only user device rules, an Apps area: the empty list gives the 8-byte store.
    ptree settings = rawAreas({{"Apps", 1000, 64, ""}});
    settings.put_child("userdevicerules", ptree());
    ptree areas = settings;
    // The handler takes settings and areas separately; here both start as the same tree.
    ASSERT_TRUE(ZuntServiceData::handleQVServiceRules(context, settings, areas));
    EXPECT_EQ(TestSupport::readFileBytes(dir.file("Apps.bin")), (Bytes{0, 0, 2, 0, 8, 0, 0, 0}));

    // One rule and two user rules: three apps, the rule first.
    settings = rawAreas({{"Apps", 1000, 256, ""}});
    settings.put_child("rules", ptree()).push_back({"rule", app("guidance", 3)});
    ptree& user = settings.put_child("userdevicerules", ptree());
    user.push_back({"x", app("generic", 0)});
    user.push_back({"y", app("generic", 2)});
    areas = settings;
    ASSERT_TRUE(ZuntServiceData::handleQVServiceRules(context, settings, areas));
    const Bytes three = TestSupport::readFileBytes(dir.file("Apps.bin"));
    ASSERT_GE(three.size(), 20u);
    // Only the first four bytes are fixed by this test; the rest depends on the rule data.
    EXPECT_EQ(Bytes(three.begin(), three.begin() + 4), (Bytes{3, 0, 1, 0}));

    // The store-size boundary of 100 bytes.
    for (const auto& [bytes, ok] : std::vector<std::pair<std::size_t, bool>>{{54, true}, {55, false}}) {
        settings = rawAreas({{"Apps", 1000, 100, ""}});
        settings.put_child("rules", ptree()).push_back({"rule", app("generic", bytes)});
        areas = settings;
        EXPECT_EQ(ZuntServiceData::handleQVServiceRules(context, settings, areas), ok) << bytes;
    }
    // An Apps area of size 0: the converter refuses.
    settings = rawAreas({{"Apps", 1000, 0, ""}});
    settings.put_child("userdevicerules", ptree());
    areas = settings;
    EXPECT_FALSE(ZuntServiceData::handleQVServiceRules(context, settings, areas));
    // No rules at all: nothing to do.
    settings = rawAreas({{"Apps", 1000, 64, ""}});
    EXPECT_TRUE(ZuntServiceData::handleQVServiceRules(context, settings, areas));
}

TEST_F(ServiceFixture, TrainingProgramAndWaypoints)
{
    ptree settings = rawAreas({{"TrainingProgram", 1000, 4096, ""}, {"Waypoints", 2000, 16384, ""}});
    // An empty plan list converts to 12 bytes of 0xFF filler.
    settings.put_child("tml.Plans", ptree());
    ptree areas = settings;
    ASSERT_TRUE(ZuntServiceData::handleQVServiceTrainingProgram(context, settings, areas));
    EXPECT_EQ(TestSupport::readFileBytes(dir.file("TrainingProgram.bin")), Bytes(12, 0xFF));

    // The waypoints area gets the empty Zunt POI image: format word, count 0, CRC 0xFFFF.
    ASSERT_TRUE(ZuntServiceData::handleQVServiceRoutes(context, settings, areas));
    const Bytes waypoints = TestSupport::readFileBytes(dir.file("Waypoints.bin"));
    ASSERT_EQ(waypoints.size(), 16384u);
    EXPECT_EQ(Bytes(waypoints.begin(), waypoints.begin() + 6), (Bytes{0x34, 0x03, 0, 0, 0xFF, 0xFF}));
    // The total is the two written images, 12 and 16384 bytes, not the areas' Size values of 4096
    // and 16384.
    EXPECT_EQ(ZuntBinaryAreas::getBinarySettingsTotalSize(areas), 12u + 16384u);
}

TEST(ZuntServiceOptions, GuidanceOptionIsPutOnce)
{
    WatchTest::WatchRig rig;
    FakeZuntLink link;
    TestSupport::TempDir dir{"zunt_options_"};
    link.dataDir = dir.path().string();
    // This context also carries the rig's device, whose option block the handler updates.
    Zunt::ZuntServiceContext context{link, rig.device.get()};
    ptree settings = rawAreas({{"CustomModes", 1000, 0, ""}, {"Apps", 2000, 64, ""}});
    settings.put_child("custom_modes", ptree());
    settings.put_child("sport_modes", ptree());
    ptree areas = settings;
    TestSupport::LogCapture log;
    // A store size of 0: the converter refuses, after the option is set.
    EXPECT_FALSE(ZuntServiceData::handleQVServiceCustomModes(context, settings, areas));
    EXPECT_FALSE(ZuntServiceData::handleQVServiceCustomModes(context, settings, areas));
    // After two calls there is still a single guidance child, so the option is set in place, not
    // appended.
    EXPECT_EQ(rig.device->getOptionBlock().get_child("custommodeconfig").count("guidance"), 1u);
    EXPECT_TRUE(rig.device->getOptionBlock().get<bool>("custommodeconfig.guidance"));

    // No CustomModes area: nothing is built.
    const ptree noArea = rawAreas({{"Apps", 2000, 64, ""}});
    // Without a CustomModes area in the list, the handler succeeds without doing any work.
    EXPECT_TRUE(ZuntServiceData::handleQVServiceCustomModes(context, noArea, areas));
}
