// The FAT image commands, checked with dosfstools (fsck.fat -n, mkfs.fat) and mtools (mdir,
// mcopy), which read and write the images independently of the FAT module.
#include "zib/FatImageCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "tests/Filesystem/Fat/FatTestUtil.h"
#include "tests/TestSupport.h"

#include <algorithm>
#include <regex>
#include <set>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

bool haveTools()
{
    return TestSupport::haveTool("fsck.fat") && TestSupport::haveTool("mkfs.fat") &&
           TestSupport::haveTool("mcopy") && TestSupport::haveTool("mdir");
}

int mtoolsShell(const std::string& command, std::string* out = nullptr)
{
    int status = -1;
    const std::string text = TestSupport::runCommand("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1", &status);
    if (out)
        *out = text;
    return status;
}

class FatImageTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        if (!haveTools())
            GTEST_SKIP() << "dosfstools or mtools not found";
    }
    // Runs a command; `out` is its console output without the debug log's lines (which go to
    // standard output too while no log file is open).
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        static const std::regex kLogLine(R"(\[\d{4}-[^\]\n]*\] [^\n]*\n)");
        out = std::regex_replace(testing::internal::GetCapturedStdout(), kLogLine, "");
        return r;
    }
    // An image made and filled by the independent tools.
    void makeToolImage(const std::string& image, const std::map<std::string, Bytes>& files)
    {
        ASSERT_EQ(mtoolsShell("mkfs.fat -C " + image + " 2048"), 0);
        fs::create_directories("src");
        for (const auto& [path, bytes] : files) {
            const fs::path host = fs::path("src") / path;
            fs::create_directories(host.parent_path());
            writeFile(host, bytes);
        }
        for (const auto& e : fs::directory_iterator("src"))
            ASSERT_EQ(mtoolsShell("mcopy -s -i " + image + " " + e.path().string() + " ::"), 0);
    }
};

TEST_F(FatImageTest, CreatedImagePassesFsckAndIsAllFFBeforeTheVolume)
{
    std::string out;
    ASSERT_EQ(run([] { return img_create("disk.img", "2097152"); }, out), 0) << out;
    EXPECT_EQ(out, "Creating image disk.img (2MB)...Done.\n");
    EXPECT_EQ(fs::file_size("disk.img"), 2097152u);
    std::string fsck;
    EXPECT_EQ(mtoolsShell("fsck.fat -n disk.img", &fsck), 0) << fsck;
    EXPECT_EQ(mtoolsShell("mdir -i disk.img ::", &fsck), 0) << fsck;
    const Bytes b = readFile("disk.img");
    EXPECT_EQ(b.back(), 0xFF);

    // Sizes that are not whole sectors give exactly that many bytes.
    ASSERT_EQ(run([] { return img_create("odd.img", "1000000"); }, out), 0) << out;
    EXPECT_EQ(fs::file_size("odd.img"), 1000000u);
    EXPECT_EQ(mtoolsShell("fsck.fat -n odd.img", &fsck), 0) << fsck;
}

TEST_F(FatImageTest, CreateRefusals)
{
    struct Case {
        std::string image, size;
        std::string message;
    };
    for (const Case& c :
         {Case{"a.img", "abc", "error: image size is invalid\n"},
          Case{"a.img", "", "error: image size is invalid\n"},
          Case{"a.img", "12x", "error: image size is invalid\n"},
          Case{"a.img", "-5", "error: image size is invalid\n"},
          Case{"nodir/a.img", "65536", "Cannot create file nodir/a.img\n"},
          Case{"zero.img", "0", "Creating image zero.img (N/A)...Error: failed to format image\n"}}) {
        std::string out;
        EXPECT_EQ(run([&] { return img_create(c.image, c.size); }, out), -1) << c.size;
        EXPECT_EQ(out, c.message);
    }
    EXPECT_FALSE(fs::exists("a.img"));
    EXPECT_EQ(fs::file_size("zero.img"), 0u);
}

TEST_F(FatImageTest, PackedTreeReadsBackWithMtools)
{
    ASSERT_EQ(mtoolsShell("mkfs.fat -C disk.img 2048"), 0);
    fs::create_directories("tree/SUB/DEEP");
    fs::create_directories("tree/EMPTY");
    writeFile("tree/A.TXT", pattern(5000, 1));
    writeFile("tree/SUB/B.BIN", pattern(512, 2));
    writeFile("tree/SUB/DEEP/C.DAT", {});
    writeFile("tree/SUB/DEEP/D.DAT", pattern(70000, 3));
    std::string out;
    ASSERT_EQ(run([] { return img_pack("disk.img", "tree"); }, out), 0) << out;
    EXPECT_EQ(out.rfind("Packing image disk.img from tree...\n\n", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "0:/SUB/DEEP/D.DAT\n")) << out;
    std::string fsck;
    EXPECT_EQ(mtoolsShell("fsck.fat -n disk.img", &fsck), 0) << fsck;
    EXPECT_EQ(mtoolsShell("mdir -/ -i disk.img ::", &fsck), 0) << fsck;
    EXPECT_TRUE(contains(fsck, "EMPTY")) << fsck;
    fs::create_directory("out");
    ASSERT_EQ(mtoolsShell("mcopy -s -n -i disk.img ::A.TXT ::SUB out/", &fsck), 0) << fsck;
    auto want = treeOf("tree");
    auto got = treeOf("out");
    EXPECT_EQ(got, want);
}

TEST_F(FatImageTest, PackRefusals)
{
    ASSERT_EQ(mtoolsShell("mkfs.fat -C disk.img 2048"), 0);
    fs::create_directories("bad");
    writeFile("bad/OK.TXT", {1});
    writeFile("bad/far too long name.text", {2});
    std::string out;
    EXPECT_EQ(run([] { return img_pack("disk.img", "missing"); }, out), -1);
    EXPECT_EQ(out, "Error: source directory missing does not exist\n");
    EXPECT_EQ(run([] { return img_pack("none.img", "bad"); }, out), -1);
    EXPECT_EQ(out, "Error: failed to open image file none.img\n");
}

TEST_F(FatImageTest, UnpackEqualsMcopy)
{
    makeToolImage("disk.img", {{"A.TXT", pattern(5000, 1)},
                               {"EMPTY.BIN", {}},
                               {"SUB/B.BIN", pattern(4096, 2)},
                               {"SUB/DEEP/C.DAT", pattern(9000, 3)}});
    std::string out;
    ASSERT_EQ(run([] { return img_unpack("disk.img", "mine"); }, out), 0) << out;
    EXPECT_TRUE(contains(out, "0:/\n")) << out;
    EXPECT_TRUE(contains(out, "0:/EMPTY.BIN [N/A] \n")) << out;
    EXPECT_TRUE(contains(out, "0:/A.TXT [4KB] \n")) << out;
    EXPECT_TRUE(contains(out, "\nDone\n")) << out;
    fs::create_directory("theirs");
    std::string tool;
    ASSERT_EQ(mtoolsShell("mcopy -s -n -i disk.img ::* theirs/", &tool), 0) << tool;
    EXPECT_EQ(treeOf("mine"), treeOf("theirs"));
    EXPECT_EQ(treeOf("mine").size(), 4u);

    // A second run meets the existing subdirectory and stops.
    EXPECT_EQ(run([] { return img_unpack("disk.img", "mine"); }, out), -1) << out;
}

TEST_F(FatImageTest, UnpackOfAnEmptyVolumeOrNoVolume)
{
    ASSERT_EQ(mtoolsShell("mkfs.fat -C disk.img 2048"), 0);
    writeFile("blank.img", Bytes(65536, 0));
    for (const char* image : {"disk.img", "blank.img"}) {
        std::string out;
        ASSERT_EQ(run([&] { return img_unpack(image, "out"); }, out), 0) << out;
        EXPECT_EQ(out, std::string("Unpacking image ") + image + "...\n\n0:/\n\nDone\n");
    }
    std::string out;
    EXPECT_EQ(run([] { return img_unpack("missing.img", "out"); }, out), -1);
    EXPECT_EQ(out, "Error: failed to open image file missing.img\n");
}

// Directory entries that are not valid short names never become host paths.
TEST_F(FatImageTest, CraftedNamesStayInsideTheDestination)
{
    makeToolImage("disk.img", {{"GOOD.TXT", pattern(100, 1)}, {"AAAAAAAA.TXT", pattern(100, 2)}});
    Bytes image = readFile("disk.img");
    const std::string entry = "AAAAAAAATXT";
    auto at = std::search(image.begin(), image.end(), entry.begin(), entry.end());
    ASSERT_NE(at, image.end());
    const std::string crafted = "X/Y     TXT";
    std::copy(crafted.begin(), crafted.end(), at);
    // A name holding a terminal escape sequence is shown escaped.
    const std::string goodEntry = "GOOD    TXT";
    auto good = std::search(image.begin(), image.end(), goodEntry.begin(), goodEntry.end());
    ASSERT_NE(good, image.end());
    const Bytes escape = {'G', 0x1B, '[', '2', 'J', ' ', ' ', ' ', 'T', 'X', 'T'};
    Bytes second(good, good + 32);
    std::copy(escape.begin(), escape.end(), second.begin());
    const std::size_t free =
        static_cast<std::size_t>(good - image.begin()) + 64; // after GOOD.TXT's and AAAA's
    ASSERT_EQ(image[free], 0);
    std::copy(second.begin(), second.end(), image.begin() + static_cast<std::ptrdiff_t>(free));
    writeFile("disk.img", image);

    std::string out;
    EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), -1) << out;
    EXPECT_TRUE(contains(out, "0:/X/Y.TXT - invalid name, skipped\n")) << out;
    EXPECT_TRUE(contains(out, "0:/G\\x1B[2J.TXT - invalid name, skipped\n")) << out;
    EXPECT_EQ(out.find('\x1B'), std::string::npos) << out;
    EXPECT_EQ(readFile("dest/GOOD.TXT"), pattern(100, 1));
    EXPECT_EQ(treeOf("dest").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists("dest/X"));
    EXPECT_EQ(treeOf(".").size(), 4u); // disk.img, the two source files, dest/GOOD.TXT
}

// A directory entry that names the root (cluster 0) or one of its own ancestors is a loop of a
// damaged image: it is reported and skipped, and everything else is unpacked once.
TEST_F(FatImageTest, DirectoryLoopsAreSkipped)
{
    struct Case {
        const char* entry;  // the directory entry made to loop, as its 11-byte short name
        const char* target; // the directory it is made to name; null for the root (cluster 0)
        const char* message;
    };
    const Case cases[] = {
        {"LOOP       ", nullptr, "0:/LOOP - directory loop, skipped"},
        {"BACK       ", "SUB        ", "0:/SUB/BACK - directory loop, skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        fs::remove_all("src");
        fs::remove_all("dest");
        fs::remove("disk.img");
        makeToolImage("disk.img", {{"GOOD.TXT", pattern(100, 1)},
                                   {"LOOP/L.TXT", pattern(50, 2)},
                                   {"SUB/F.TXT", pattern(700, 3)},
                                   {"SUB/BACK/B.TXT", pattern(60, 4)}});
        Bytes image = readFile("disk.img");
        // The directory entry of a short name: 11 name bytes, then the directory attribute.
        auto entryOf = [&image](const std::string& name) {
            for (auto at = image.begin();; ++at) {
                at = std::search(at, image.end(), name.begin(), name.end());
                if (at == image.end() || (at[11] & 0x10) != 0)
                    return at;
            }
        };
        const auto loop = entryOf(c.entry);
        ASSERT_NE(loop, image.end());
        std::uint8_t cluster[4] = {}; // the first cluster's high word (offset 20), low word (26)
        if (c.target) {
            const auto target = entryOf(c.target);
            ASSERT_NE(target, image.end());
            std::copy_n(target + 20, 2, cluster);
            std::copy_n(target + 26, 2, cluster + 2);
        }
        std::copy_n(cluster, 2, loop + 20);
        std::copy_n(cluster + 2, 2, loop + 26);
        writeFile("disk.img", image);

        std::string out;
        EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), -1) << out;
        EXPECT_TRUE(contains(out, std::string(c.message) + "\n")) << out;
        EXPECT_EQ(readFile("dest/GOOD.TXT"), pattern(100, 1));
        EXPECT_EQ(readFile("dest/SUB/F.TXT"), pattern(700, 3));
        const auto files = treeOf("dest");
        EXPECT_EQ(files.size(), 3u) << out; // GOOD.TXT, SUB/F.TXT and the file of the sound one
        EXPECT_TRUE(files.count("LOOP/L.TXT") + files.count("SUB/BACK/B.TXT") == 1) << out;
    }
}

namespace
{

// The geometry of a FAT16 image as its boot sector gives it.
struct Fat16 {
    Bytes image;
    std::size_t reserved, fats, fatSectors, rootEntries, sectorsPerCluster;

    explicit Fat16(Bytes bytes) : image(std::move(bytes))
    {
        reserved = image[14] | (image[15] << 8);
        fats = image[16];
        rootEntries = image[17] | (image[18] << 8);
        fatSectors = image[22] | (image[23] << 8);
        sectorsPerCluster = image[13];
    }
    std::size_t rootOffset() const { return (reserved + fats * fatSectors) * 512; }
    std::size_t clusterOffset(std::size_t cluster) const
    {
        return rootOffset() + rootEntries * 32 + (cluster - 2) * sectorsPerCluster * 512;
    }
    void setFat(std::size_t cluster, std::uint16_t value)
    {
        for (std::size_t copy = 0; copy < fats; ++copy) {
            const std::size_t at = (reserved + copy * fatSectors) * 512 + cluster * 2;
            image[at] = static_cast<std::uint8_t>(value);
            image[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    // A directory entry: an 11-byte name, an attribute, a first cluster and a size.
    static void entry(std::uint8_t* e, const std::string& name, std::uint8_t attr, std::uint16_t cluster,
                      std::uint32_t size = 0)
    {
        std::fill(e, e + 32, 0);
        std::copy(name.begin(), name.end(), e);
        e[11] = attr;
        e[26] = static_cast<std::uint8_t>(cluster);
        e[27] = static_cast<std::uint8_t>(cluster >> 8);
        for (int i = 0; i < 4; ++i)
            e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
};

} // namespace

// Images damaged so that an unbounded walk would write gigabytes or take minutes fail at once
// with an error: nothing half-written is left on the host, and the source image is untouched. A
// boot sector damaged so that its fields no longer describe a FAT volume holds none.
TEST_F(FatImageTest, DamagedImagesFailWithClearErrors)
{
    struct Case {
        const char* name;
        std::function<void(Fat16&)> damage;
        std::vector<std::string> messages;
        std::function<int()> command;
        int result = -1;
    };
    const std::vector<Case> cases = {
        {"looping chain of a file claiming 4 GiB",
         [](Fat16& f) {
             // LOOP.BIN is the first file of the root: its third cluster leads back to the first.
             std::uint8_t* e = &f.image[f.rootOffset()];
             ASSERT_EQ(std::string(e, e + 11), "LOOP    BIN");
             const std::uint16_t first = static_cast<std::uint16_t>(e[26] | (e[27] << 8));
             f.setFat(first + 2u, first);
             std::fill(e + 28, e + 32, 0xFF);
         },
         {"0:/LOOP.BIN [", "- Error: damaged cluster chain, file not unpacked\n", "\nDone\n"},
         [] { return img_unpack("disk.img", "dest"); }},
        {"looping chain, extracted",
         [](Fat16& f) {
             std::uint8_t* e = &f.image[f.rootOffset()];
             const std::uint16_t first = static_cast<std::uint16_t>(e[26] | (e[27] << 8));
             f.setFat(first + 2u, first);
             std::fill(e + 28, e + 32, 0xFF);
         },
         {"Saving file IMG:0:/LOOP.BIN (4294967295 bytes) as dest/loop.bin...Error: failed (damaged cluster "
          "chain)\n"},
         [] { return img_extract("disk.img", "0:/LOOP.BIN", "dest/loop.bin"); }},
        {"zero sectors per cluster",
         [](Fat16& f) { f.image[13] = 0; },
         {"Unpacking image disk.img...\n\n0:/\n\nDone\n"},
         [] { return img_unpack("disk.img", "dest"); },
         0},
        {"huge sector count",
         [](Fat16& f) {
             f.image[19] = f.image[20] = 0;
             std::fill(&f.image[32], &f.image[36], 0xFF);
         },
         {"Unpacking image disk.img...\n\n0:/\n\nDone\n"},
         [] { return img_unpack("disk.img", "dest"); },
         0},
        {"2,000 nested directories",
         [](Fat16& f) {
             // Directory level k lives in cluster 100 + k and holds ".", ".." and D, level k + 1.
             const std::uint16_t base = 100;
             // The root holds LOOP.BIN and GOOD.TXT; D takes the next free entry.
             ASSERT_EQ(f.image[f.rootOffset() + 2 * 32], 0);
             Fat16::entry(&f.image[f.rootOffset() + 2 * 32], "D          ", 0x10, base);
             for (std::uint16_t k = 0; k < 2000; ++k) {
                 std::uint8_t* d = &f.image[f.clusterOffset(base + k)];
                 std::fill(d, d + f.sectorsPerCluster * 512, 0);
                 Fat16::entry(d, ".          ", 0x10, static_cast<std::uint16_t>(base + k));
                 Fat16::entry(d + 32, "..         ", 0x10,
                              k == 0 ? 0 : static_cast<std::uint16_t>(base + k - 1));
                 if (k + 1 < 2000)
                     Fat16::entry(d + 64, "D          ", 0x10, static_cast<std::uint16_t>(base + k + 1));
                 f.setFat(base + k, 0xFFFF);
             }
         },
         {" - Error: directories nested more than 128 deep\n"},
         [] { return img_unpack("disk.img", "dest"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("src");
        fs::remove_all("dest");
        fs::remove("disk.img");
        ASSERT_EQ(mtoolsShell("mkfs.fat -F 16 -s 1 -C disk.img 16384"), 0);
        fs::create_directories("src");
        writeFile("src/LOOP.BIN", pattern(3 * 512, 1));
        writeFile("src/GOOD.TXT", pattern(100, 2));
        ASSERT_EQ(mtoolsShell("mcopy -i disk.img src/LOOP.BIN src/GOOD.TXT ::"), 0);
        Fat16 image(readFile("disk.img"));
        c.damage(image);
        writeFile("disk.img", image.image);
        std::string fsckBefore, fsckAfter;
        const int statusBefore = mtoolsShell("fsck.fat -n disk.img", &fsckBefore);

        fs::create_directories("dest");
        std::string out;
        EXPECT_EQ(run(c.command, out), c.result) << out;
        for (const std::string& m : c.messages)
            EXPECT_TRUE(contains(out, m)) << m << "\n" << out;
        EXPECT_EQ(readFile("disk.img"), image.image);
        EXPECT_EQ(mtoolsShell("fsck.fat -n disk.img", &fsckAfter), statusBefore);
        EXPECT_EQ(fsckAfter, fsckBefore);
        // No file of the damaged chain and no temporary file: only whole files are left.
        const std::map<std::string, Bytes> whole = {{"GOOD.TXT", pattern(100, 2)},
                                                    {"LOOP.BIN", pattern(3 * 512, 1)}};
        for (const auto& [path, bytes] : treeOf("dest"))
            EXPECT_TRUE(whole.count(path) && whole.at(path) == bytes) << path;
    }
}

TEST_F(FatImageTest, CopyInAndExtractOut)
{
    std::string out;
    ASSERT_EQ(run([] { return img_create("disk.img", "1048576"); }, out), 0) << out;
    writeFile("DATA.BIN", pattern(10000, 4));
    writeFile("EMPTY.BIN", {});
    ASSERT_EQ(run([] { return img_copy("disk.img", "DATA.BIN", "0:/DATA.BIN"); }, out), 0) << out;
    EXPECT_EQ(out, "Opening image disk.img...Done.\nReading file DATA.BIN...Done.\n"
                   "Saving file DATA.BIN (10000 bytes) as IMG:0:/DATA.BIN...Done.\n");
    ASSERT_EQ(run([] { return img_copy("disk.img", "EMPTY.BIN", ""); }, out), 0) << out;

    std::string fsck;
    EXPECT_EQ(mtoolsShell("fsck.fat -n disk.img", &fsck), 0) << fsck;
    ASSERT_EQ(mtoolsShell("mcopy -n -i disk.img ::DATA.BIN tool.bin", &fsck), 0) << fsck;
    EXPECT_EQ(readFile("tool.bin"), pattern(10000, 4));

    ASSERT_EQ(run([] { return img_extract("disk.img", "0:/DATA.BIN", "back.bin"); }, out), 0) << out;
    EXPECT_EQ(
        out,
        "Opening image disk.img...Done.\nSaving file IMG:0:/DATA.BIN (10000 bytes) as back.bin...Done.\n");
    EXPECT_EQ(readFile("back.bin"), pattern(10000, 4));
    ASSERT_EQ(run([] { return img_extract("disk.img", "0:/EMPTY.BIN", "e.bin"); }, out), 0) << out;
    EXPECT_TRUE(fs::exists("e.bin"));
    EXPECT_EQ(fs::file_size("e.bin"), 0u);
}

TEST_F(FatImageTest, CopyAndExtractFailures)
{
    ASSERT_EQ(mtoolsShell("mkfs.fat -C disk.img 1024"), 0);
    writeFile("bad*name.bin", {1});
    writeFile("old.bin", {9, 9});
    const Bytes before = readFile("disk.img");
    struct Case {
        std::function<int()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { return img_copy("missing.img", "x", ""); }, "Error: failed to open missing.img\n"},
        {[] { return img_copy("disk.img", "nofile.bin", ""); }, "\nError: cannot open\n"},
        {[] { return img_copy("disk.img", "bad*name.bin", ""); },
         "Error: failed to create file bad*name.bin inside image\n"},
        {[] { return img_copy("disk.img", "old.bin", "0:/NODIR/OLD.BIN"); },
         "Error: failed to create file old.bin inside image\n"},
        {[] { return img_extract("disk.img", "0:/NONE.TXT", ""); },
         "Error: failed to open file 0:/NONE.TXT inside image\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.call, out), -1) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
    }
    EXPECT_EQ(readFile("disk.img"), before);

    // A host file that cannot be written is a failure, never "Done.".
    std::string out;
    ASSERT_EQ(run([] { return img_copy("disk.img", "old.bin", "0:/OLD.BIN"); }, out), 0) << out;
    EXPECT_EQ(run([] { return img_extract("disk.img", "0:/OLD.BIN", "nodir/old.bin"); }, out), -1);
    EXPECT_FALSE(contains(out, "nodir/old.bin...Done.")) << out;
    EXPECT_TRUE(contains(out, "Error: cannot write nodir/old.bin")) << out;
}

// The volume has short (8.3) names only: a host name that is not one is refused, and what is
// copied in is stored upper-case with no long-name entry, as mdir and fsck.fat see it.
TEST_F(FatImageTest, CopyRefusesNamesThatAreNotShortNames)
{
    std::string out;
    ASSERT_EQ(run([] { return img_create("disk.img", "1048576"); }, out), 0) << out;
    writeFile("longfilename.txt", pattern(10, 1));
    writeFile("a+b.txt", pattern(10, 2));
    writeFile("lower.txt", pattern(10, 3));
    const Bytes before = readFile("disk.img");
    for (const char* name : {"longfilename.txt", "a+b.txt"}) {
        EXPECT_EQ(run([&] { return img_copy("disk.img", name, ""); }, out), -1) << out;
        EXPECT_EQ(out, std::string("Opening image disk.img...Done.\nReading file ") + name +
                           "...Done.\nError: failed to create file " + name + " inside image\n");
    }
    EXPECT_EQ(readFile("disk.img"), before);
    ASSERT_EQ(run([] { return img_copy("disk.img", "lower.txt", ""); }, out), 0) << out;

    std::string tool;
    EXPECT_EQ(mtoolsShell("fsck.fat -n disk.img", &tool), 0) << tool;
    ASSERT_EQ(mtoolsShell("mdir -i disk.img ::", &tool), 0) << tool;
    EXPECT_TRUE(contains(tool, "LOWER    TXT")) << tool;
    for (const char* absent : {"lower", "LONGFI", "longfilename", "A_B", "a+b"})
        EXPECT_FALSE(contains(tool, absent)) << absent << "\n" << tool;
}

TEST(FatShortNames, Table)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"A.TXT", true},    {"ABCDEFGH.TXT", true}, {"README", true},   {"A-B_C~1.$$$", true},
        {"", false},        {".", false},           {"..", false},      {"ABCDEFGHI.TXT", false},
        {"A.TEXT", false},  {"A.B.C", false},       {".TXT", false},    {"A.", false},
        {"A/B.TXT", false}, {"A\\B", false},        {"A B.TXT", false}, {"A*.TXT", false},
        {"A:B", false},     {"A\x7F", false},       {"A\x01", false},   {"A\"B", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(isValidShortName(name), valid) << name;
}

namespace
{

// Bytes of a file at an offset, read and written in place (the images are large and sparse).
Bytes readAt(const std::string& path, std::size_t offset, std::size_t count)
{
    Bytes bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}
void writeAt(const std::string& path, std::size_t offset, const Bytes& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::uint32_t u32At(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Files for the tools to copy into an image, below "src".
void writeSourceTree(const std::map<std::string, Bytes>& files)
{
    fs::remove_all("src");
    fs::create_directories("src");
    for (const auto& [path, bytes] : files) {
        const fs::path host = fs::path("src") / path;
        fs::create_directories(host.parent_path());
        writeFile(host, bytes);
    }
}

// An image whose master boot record (sfdisk) has a first partition at sector 2048 that holds a
// FAT volume (mkfs.fat) filled by mcopy: the layout of a formatted memory card.
void makePartitionedImage(const std::string& image, const std::string& fatArgs, const std::string& type,
                          std::uint64_t kib, const std::map<std::string, Bytes>& files)
{
    fs::remove(image);
    {
        std::ofstream(image, std::ios::binary);
    }
    fs::resize_file(image, (1u << 20) + kib * 1024);
    std::string out;
    ASSERT_EQ(mtoolsShell("echo 'start=2048, type=" + type + "' | sfdisk -q " + image, &out), 0) << out;
    ASSERT_EQ(
        mtoolsShell("mkfs.fat " + fatArgs + " --offset 2048 " + image + " " + std::to_string(kib), &out), 0)
        << out;
    writeSourceTree(files);
    for (const auto& e : fs::directory_iterator("src"))
        ASSERT_EQ(mtoolsShell("mcopy -s -i " + image + "@@1M " + e.path().string() + " ::", &out), 0) << out;
}

// The geometry of a FAT32 image with one sector per cluster, from its boot sector.
struct Fat32 {
    std::string path;
    std::size_t reserved, fats, fatSectors, rootCluster;

    explicit Fat32(std::string image) : path(std::move(image))
    {
        const Bytes boot = readAt(path, 0, 512);
        EXPECT_EQ(boot[13], 1);
        reserved = boot[14] | (boot[15] << 8);
        fats = boot[16];
        fatSectors = u32At(boot, 36);
        rootCluster = u32At(boot, 44);
    }
    std::size_t clusterOffset(std::size_t cluster) const
    {
        return (reserved + fats * fatSectors + cluster - 2) * 512;
    }
    void setFat(std::size_t cluster, std::uint32_t value) const
    {
        for (std::size_t copy = 0; copy < fats; ++copy)
            writeAt(path, (reserved + copy * fatSectors) * 512 + cluster * 4, FatTest::le32(value));
    }
    // Root entry `index` (16 to a cluster).
    std::size_t rootEntry(std::size_t index) const { return clusterOffset(rootCluster) + index * 32; }
    std::uint32_t firstCluster(std::size_t index) const
    {
        const Bytes e = readAt(path, rootEntry(index), 32);
        return e[26] | (e[27] << 8) | (e[20] << 16) | (std::uint32_t(e[21]) << 24);
    }
};

} // namespace

// A memory card's layout: a partition table whose first entry points at a FAT12, FAT16 or FAT32
// volume at sector 2048. img_unpack unpacks that volume, as mcopy and mdir see it.
TEST_F(FatImageTest, UnpackFindsTheVolumeThatTheFirstPartitionEntryPointsTo)
{
    if (!TestSupport::haveTool("sfdisk"))
        GTEST_SKIP() << "sfdisk not found";
    const struct {
        const char* fatArgs;
        const char* partitionType;
        std::uint64_t kib;
    } cases[] = {{"-F 12", "1", 4096}, {"-F 16", "6", 32768}, {"-F 32 -s 1", "c", 40960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatArgs);
        fs::remove_all("mine");
        fs::remove_all("theirs");
        makePartitionedImage("disk.img", c.fatArgs, c.partitionType, c.kib,
                             {{"A.TXT", pattern(5000, 1)}, {"SUB/B.BIN", pattern(9000, 2)}});
        std::string out;
        ASSERT_EQ(run([] { return img_unpack("disk.img", "mine"); }, out), 0) << out;
        EXPECT_TRUE(contains(out, "0:/A.TXT [4KB] \n")) << out;
        EXPECT_TRUE(contains(out, "0:/SUB/\n0:/SUB/B.BIN [8KB] \n")) << out;
        EXPECT_TRUE(contains(out, "\nDone\n")) << out;
        std::string tool;
        ASSERT_EQ(mtoolsShell("mdir -i disk.img@@1M ::", &tool), 0) << tool;
        EXPECT_TRUE(contains(tool, "A        TXT      5000")) << tool;
        EXPECT_TRUE(contains(tool, "SUB          <DIR>")) << tool;
        fs::create_directory("theirs");
        ASSERT_EQ(mtoolsShell("mcopy -s -n -i disk.img@@1M ::* theirs/", &tool), 0) << tool;
        EXPECT_EQ(treeOf("mine"), treeOf("theirs"));
        EXPECT_EQ(treeOf("mine").size(), 2u);
    }
}

// A sector that is no FAT boot sector (another file system's, or a master boot record without a
// partition) holds no FAT volume: the image unpacks to nothing. A FAT volume that runs past the
// end of the image, or whose root directory lies outside its clusters, is damaged. fsck.fat finds
// no sound volume in any of them; mdir finds none in the first kind.
TEST_F(FatImageTest, SectorsWithoutAFatVolumeUnpackToNothingDamagedVolumesFail)
{
    auto sectorImage = [](const std::vector<unsigned char>& sector0) {
        Bytes image(1 << 20, 0);
        std::copy(sector0.begin(), sector0.end(), image.begin());
        writeFile("disk.img", image);
    };
    const struct {
        const char* what;
        std::function<void()> make;
        bool damaged;
    } cases[] = {
        {"NTFS boot sector", [&] { sectorImage(FatTest::ntfsBootSector()); }, false},
        {"exFAT boot sector", [&] { sectorImage(FatTest::exfatBootSector()); }, false},
        {"boot record with a jump and no partition", [&] { sectorImage(FatTest::bootRecord(0, 0)); }, false},
        {"FAT volume cut short",
         [] {
             ASSERT_EQ(mtoolsShell("mkfs.fat -C disk.img 2048"), 0);
             fs::resize_file("disk.img", 1 << 20);
         },
         true},
        {"FAT32 root directory beyond the clusters",
         [] {
             ASSERT_EQ(mtoolsShell("mkfs.fat -F 32 -s 1 -C disk.img 1024"), 0);
             writeAt("disk.img", 44, FatTest::le32(0xFFFF));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("disk.img");
        fs::remove_all("dest");
        c.make();
        std::string out;
        EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), c.damaged ? -1 : 0);
        EXPECT_EQ(out, c.damaged ? "Error: disk.img has a damaged boot sector\n"
                                 : "Unpacking image disk.img...\n\n0:/\n\nDone\n");
        std::string tool;
        EXPECT_NE(mtoolsShell("fsck.fat -n disk.img", &tool), 0) << tool;
        if (!c.damaged) {
            EXPECT_NE(mtoolsShell("mdir -i disk.img ::", &tool), 0) << tool;
        }
    }
}

// A chain that comes back to one of its clusters within the file's size is damaged, as fsck.fat
// finds it ("Circular cluster chain"): the file is not unpacked and no more than the image holds
// is written, however large the sizes that the entries claim. Sound files are unpacked.
TEST_F(FatImageTest, ChainsThatLoopWithinTheSizeAreDamaged)
{
    const Bytes big = pattern(300000, 1), good = pattern(100, 2);
    const struct {
        const char* what;
        std::function<void(const Fat32&)> damage;
        std::vector<std::string> lines;
        std::map<std::string, Bytes> unpacked;
    } cases[] = {
        {"a file of 300,000 bytes whose chain loops back after 10 clusters",
         [](const Fat32& f) {
             const std::uint32_t first = f.firstCluster(0);
             f.setFat(first + 9, first);
         },
         {"0:/BIG.BIN [292KB] - Error: damaged cluster chain, file not unpacked\n"},
         {{"GOOD.TXT", good}}},
        {"14 entries sharing a one-cluster loop, 60 MiB each",
         [](const Fat32& f) {
             const std::uint32_t loop = 1000; // free: the files take clusters 3 to 589
             f.setFat(loop, loop);
             Bytes entry = readAt(f.path, f.rootEntry(1), 32);
             entry[20] = entry[21] = 0;
             entry[26] = static_cast<std::uint8_t>(loop);
             entry[27] = static_cast<std::uint8_t>(loop >> 8);
             const Bytes size = FatTest::le32(60u << 20);
             std::copy(size.begin(), size.end(), entry.begin() + 28);
             for (int i = 0; i < 14; ++i) {
                 const std::string name =
                     "F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "     BIN";
                 std::copy(name.begin(), name.end(), entry.begin());
                 writeAt(f.path, f.rootEntry(2 + static_cast<std::size_t>(i)), entry);
             }
         },
         {"0:/F00.BIN [60MB] - Error: damaged cluster chain, file not unpacked\n",
          "0:/F13.BIN [60MB] - Error: damaged cluster chain, file not unpacked\n"},
         {{"BIG.BIN", big}, {"GOOD.TXT", good}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("disk.img");
        fs::remove_all("dest");
        ASSERT_EQ(mtoolsShell("mkfs.fat -F 32 -s 1 -C disk.img 65536"), 0);
        writeSourceTree({{"BIG.BIN", big}, {"GOOD.TXT", good}});
        ASSERT_EQ(mtoolsShell("mcopy -i disk.img src/BIG.BIN src/GOOD.TXT ::"), 0);
        const Fat32 image("disk.img");
        ASSERT_EQ(image.firstCluster(0), 3u);
        c.damage(image);
        std::string tool;
        EXPECT_NE(mtoolsShell("fsck.fat -n disk.img", &tool), 0) << tool;
        EXPECT_TRUE(contains(tool, "Circular cluster chain")) << tool;

        std::string out;
        EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), -1) << out;
        for (const std::string& l : c.lines)
            EXPECT_TRUE(contains(out, l)) << l << "\n" << out;
        EXPECT_EQ(treeOf("dest"), c.unpacked);
    }
    EXPECT_TRUE(fs::exists("disk.img"));
    std::string out;
    EXPECT_EQ(run([] { return img_extract("disk.img", "0:/F05.BIN", "f05.bin"); }, out), -1);
    EXPECT_TRUE(contains(out, "...Error: failed (damaged cluster chain)\n")) << out;
    EXPECT_FALSE(fs::exists("f05.bin"));
}

namespace
{

// A FAT12, FAT16 or FAT32 image file with one sector per cluster, patched in place as its boot
// sector describes it: FAT entries, and directory entries found by their paths.
struct PatchedFat {
    std::string path;
    unsigned bits;
    std::size_t reserved, fats, fatSectors, rootEntries;
    std::uint32_t rootCluster;

    PatchedFat(std::string image, unsigned fatBits) : path(std::move(image)), bits(fatBits)
    {
        const Bytes boot = readAt(path, 0, 512);
        EXPECT_EQ(boot[13], 1);
        reserved = boot[14] | (boot[15] << 8);
        fats = boot[16];
        rootEntries = boot[17] | (boot[18] << 8);
        fatSectors = bits == 32 ? u32At(boot, 36) : std::uint32_t(boot[22] | (boot[23] << 8));
        rootCluster = bits == 32 ? u32At(boot, 44) : 0;
    }
    std::size_t rootOffset() const { return (reserved + fats * fatSectors) * 512; }
    std::size_t clusterOffset(std::uint32_t cluster) const
    {
        return rootOffset() + rootEntries * 32 + (cluster - 2) * std::size_t(512);
    }
    std::uint32_t fat(std::uint32_t cluster) const
    {
        const std::size_t base = reserved * 512;
        if (bits == 12) {
            const Bytes b = readAt(path, base + cluster * 3 / 2, 2);
            const std::uint32_t v = b[0] | (b[1] << 8);
            return cluster & 1 ? v >> 4 : v & 0xFFF;
        }
        const Bytes b = readAt(path, base + cluster * bits / 8, 4);
        return bits == 16 ? std::uint32_t(b[0] | (b[1] << 8)) : u32At(b, 0) & 0x0FFFFFFF;
    }
    void setFat(std::uint32_t cluster, std::uint32_t value) const
    {
        for (std::size_t copy = 0; copy < fats; ++copy) {
            const std::size_t base = (reserved + copy * fatSectors) * 512;
            if (bits == 12) {
                const std::size_t at = base + cluster * 3 / 2;
                Bytes b = readAt(path, at, 2);
                if (cluster & 1) {
                    b[0] = static_cast<std::uint8_t>((b[0] & 0x0F) | ((value & 0x0F) << 4));
                    b[1] = static_cast<std::uint8_t>(value >> 4);
                } else {
                    b[0] = static_cast<std::uint8_t>(value);
                    b[1] = static_cast<std::uint8_t>((b[1] & 0xF0) | ((value >> 8) & 0x0F));
                }
                writeAt(path, at, b);
            } else {
                Bytes b = FatTest::le32(value);
                b.resize(bits / 8);
                writeAt(path, base + cluster * bits / 8, b);
            }
        }
    }
    // Cluster k of the chain that begins at `first` (0 the first).
    std::uint32_t nth(std::uint32_t first, unsigned k) const
    {
        for (; k > 0; --k)
            first = fat(first);
        return first;
    }
    // The 32-byte entries of the directory that begins at `cluster` (0: the FAT12/16 root).
    std::vector<std::size_t> entries(std::uint32_t cluster) const
    {
        std::vector<std::size_t> at;
        if (cluster == 0) {
            for (std::size_t i = 0; i < rootEntries; ++i)
                at.push_back(rootOffset() + i * 32);
            return at;
        }
        const std::uint32_t end = bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
        for (int n = 0; cluster >= 2 && cluster < end && n < 64; cluster = fat(cluster), ++n)
            for (std::size_t i = 0; i < 16; ++i)
                at.push_back(clusterOffset(cluster) + i * 32);
        return at;
    }
    std::uint32_t rootDir() const { return bits == 32 ? rootCluster : 0; }
    // The entry of a path of short names ("SUB/DEEP/E.BIN").
    std::size_t find(const std::string& name) const
    {
        std::uint32_t dir = rootDir();
        std::size_t found = 0;
        for (std::size_t from = 0; from <= name.size();) {
            const std::size_t to = std::min(name.find('/', from), name.size());
            const std::string part = name.substr(from, to - from);
            const std::size_t dot = part.find('.');
            std::string key = part.substr(0, dot);
            key.resize(8, ' ');
            key += dot == std::string::npos ? std::string() : part.substr(dot + 1);
            key.resize(11, ' ');
            found = 0;
            const std::vector<std::size_t> list = entries(dir);
            // The entries of a directory lie in runs of 16 (a cluster) or more (the root).
            for (std::size_t i = 0; i < list.size() && !found; i += 16) {
                const Bytes run = readAt(path, list[i], 16 * 32);
                for (std::size_t k = 0; k < 16 && !found; ++k)
                    if (std::equal(key.begin(), key.end(), run.begin() + static_cast<std::ptrdiff_t>(k * 32)))
                        found = list[i + k];
            }
            EXPECT_NE(found, 0u) << name;
            dir = firstCluster(found);
            from = to + 1;
        }
        return found;
    }
    std::uint32_t firstCluster(std::size_t entry) const
    {
        const Bytes e = readAt(path, entry, 32);
        return e[26] | (e[27] << 8) | (e[20] << 16) | (std::uint32_t(e[21]) << 24);
    }
    void setFirstCluster(std::size_t entry, std::uint32_t cluster) const
    {
        writeAt(path, entry + 20,
                {static_cast<std::uint8_t>(cluster >> 16), static_cast<std::uint8_t>(cluster >> 24)});
        writeAt(path, entry + 26,
                {static_cast<std::uint8_t>(cluster), static_cast<std::uint8_t>(cluster >> 8)});
    }
    // A copy of an entry under another name, in a free entry of the directory that begins at `dir`.
    void copyEntry(std::size_t entry, const std::string& key, std::uint32_t dir) const
    {
        Bytes e = readAt(path, entry, 32);
        std::copy(key.begin(), key.end(), e.begin());
        for (const std::size_t at : entries(dir)) {
            const std::uint8_t first = readAt(path, at, 1)[0];
            if (first == 0x00 || first == 0xE5) {
                writeAt(path, at, e);
                return;
            }
        }
        ADD_FAILURE() << "no free entry";
    }
};

} // namespace

// A sound volume holds no cluster in two files, so no more file bytes than its data area. Within
// one img_unpack, a file whose chain reaches a cluster that an earlier file of the unpack already
// used is a damaged chain, as fsck.fat finds it ("share clusters"): it is not unpacked, the walk
// goes on, and the result is -1. The earlier file stays unpacked, even where the chain was the
// later file's own. img_extract of one file reads it as ever. The images are mkfs.fat's, filled
// by mcopy; unpacked before the damage, they give mcopy's tree.
TEST_F(FatImageTest, FilesSharingClustersWithEarlierFilesAreDamaged)
{
    std::vector<std::pair<std::string, Bytes>> files = {{"A.TXT", pattern(5000, 1)},
                                                        {"B.BIN", pattern(3000, 2)},
                                                        {"EMPTY.BIN", {}},
                                                        {"SUB/C.DAT", pattern(9000, 3)},
                                                        {"SUB/D.TXT", pattern(2000, 4)},
                                                        {"SUB/DEEP/E.BIN", pattern(7000, 5)}};
    for (unsigned i = 0; i < 24; ++i)
        files.emplace_back("MANY/M" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".BIN",
                           pattern(100 + 97 * i, 10 + i));
    files.emplace_back("Z.TXT", pattern(4000, 6));
    const std::map<std::string, Bytes> sound(files.begin(), files.end());
    auto bytes = [&sound](const std::string& name, std::size_t from, std::size_t to) {
        const Bytes& b = sound.at(name);
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    const struct {
        const char* what;
        std::function<void(const PatchedFat&)> damage;
        std::vector<std::string> discarded;  // the files whose chains reach an earlier file's clusters
        std::map<std::string, Bytes> differ; // unpacked files whose bytes are no longer their own
        std::string extract;                 // a discarded file, which img_extract still writes whole
        Bytes extracted;
    } cases[] = {
        {"six more root entries on A.TXT's first cluster and size",
         [](const PatchedFat& f) {
             for (const char* key :
                  {"X1      BIN", "X2      BIN", "X3      BIN", "X4      BIN", "X5      BIN", "X6      BIN"})
                 f.copyEntry(f.find("A.TXT"), key, f.rootDir());
         },
         {"X1.BIN", "X2.BIN", "X3.BIN", "X4.BIN", "X5.BIN", "X6.BIN"},
         {},
         "X4.BIN",
         sound.at("A.TXT")},
        {"a file of a subdirectory on B.BIN's first cluster",
         [](const PatchedFat& f) { f.setFirstCluster(f.find("SUB/D.TXT"), f.firstCluster(f.find("B.BIN"))); },
         {"SUB/D.TXT"},
         {},
         "SUB/D.TXT",
         bytes("B.BIN", 0, 2000)},
        {"E.BIN's third cluster leads to the fifth of C.DAT",
         [](const PatchedFat& f) {
             const std::uint32_t c = f.firstCluster(f.find("SUB/C.DAT")),
                                 e = f.firstCluster(f.find("SUB/DEEP/E.BIN"));
             f.setFat(f.nth(e, 2), f.nth(c, 4));
         },
         {"SUB/DEEP/E.BIN"},
         {},
         "SUB/DEEP/E.BIN",
         joined(bytes("SUB/DEEP/E.BIN", 0, 1536), bytes("SUB/C.DAT", 2048, 7512))},
        {"A.TXT's second cluster leads to Z.TXT's first",
         [](const PatchedFat& f) {
             f.setFat(f.nth(f.firstCluster(f.find("A.TXT")), 1), f.firstCluster(f.find("Z.TXT")));
         },
         {"Z.TXT"},
         {{"A.TXT", joined(bytes("A.TXT", 0, 1024), bytes("Z.TXT", 0, 3976))}},
         "Z.TXT",
         sound.at("Z.TXT")},
    };
    const struct {
        unsigned bits;
        const char* mkfs;
    } types[] = {{12, "-F 12 -s 1 -C sound.img 1024"},
                 {16, "-F 16 -s 1 -C sound.img 4096"},
                 {32, "-F 32 -s 1 -C sound.img 40960"}};
    for (const auto& t : types) {
        SCOPED_TRACE("FAT" + std::to_string(t.bits));
        fs::remove("sound.img");
        fs::remove_all("mine");
        fs::remove_all("theirs");
        std::string tool;
        ASSERT_EQ(mtoolsShell(std::string("mkfs.fat ") + t.mkfs, &tool), 0) << tool;
        // The files in their order, each directory made before its first file.
        writeSourceTree(sound);
        std::set<std::string> dirs;
        for (auto file = files.begin(); file != files.end();) {
            // One mcopy for each run of files of one directory.
            const std::string dir = fs::path(file->first).parent_path().generic_string();
            if (!dir.empty() && dirs.insert(dir).second) {
                ASSERT_EQ(mtoolsShell("mmd -i sound.img ::/" + dir, &tool), 0) << tool;
            }
            std::string sources;
            for (; file != files.end() && fs::path(file->first).parent_path().generic_string() == dir; ++file)
                sources += " src/" + file->first;
            ASSERT_EQ(mtoolsShell("mcopy -i sound.img" + sources + " ::/" + dir, &tool), 0) << tool;
        }
        ASSERT_EQ(mtoolsShell("fsck.fat -n sound.img", &tool), 0) << tool;

        std::string out;
        EXPECT_EQ(run([] { return img_unpack("sound.img", "mine"); }, out), 0) << out;
        EXPECT_FALSE(contains(out, "Error")) << out;
        fs::create_directory("theirs");
        ASSERT_EQ(mtoolsShell("mcopy -s -n -i sound.img ::* theirs/", &tool), 0) << tool;
        EXPECT_EQ(treeOf("mine"), treeOf("theirs"));
        EXPECT_EQ(treeOf("mine"), sound);

        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all("dest");
            fs::remove("x.bin");
            ASSERT_EQ(mtoolsShell("cp --sparse=always sound.img disk.img", &tool), 0) << tool;
            c.damage(PatchedFat("disk.img", t.bits));
            EXPECT_NE(mtoolsShell("fsck.fat -n disk.img", &tool), 0) << tool;
            EXPECT_TRUE(contains(tool, "share clusters")) << tool;

            EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), -1) << out;
            std::map<std::string, Bytes> expected = sound;
            for (const std::string& name : c.discarded) {
                expected.erase(name);
                const std::size_t at = out.find("0:/" + name + " [");
                ASSERT_NE(at, std::string::npos) << name << "\n" << out;
                EXPECT_EQ(out.substr(out.find("] ", at), out.find('\n', at) - out.find("] ", at)),
                          "] - Error: damaged cluster chain, file not unpacked")
                    << out;
            }
            std::size_t errors = 0;
            for (std::size_t at = 0; (at = out.find("Error", at)) != std::string::npos; ++at)
                ++errors;
            EXPECT_EQ(errors, c.discarded.size()) << out;
            EXPECT_TRUE(contains(out, "\nDone\n")) << out;
            for (const auto& [name, data] : c.differ)
                expected[name] = data;
            EXPECT_EQ(treeOf("dest"), expected);

            EXPECT_EQ(run([&c] { return img_extract("disk.img", "0:/" + c.extract, "x.bin"); }, out), 0)
                << out;
            EXPECT_EQ(readFile("x.bin"), c.extracted);
        }
    }
}

// Sizes of 2 GiB and more, as the directory entries store them (mdir shows the same numbers), are
// listed unsigned.
TEST_F(FatImageTest, ListingShowsSizesOf2GiBAndMoreUnsigned)
{
    makeToolImage("disk.img", {{"A.TXT", pattern(100, 1)}, {"B.TXT", pattern(100, 2)}});
    const Bytes boot = readAt("disk.img", 0, 512);
    const std::size_t root = ((boot[14] | (boot[15] << 8)) + boot[16] * (boot[22] | (boot[23] << 8))) * 512;
    ASSERT_EQ(readAt("disk.img", root + 32, 11),
              Bytes({'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}));
    writeAt("disk.img", root + 28, FatTest::le32(0x80000000u));
    writeAt("disk.img", root + 32 + 28, FatTest::le32(0xFFFFFFF0u));
    std::string tool;
    ASSERT_EQ(mtoolsShell("mdir -i disk.img ::", &tool), 0) << tool;
    EXPECT_TRUE(contains(tool, "A        TXT  2147483648")) << tool;
    EXPECT_TRUE(contains(tool, "B        TXT  4294967280")) << tool;

    std::string out;
    run([] { return img_unpack("disk.img", "dest"); }, out);
    EXPECT_TRUE(contains(out, "0:/A.TXT [2048MB] ")) << out;
    EXPECT_TRUE(contains(out, "0:/B.TXT [4095MB] ")) << out;
    EXPECT_FALSE(contains(out, "[-")) << out;
}

} // namespace
