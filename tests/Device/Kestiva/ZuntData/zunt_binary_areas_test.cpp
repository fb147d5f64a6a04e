/*
 * Tests ZuntBinaryAreas against FakeZuntLink. The cases cover reading the watch's area list and
 * reshaping it into tree form, lookups by name, strict address parsing, marking areas with image
 * files, and saving. A save writes each marked area, then finalises the areas in batches, or one
 * by one when batches are not supported. Hostile file paths and bad entries are refused before
 * anything is sent. Each test gets a temporary directory as the link's data directory. mark()
 * writes an image where imageFileFor puts it and fills in PathToFile and ChecksumServer, which is
 * what makes an area count as marked for saveBinarySettings.
 */
#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace ZuntTest;
using Zunt::ZuntBinaryAreas;

namespace
{

struct AreasFixture : ::testing::Test {
    // The data directory is set before any test body runs, so imageFileFor and the save both
    // resolve into the temporary directory.
    void SetUp() override { link.dataDir = dir.path().string(); }

    // Marks `name` in `tree` with an image file of the library holding `bytes`.
    void mark(ptree& tree, const std::string& name, const Bytes& bytes)
    {
        bool found = false;
        ptree& e = ZuntBinaryAreas::findBinaryArea(found, tree, name);
        // ASSERT_TRUE inside a void helper returns only from mark(); the test itself goes on after
        // the failure.
        ASSERT_TRUE(found) << name;
        // The file name comes from the area name, and ChecksumServer is the hash of exactly the
        // bytes written.
        const auto file = ZuntBinaryAreas::imageFileFor(link.dataDir, name);
        TestSupport::writeFileBytes(file.string(), bytes);
        e.put("PathToFile", file.string());
        e.put("ChecksumServer", sha(bytes));
    }

    ptree treeForm(const std::vector<Area>& areas)
    {
        ptree t = rawAreas(areas);
        // toTreeForm rewrites the raw list in place.
        ZuntBinaryAreas::toTreeForm(t);
        return t;
    }

    TestSupport::TempDir dir{"zunt_areas_"};
    FakeZuntLink link;
};

} // namespace

TEST_F(AreasFixture, TreeFormFromTheWatchList)
{
    link.areaBytes = areaMessage({{"Apps", 1000, 64, "AB"}, {"Rules", 2000, 32, ""}});
    ptree tree;
    ASSERT_EQ(ZuntBinaryAreas::getBinaryAreaTree(link, tree), DEVICE_RESULT_OK);
    const ptree& list = tree.get_child("tml.BinaryDataAreas");
    ASSERT_EQ(list.size(), 2u);
    const ptree& apps = list.front().second;
    EXPECT_EQ(list.front().first, "BinaryDataArea");
    std::vector<std::string> keys;
    for (const auto& [k, v] : apps)
        keys.push_back(k);
    // In tree form, Checksum becomes ChecksumDevice, and the keys ChecksumServer and PathToFile
    // are added. Address stays text, so "1000" reads back as a string.
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Address", "Size", "ChecksumDevice", "ChecksumServer",
                                              "PathToFile"}));
    EXPECT_EQ(apps.get<std::string>("ChecksumDevice"), "AB");
    EXPECT_EQ(apps.get<std::string>("Address"), "1000");
    EXPECT_EQ(list.back().second.get<std::string>("ChecksumDevice"), "");
}

TEST_F(AreasFixture, ReadFailuresOfTheList)
{
    ptree tree;
    // A timeout on the list read maps to DEVICE_RESULT_ERROR_TIMEOUT, and bytes without the
    // expected header map to DEVICE_RESULT_NOT_VALID_DATA.
    link.areaResult = Task::TASK_RESULT_ERROR_TIMEOUT;
    EXPECT_EQ(ZuntBinaryAreas::getTmlBinaryAreas(link, tree), DEVICE_RESULT_ERROR_TIMEOUT);
    link.areaResult = Task::TASK_RESULT_OK;
    link.areaBytes = {'n', 'o', 't', ' ', 't', 'b', 'e', 'm', 1, 2, 3};
    EXPECT_EQ(ZuntBinaryAreas::getTmlBinaryAreas(link, tree), DEVICE_RESULT_NOT_VALID_DATA);
    // A message without "tml": nothing is added, and there is no tree form to make.
    link.areaBytes = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    // The header alone decodes as OK but adds no list. getBinaryAreaTree then fails, because there
    // is no tml.BinaryDataAreas to reshape.
    EXPECT_EQ(ZuntBinaryAreas::getTmlBinaryAreas(link, tree), DEVICE_RESULT_OK);
    EXPECT_FALSE(tree.get_child_optional("tml.BinaryDataAreas"));
    EXPECT_EQ(ZuntBinaryAreas::getBinaryAreaTree(link, tree), DEVICE_RESULT_NOT_VALID_DATA);
}

TEST_F(AreasFixture, LookupsFindTheFirstEntryOfAName)
{
    // With duplicate names the first entry wins. Names match case-sensitively, and a missing name
    // gives an empty tree from getBinaryArea.
    ptree tree = rawAreas({{"Apps", 1, 2, "x"}, {"Apps", 3, 4, "y"}});
    bool found = true;
    ptree& e = ZuntBinaryAreas::findBinaryArea(found, tree, "Apps");
    ASSERT_TRUE(found);
    EXPECT_EQ(e.get<int>("Address"), 1);
    EXPECT_EQ(ZuntBinaryAreas::getBinaryArea(tree, "Apps").get<int>("Address"), 1);
    EXPECT_TRUE(ZuntBinaryAreas::getBinaryArea(tree, "apps").empty());

    ptree none;
    none.put("x", "1");
    // On a miss, findBinaryArea returns the tree it was given, so a caller must check `found`
    // before writing into the result. An entry with no Name never matches.
    ptree& self = ZuntBinaryAreas::findBinaryArea(found, none, "Apps");
    EXPECT_FALSE(found);
    EXPECT_EQ(&self, &none);

    ptree nameless = rawAreas({{"Apps", 1, 2, "x"}});
    nameless.get_child("tml.BinaryDataAreas").front().second.erase("Name");
    ZuntBinaryAreas::findBinaryArea(found, nameless, "Apps");
    EXPECT_FALSE(found);
}

TEST(ZuntAreaAddress, ParsedStrictly)
{
    // Accepted forms: decimal, or hex with a 0x or 0X prefix, up to 0xFFFFFFFF. Rejected: empty
    // text, a bare prefix, trailing text, signs, leading spaces, values past 32 bits and
    // exponents.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"1000", 1000u},
        {"0", 0u},
        {"0x3E8", 1000u},
        {"0X3e8", 1000u},
        {"4294967295", 0xFFFFFFFFu},
        {"0xFFFFFFFF", 0xFFFFFFFFu},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12abc", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 12", std::nullopt},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0x-1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(ZuntBinaryAreas::parseAddress(text), want) << "'" << text << "'";
}

TEST_F(AreasFixture, SetBinaryAreaFileCopiesIntoTheDataDirectoryWithTheRealChecksum)
{
    // The area holds 8 bytes, so the 9-byte file below is one byte too long.
    ptree tree = treeForm({{"GpsSGEE", 4096, 8, "OLD"}});
    TestSupport::TempDir user{"zunt_user_"};
    const Bytes content{1, 2, 3, 4, 5};
    TestSupport::writeFileBytes(user.file("sgee.bin"), content);

    const ptree before = tree;
    EXPECT_EQ(ZuntBinaryAreas::setBinaryAreaFile(link, tree, "Unknown", user.file("sgee.bin")),
              DEVICE_RESULT_ERROR);
    // A failed call leaves the tree exactly as it was.
    EXPECT_EQ(tree, before);
    TestSupport::writeFileBytes(user.file("big.bin"), Bytes(9, 0));
    EXPECT_EQ(ZuntBinaryAreas::setBinaryAreaFile(link, tree, "GpsSGEE", user.file("big.bin")),
              DEVICE_RESULT_ERROR);
    EXPECT_EQ(tree, before);

    ASSERT_EQ(ZuntBinaryAreas::setBinaryAreaFile(link, tree, "GpsSGEE", user.file("sgee.bin")),
              DEVICE_RESULT_OK);
    const ptree e = ZuntBinaryAreas::getBinaryArea(tree, "GpsSGEE");
    EXPECT_EQ(e.get<std::string>("ChecksumServer"), sha(content));
    EXPECT_NE(e.get<std::string>("ChecksumServer"), std::string(64, 'F'));
    // The caller's file is copied to <data dir>/GpsSGEE.bin, and ChecksumServer is the hash of its
    // content.
    EXPECT_EQ(e.get<std::string>("PathToFile"), dir.file("GpsSGEE.bin"));
    EXPECT_EQ(TestSupport::readFileBytes(dir.file("GpsSGEE.bin")), content);

    // The save reads the copy, and deletes only it: the caller's file stays.
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(std::filesystem::exists(user.file("sgee.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("GpsSGEE.bin")));
    ASSERT_EQ(link.batches.size(), 1u);
    EXPECT_EQ(link.batches[0][0].checksum, sha(content));
}

TEST_F(AreasFixture, SaveWritesOnlyMarkedAreasAndDeletesTheirFilesAfterTheFinalize)
{
    ptree tree = treeForm({{"Apps", 1000, 64, "A"}, {"Rules", 2000, 64, "B"}, {"Routes", 3000, 64, "C"}});
    const Bytes apps{1, 2, 3}, routes(64, 7);
    mark(tree, "Apps", apps);
    mark(tree, "Routes", routes);
    // Only marked areas count toward the total: 3 bytes for Apps plus 64 for Routes gives 67.
    // Rules is not counted.
    EXPECT_EQ(ZuntBinaryAreas::getBinarySettingsTotalSize(tree), 67u);

    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    // The writes go in list order with a 10000 timeout, followed by one batch of both areas. After
    // success, ChecksumDevice takes the hash that was sent, while the unmarked Rules keeps "B".
    // These area names record no satellite sync.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 1000", "write 3000", "batch 2"}));
    ASSERT_EQ(link.writes.size(), 2u);
    EXPECT_EQ(link.writes[0].bytes, apps);
    EXPECT_EQ(link.writes[1].bytes, routes);
    EXPECT_EQ(link.writes[0].timeout, 10000u);
    EXPECT_EQ(link.batches[0][0].address, 1000u);
    EXPECT_EQ(link.batches[0][0].checksum, sha(apps));
    EXPECT_EQ(link.batches[0][1].checksum, sha(routes));
    EXPECT_EQ(ZuntBinaryAreas::getBinaryArea(tree, "Apps").get<std::string>("ChecksumDevice"), sha(apps));
    EXPECT_EQ(ZuntBinaryAreas::getBinaryArea(tree, "Rules").get<std::string>("ChecksumDevice"), "B");
    EXPECT_FALSE(std::filesystem::exists(dir.file("Apps.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Routes.bin")));
    EXPECT_TRUE(link.syncs.empty());
}

TEST_F(AreasFixture, NothingMarkedSendsAnEmptyBatch)
{
    ptree tree = treeForm({{"Apps", 1000, 64, "A"}});
    link.batchResult = Task::TASK_RESULT_ERROR_TIMEOUT;
    EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_ERROR_TIMEOUT);
    // With nothing marked, an empty batch is still sent, and its result becomes the save's result.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"batch 0"}));
}

TEST_F(AreasFixture, WithoutTheBatchEachAreaIsFinalisedAlone)
{
    ptree tree = treeForm({{"Apps", 1000, 64, "A"}, {"Rules", 2000, 64, "B"}, {"Routes", 3000, 64, "C"}});
    mark(tree, "Routes", {9});
    mark(tree, "Apps", {8});
    link.batchResult = Task::TASK_RESULT_NOT_SUPPORTED;
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    // The areas were marked in the order Routes, Apps, but they are written and finalised in list
    // order. A NOT_SUPPORTED batch falls back to one finalize per area, in the same order.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 1000", "write 3000", "batch 2", "finalize 1000",
                                                    "finalize 3000"}));
    EXPECT_EQ(link.finalizes[0].checksum, sha({8}));
    EXPECT_EQ(link.finalizes[1].checksum, sha({9}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Apps.bin")));

    // A refused single finalize keeps the files for a later save.
    mark(tree, "Apps", {8});
    link.calls.clear();
    link.finalizeResult = Task::TASK_RESULT_ERROR;
    // A failed single finalize makes the save fail, and Apps.bin stays for a later save.
    EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(std::filesystem::exists(dir.file("Apps.bin")));
}

TEST_F(AreasFixture, ARefusedFinalizeKeepsFilesAndRecordsNoSatelliteSync)
{
    ptree tree = treeForm({{"GpsSGEE", 1000, 64, "A"}, {"GlonassSGEE", 2000, 64, "B"}});
    mark(tree, "GpsSGEE", {1});
    mark(tree, "GlonassSGEE", {2});
    link.refusedInBatch = {2000};
    // A refusal of the area at 2000 fails the whole save. Both image files stay, not only the
    // refused one.
    EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(link.syncs.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.file("GpsSGEE.bin")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("GlonassSGEE.bin")));

    link.refusedInBatch.clear();
    link.failingWrites = {2000};
    link.calls.clear();
    EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_ERROR);
    // A failed write at 2000 ends the save before any batch is sent.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 1000", "write 2000"}));
    EXPECT_TRUE(link.syncs.empty());

    link.failingWrites.clear();
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    // Only a successful save records syncs: 4 for GpsSGEE, then 8 for GlonassSGEE.
    EXPECT_EQ(link.syncs, (std::vector<int>{4, 8}));
}

TEST_F(AreasFixture, MoreThan28AreasGoInFurtherBatches)
{
    std::vector<Area> areas;
    for (std::uint32_t i = 0; i < 30; ++i)
        areas.push_back({"Area" + std::to_string(i), 1000 + i * 100, 16, ""});
    ptree tree = treeForm(areas);
    for (std::uint32_t i = 0; i < 30; ++i)
        mark(tree, "Area" + std::to_string(i), Bytes{static_cast<std::uint8_t>(i)});
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    ASSERT_EQ(link.batches.size(), 2u);
    // Thirty marked areas split into batches of 28 and 2, keeping list order. The last item is
    // Area29 at 1000 + 29 * 100 = 3900.
    EXPECT_EQ(link.batches[0].size(), 28u);
    ASSERT_EQ(link.batches[1].size(), 2u);
    EXPECT_EQ(link.batches[1][1].address, 1000u + 29 * 100);
    EXPECT_EQ(link.batches[1][1].checksum, sha({29}));
}

TEST_F(AreasFixture, BadEntriesEndTheSaveBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::string address;
        Bytes second;
    };
    const std::vector<Case> cases = {
        {"one byte too many", "2000", Bytes(65, 1)},
        {"address with trailing text", "2000abc", Bytes{1}},
        {"empty address", "", Bytes{1}},
    };
    for (const Case& c : cases) {
        // A new link per case keeps `calls` empty, so any call it records comes from this case.
        FakeZuntLink fresh;
        fresh.dataDir = link.dataDir;
        ptree tree = treeForm({{"Apps", 1000, 64, "A"}, {"Rules", 2000, 64, "B"}});
        mark(tree, "Apps", {1});
        mark(tree, "Rules", c.second);
        bool found = false;
        ZuntBinaryAreas::findBinaryArea(found, tree, "Rules").put("Address", c.address);
        TestSupport::LogCapture log;
        // Every entry is checked before the first write. The valid Apps area is not written
        // either, and both image files stay.
        EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(fresh, tree), DEVICE_RESULT_ERROR) << c.what;
        EXPECT_TRUE(fresh.calls.empty()) << c.what;
        EXPECT_TRUE(std::filesystem::exists(dir.file("Apps.bin"))) << c.what;
        EXPECT_TRUE(std::filesystem::exists(dir.file("Rules.bin"))) << c.what;
        if (c.second.size() == 65) {
            EXPECT_TRUE(log.contains("saveBinarySettings: too much data: 65 to 64 storage"));
        }
    }
    // A hexadecimal address is taken as written.
    ptree tree = treeForm({{"Apps", 0, 64, "A"}});
    mark(tree, "Apps", {1});
    bool found = false;
    ZuntBinaryAreas::findBinaryArea(found, tree, "Apps").put("Address", "0x3E8");
    ASSERT_EQ(ZuntBinaryAreas::saveBinarySettings(link, tree), DEVICE_RESULT_OK);
    // "0x3E8" is 1000, so the write goes to address 1000.
    EXPECT_EQ(link.writes.at(0).address, 1000u);
}

TEST_F(AreasFixture, HostilePathToFileIsNeitherReadNorDeleted)
{
    TestSupport::TempDir outside{"zunt_outside_"};
    const std::string victim = outside.file("victim.bin");
    TestSupport::writeFileBytes(victim, {0xEE});
    std::filesystem::create_symlink(victim, dir.file("Rules.bin"));
    TestSupport::writeFileBytes(dir.file("Apps.bin"), {1});
    std::filesystem::create_directories(dir.path() / "sub");
    TestSupport::writeFileBytes(dir.file("sub/Apps.bin"), {1});

    struct Case {
        std::string name;
        std::string path;
    };
    // Each path is outside the data directory or is not the named area's own image. Cases include
    // a subdirectory copy with the right file name, another area's image, and a link that points
    // out of the directory.
    const std::vector<Case> cases = {
        {"Apps", victim},
        {"Apps", (dir.path() / ".." / outside.path().filename() / "victim.bin").string()},
        {"Apps", "../victim.bin"},
        {"Apps", dir.file("sub/Apps.bin")},
        {"Routes", dir.file("Apps.bin")}, // another area's image
        {"Rules", dir.file("Rules.bin")}, // a link that leaves the data directory
        {"Rules", victim},                // the file that link points to
        {"../" + outside.path().filename().string() + "/victim", victim},
        {"Apps", "/etc/passwd"},
    };
    for (const Case& c : cases) {
        FakeZuntLink fresh;
        fresh.dataDir = link.dataDir;
        ptree tree = treeForm({{c.name, 1000, 64, "A"}});
        bool found = false;
        ptree& e = ZuntBinaryAreas::findBinaryArea(found, tree, c.name);
        e.put("PathToFile", c.path);
        e.put("ChecksumServer", std::string(64, 'F'));
        // Each case fails with no write, and no file is deleted or changed.
        EXPECT_EQ(ZuntBinaryAreas::saveBinarySettings(fresh, tree), DEVICE_RESULT_ERROR)
            << c.name << " " << c.path;
        EXPECT_TRUE(fresh.writes.empty()) << c.path;
        EXPECT_TRUE(std::filesystem::exists(victim));
        EXPECT_TRUE(std::filesystem::exists(dir.file("Apps.bin")));
        EXPECT_TRUE(std::filesystem::exists(dir.file("sub/Apps.bin")));
    }
    EXPECT_EQ(TestSupport::readFileBytes(victim), Bytes{0xEE});
}

TEST_F(AreasFixture, PrintAndLoadToFile)
{
    ptree tree = treeForm({{"Apps", 1000, 4, "ABC"}});
    std::ostringstream out;
    ZuntBinaryAreas::printBinaryAreas(tree, out);
    // Columns are 24 characters for Name, 11 for Address and 11 for Size, with the checksum padded
    // to 64 ("ABC" plus 61 spaces). Each row begins with a newline.
    EXPECT_EQ(out.str(), "\n" + std::string("Name:") + std::string(19, ' ') +
                             "Address:   Size:      Checksum:\n" + "Apps" + std::string(20, ' ') +
                             "1000       4          ABC" + std::string(61, ' ') + "\n");
    // The stream's left alignment is restored after printing.
    EXPECT_FALSE(out.flags() & std::ios::left);

    // A raw list has no "ChecksumDevice": the row stops there, what was printed stays.
    TestSupport::LogCapture log;
    std::ostringstream raw;
    ZuntBinaryAreas::printBinaryAreas(rawAreas({{"Apps", 1, 2, "x"}}), raw);
    // The row stops at the missing ChecksumDevice: the name is printed, the raw "x" is not, and
    // the exception is logged.
    EXPECT_NE(raw.str().find("Checksum:\nApps"), std::string::npos);
    EXPECT_EQ(raw.str().find('x'), std::string::npos);
    EXPECT_TRUE(log.contains("printBinaryAreas: failed with exception:"));

    const std::string file = dir.file("out.bin");
    EXPECT_EQ(ZuntBinaryAreas::loadBinaryAreaToFile(link, tree, "Nope", file), DEVICE_RESULT_ERROR);
    ASSERT_EQ(ZuntBinaryAreas::loadBinaryAreaToFile(link, tree, "Apps", file), DEVICE_RESULT_OK);
    // The read covers the area's 4 bytes at its address, which the fake fills with 0xA5.
    EXPECT_EQ(TestSupport::readFileBytes(file), Bytes(4, 0xA5));
    EXPECT_EQ(link.calls.back(), "read 1000");
}
