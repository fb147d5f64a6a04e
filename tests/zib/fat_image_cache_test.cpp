// The image commands over volumes whose sector cache is emptied while they work, and over files
// marked read-only, checked with mkfs.fat, mcopy and mattrib, which write and read the images
// independently of the FAT module.
#include "zib/FatImageCommands.h"

#include "zib/Options.h"

#include "tests/zib/ZibTestUtil.h"

#include "tests/Filesystem/Fat/FatTestUtil.h"
#include "tests/TestSupport.h"

#include "Filesystem/Fat/Fat.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

int runMtools(const std::string& tool, const std::string& args, std::string* out = nullptr)
{
    int status = -1;
    const std::string text = FatTest::mtools(tool, args, &status);
    if (out)
        *out = text;
    return status;
}

// The files of `theirs` that `mine` lacks or holds with other bytes, and the files only `mine`
// has, as text for a failure message: their number and the first few names.
std::string differences(const std::map<std::string, Bytes>& mine, const std::map<std::string, Bytes>& theirs)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : theirs) {
        const auto it = mine.find(name);
        if (it == mine.end() || it->second != bytes)
            names.push_back(name);
    }
    for (const auto& [name, bytes] : mine)
        if (!theirs.count(name))
            names.push_back(name + " (extra)");
    std::string text =
        std::to_string(names.size()) + " of " + std::to_string(theirs.size()) + " files differ";
    for (std::size_t i = 0; i < names.size() && i < 5; ++i)
        text += (i == 0 ? ": " : ", ") + names[i];
    return text;
}

constexpr unsigned kDirectoryFiles = 200; // 202 entries: 13 directory sectors

// A volume whose cache holds `cacheSectors` FAT and directory sectors. The walk reads BIG.BIN
// (its chain spans bigBytes / 512 FAT entries, one FAT sector per 341, 256 or 128 of them), then
// DIR, whose name index is built on the first look-up past its 64th entry in a pass over its 13
// sectors. A cache of 8 sectors is emptied inside that pass; one of 40, which BIG.BIN's 48 FAT
// sectors overflow, is emptied before it and holds the rest of the walk; the default one is
// never emptied.
struct DropCase {
    const char* name;
    const char* mkfsArgs;
    unsigned kib;
    std::size_t bigBytes;
    std::size_t cacheSectors;
};

class FatImageCacheDrops : public FrontEndTest, public ::testing::WithParamInterface<DropCase>
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        if (!FatTest::haveTools())
            GTEST_SKIP() << "dosfstools or mtools not found";
    }
};

} // namespace

// Every file of the volume is unpacked as mcopy extracts it, wherever the cache is emptied.
TEST_P(FatImageCacheDrops, UnpackEqualsMcopy)
{
    const DropCase& c = GetParam();
    ASSERT_EQ(
        FatTest::makeLargeDirectoryImage("disk.img", "src", c.mkfsArgs, c.kib, c.bigBytes, kDirectoryFiles),
        "");
    fs::create_directory("mine");
    quiet = 1;
    {
        Vermila::FatFS volume("disk.img");
        volume.setCacheSectors(c.cacheSectors);
        EXPECT_TRUE(img_unpack_dir(volume, "0:", "mine"));
    }
    fs::create_directory("theirs");
    std::string out;
    ASSERT_EQ(runMtools("mcopy", "-s -n -i disk.img ::* theirs/", &out), 0) << out;
    const auto theirs = treeOf("theirs");
    ASSERT_EQ(theirs.size(), kDirectoryFiles + 1);
    EXPECT_EQ(theirs.at("DIR/F0003.TXT"), FatTest::largeDirectoryFile(3));
    const auto mine = treeOf("mine");
    EXPECT_TRUE(mine == theirs) << differences(mine, theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatImageCacheDrops,
    ::testing::Values(DropCase{"Fat12DropInsideIndexBuild", "-F 12", 2048, 1 << 20, 8},
                      DropCase{"Fat12NoDrop", "-F 12", 2048, 1 << 20, Fat::kDefaultCacheSectors},
                      DropCase{"Fat16DropInsideIndexBuild", "-F 16", 8192, 6 << 20, 8},
                      DropCase{"Fat16DropBeforeIndexBuild", "-F 16", 8192, 6 << 20, 40},
                      DropCase{"Fat32DropInsideIndexBuild", "-F 32", 34816, 3 << 20, 8},
                      DropCase{"Fat32DropBeforeIndexBuild", "-F 32", 34816, 3 << 20, 40},
                      DropCase{"Fat32NoDrop", "-F 32", 34816, 3 << 20, Fat::kDefaultCacheSectors}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

namespace
{

struct ReadOnlyCase {
    const char* name;
    const char* mkfsArgs;
    unsigned kib;
};

class FatImageReadOnlyFiles : public FrontEndTest, public ::testing::WithParamInterface<ReadOnlyCase>
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        if (!FatTest::haveTools() || !TestSupport::haveTool("mattrib"))
            GTEST_SKIP() << "dosfstools or mtools (mattrib) not found";
    }
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        static const std::regex kLogLine(R"(\[\d{4}-[^\]\n]*\] [^\n]*\n)");
        out = std::regex_replace(testing::internal::GetCapturedStdout(), kLogLine, "");
        return r;
    }
};

} // namespace

// Files that mattrib marked read-only are files like any other to the commands that only read
// the image: img_unpack and img_extract copy them exactly. The commands that write refuse to
// replace them, and the image keeps them as they were.
TEST_P(FatImageReadOnlyFiles, AreUnpackedAndExtractedButNotReplaced)
{
    const ReadOnlyCase& c = GetParam();
    std::string out;
    ASSERT_EQ(
        runMtools("mkfs.fat", std::string(c.mkfsArgs) + " -s 1 -C disk.img " + std::to_string(c.kib), &out),
        0)
        << out;
    fs::create_directories("src/SUB");
    const Bytes ro = pattern(5000, 1), sub = pattern(700, 2), plain = pattern(3000, 3);
    writeFile("src/RO.TXT", ro);
    writeFile("src/SUB/RO2.BIN", sub);
    writeFile("src/PLAIN.DAT", plain);
    ASSERT_EQ(runMtools("mcopy", "-s -i disk.img src/RO.TXT src/SUB src/PLAIN.DAT ::", &out), 0) << out;
    ASSERT_EQ(runMtools("mattrib", "-i disk.img +r ::/RO.TXT ::/SUB/RO2.BIN", &out), 0) << out;
    fs::copy_file("disk.img", "before.img");

    ASSERT_EQ(run([] { return img_unpack("disk.img", "mine"); }, out), 0) << out;
    EXPECT_FALSE(contains(out, "failed")) << out;
    fs::create_directory("theirs");
    ASSERT_EQ(runMtools("mcopy", "-s -n -i disk.img ::* theirs/", &out), 0) << out;
    const std::map<std::string, Bytes> expected = {
        {"RO.TXT", ro}, {"SUB/RO2.BIN", sub}, {"PLAIN.DAT", plain}};
    EXPECT_EQ(treeOf("theirs"), expected);
    EXPECT_EQ(treeOf("mine"), expected);

    for (const auto& [inside, bytes] : expected) {
        SCOPED_TRACE(inside);
        const std::string name = inside;
        EXPECT_EQ(run([&] { return img_extract("disk.img", name, "extracted"); }, out), 0) << out;
        EXPECT_EQ(readFile("extracted"), bytes);
    }

    writeFile("host.txt", pattern(100, 9));
    EXPECT_EQ(run([] { return img_copy("disk.img", "host.txt", "RO.TXT"); }, out), -1);
    EXPECT_TRUE(contains(out, "Error: failed to create file host.txt inside image")) << out;
    fs::create_directories("pack/SUB");
    writeFile("pack/SUB/RO2.BIN", pattern(100, 9));
    EXPECT_EQ(run([] { return img_pack("disk.img", "pack"); }, out), -1);
    EXPECT_TRUE(contains(out, "0:/SUB/RO2.BIN - failed to create")) << out;
    int status = -1;
    TestSupport::runCommand("cmp disk.img before.img 2>&1", &status);
    EXPECT_EQ(status, 0) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(Types, FatImageReadOnlyFiles,
                         ::testing::Values(ReadOnlyCase{"Fat12", "-F 12", 2048},
                                           ReadOnlyCase{"Fat16", "-F 16", 2080},
                                           ReadOnlyCase{"Fat32", "-F 32", 34816}),
                         [](const auto& info) { return std::string(info.param.name); });
