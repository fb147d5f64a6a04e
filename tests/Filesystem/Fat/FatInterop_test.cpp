// Images made by the module checked by dosfstools and mtools, and images made by dosfstools
// and mtools read by the module; hostile images end in errors, never in a hang.
#include "Filesystem/Fat/Fat.h"

#include "FatTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <utility>

using Vermila::FatFS;
using namespace FatTest;

namespace
{

std::string fsck(const std::string& img, int* status)
{
    return TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + quote(img) + " 2>&1", status);
}

std::string mkfs(const std::string& args, const std::string& img, int* status)
{
    return TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + args + " " + quote(img) + " 2>&1",
                                   status);
}

bool writeAll(FatFS& fs, const char* name, const std::vector<std::uint8_t>& data)
{
    std::unique_ptr<FatFS::File> f(fs.create(name));
    return f && f->write(data.data(), data.size()) == data.size();
}

std::vector<std::uint8_t> readAll(FatFS& fs, const char* name)
{
    std::unique_ptr<FatFS::File> f(fs.open(name));
    if (!f)
        return {};
    std::vector<std::uint8_t> data(static_cast<std::size_t>(f->size()));
    if (f->read(data.data(), data.size()) != data.size())
        return {};
    return data;
}

struct SizeCase {
    const char* name;
    std::uint64_t bytes;
    Fat::FatType type;
};

class FatModuleImages : public ::testing::TestWithParam<SizeCase>
{
};

} // namespace

// Images of each FAT type made by the module pass fsck.fat, and mtools reads their files.
TEST_P(FatModuleImages, PassFsckAndMtoolsReadsTheFiles)
{
    if (!haveTools())
        GTEST_SKIP() << "fsck.fat or mtools not installed";
    const SizeCase& c = GetParam();
    TempDir dir;
    const std::string img = dir.file("module.img");
    makeImageFile(img, c.bytes); // sparse
    const auto small = pattern(10, 1);
    const auto big = pattern(300000, 2);
    {
        FatFS fs(img.c_str());
        ASSERT_TRUE(fs.format());
        ASSERT_TRUE(fs.mkdir("logs"));
        ASSERT_TRUE(fs.mkdir("logs/2026"));
        ASSERT_TRUE(writeAll(fs, "a.txt", small));
        ASSERT_TRUE(writeAll(fs, "logs/2026/BIG.BIN", big));
        // Enough entries to spill the subdirectory over its first cluster.
        for (int i = 0; i < 40; ++i) {
            const std::string n = "logs/entry" + std::to_string(i) + ".dat";
            ASSERT_TRUE(writeAll(fs, n.c_str(), pattern(static_cast<std::size_t>(i) * 37, i)));
        }
        EXPECT_EQ(Fat::f_type(static_cast<std::uint8_t>(fs.diskNumber())), c.type);
    }
    int status = -1;
    std::string out = fsck(img, &status);
    EXPECT_EQ(status, 0) << out;

    EXPECT_EQ(mtools("mcopy", "-n -i " + quote(img) + " ::/a.txt " + quote(dir.file("a.out")), &status), "");
    EXPECT_EQ(readFile(dir.file("a.out")), small);
    mtools("mcopy", "-n -i " + quote(img) + " ::/LOGS/2026/BIG.BIN " + quote(dir.file("big.out")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("big.out")), big);
    mtools("mcopy", "-n -i " + quote(img) + " ::/LOGS/ENTRY39.DAT " + quote(dir.file("e39.out")), &status);
    EXPECT_EQ(readFile(dir.file("e39.out")), pattern(39 * 37, 39));
    // Short names only, stored upper-case: no long name and no lower-case flag for mdir to show.
    out = mtools("mdir", "-i " + quote(img) + " ::/logs", &status);
    EXPECT_NE(out.find("ENTRY0   DAT"), std::string::npos) << out;
    EXPECT_EQ(out.find("entry"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FatModuleImages,
                         ::testing::Values(SizeCase{"1MiB", 1ULL << 20, Fat::FatType::Fat12},
                                           SizeCase{"64MiB", 64ULL << 20, Fat::FatType::Fat16},
                                           SizeCase{"600MiB", 600ULL << 20, Fat::FatType::Fat32}),
                         [](const auto& info) { return std::string(info.param.name); });

// mkfs.fat images filled by mcopy (long names, subdirectories) are read by the module under
// their short names, and the module's writes into them still pass fsck.fat.
TEST(FatInterop, ModuleReadsAndExtendsMkfsImages)
{
    if (!haveTools())
        GTEST_SKIP() << "dosfstools or mtools not installed";
    const struct {
        const char* fatArg;
        std::uint64_t bytes;
    } cases[] = {{"-F 12", 4ULL << 20}, {"-F 16", 32ULL << 20}, {"-F 32", 64ULL << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatArg);
        TempDir dir;
        const std::string img = dir.file("mkfs.img");
        makeImageFile(img, c.bytes);
        int status = -1;
        std::string out = mkfs(c.fatArg, img, &status);
        ASSERT_EQ(status, 0) << out;
        const auto data = pattern(70000, 7);
        writeFile(dir.file("Some Long File Name.data"), data);
        writeFile(dir.file("short.txt"), pattern(3, 8));
        mtools("mmd", "-i " + quote(img) + " ::/Deep ::/Deep/Er", &status);
        ASSERT_EQ(status, 0);
        out = mtools("mcopy",
                     "-i " + quote(img) + " " + quote(dir.file("Some Long File Name.data")) + " " +
                         quote(dir.file("short.txt")) + " ::/Deep/Er/",
                     &status);
        ASSERT_EQ(status, 0) << out;

        std::unique_ptr<FatFS> fs(FatFS::load(img));
        ASSERT_TRUE(fs);
        EXPECT_EQ(readAll(*fs, "DEEP/ER/SOMELO~1.DAT"), data);
        EXPECT_EQ(readAll(*fs, "deep/er/somelo~1.dat"), data);
        EXPECT_EQ(readAll(*fs, "/Deep/Er/short.txt"), pattern(3, 8));
        std::unique_ptr<FatFS::File> byLongName(fs->open("Deep/Er/Some Long File Name.data"));
        EXPECT_FALSE(byLongName);
        std::set<std::string> names;
        FatFS::iterator it = fs->readDir("Deep/Er");
        for (++it; !it.isEnd(); ++it)
            names.insert(it.fileName());
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "SOMELO~1.DAT", "SHORT.TXT"}));
        ASSERT_TRUE(writeAll(*fs, "Deep/Er/added.txt", pattern(1000, 9)));
        ASSERT_TRUE(fs->save(img));
        fs.reset();
        out = fsck(img, &status);
        EXPECT_EQ(status, 0) << out;
        mtools("mcopy", "-n -i " + quote(img) + " ::/Deep/Er/ADDED.TXT " + quote(dir.file("added")), &status);
        EXPECT_EQ(readFile(dir.file("added")), pattern(1000, 9));
    }
}

namespace
{

// A 1 MiB FAT12 image made by the module with one file of several clusters.
std::vector<unsigned char> smallImage(std::uint32_t& firstCluster, unsigned& fatSectors)
{
    std::vector<unsigned char> image(1 << 20);
    FatFS fs(image.data(), image.size());
    EXPECT_TRUE(fs.format());
    EXPECT_TRUE(writeAll(fs, "LOOP.BIN", pattern(8000, 3)));
    fatSectors = image[22] | (image[23] << 8);
    const std::size_t root = (1 + 2 * fatSectors) * 512;
    firstCluster = image[root + 26] | (image[root + 27] << 8);
    return image;
}

void setFat12(std::vector<unsigned char>& image, unsigned fatSectors, std::uint32_t cluster,
              std::uint32_t value)
{
    for (unsigned copy = 0; copy < 2; ++copy) {
        unsigned char* fat = &image[(1 + copy * fatSectors) * 512];
        const std::uint32_t off = cluster + cluster / 2;
        if (cluster & 1) {
            fat[off] = static_cast<unsigned char>((fat[off] & 0x0F) | ((value & 0x0F) << 4));
            fat[off + 1] = static_cast<unsigned char>(value >> 4);
        } else {
            fat[off] = static_cast<unsigned char>(value);
            fat[off + 1] = static_cast<unsigned char>((fat[off + 1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    }
}

} // namespace

TEST(FatHostile, LoopInTheClusterChainEndsReadsAndWrites)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    std::vector<unsigned char> image = smallImage(first, fatSectors);
    ASSERT_GE(first, 2u);
    // The second cluster points back at the first.
    setFat12(image, fatSectors, first + 1, first);
    FatFS fs(image.data(), image.size());
    std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> buf(8000);
    // The loop is followed no further than the file size; the bytes are the loop's, not a hang.
    f->read(buf.data(), buf.size());
    // A truncating create frees the chain with a bounded walk.
    f.reset();
    std::unique_ptr<FatFS::File> g(fs.create("LOOP.BIN"));
    EXPECT_FALSE(g);
}

// A looping chain under a size field of 4 GiB - 1: reading, writing and seeking along it end with
// FR_INT_ERR once the walk has passed as many clusters as the volume has, not after 4 GiB.
TEST(FatHostile, LoopUnderAHugeSizeIsAnErrorWithinTheVolumeSize)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    std::vector<unsigned char> image = smallImage(first, fatSectors);
    setFat12(image, fatSectors, first + 1, first);
    const std::size_t root = (1 + 2 * fatSectors) * 512;
    std::fill(&image[root + 28], &image[root + 32], 0xFF);
    FatFS fs(image.data(), image.size());
    std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 0xFFFFFFFFu);
    std::vector<std::uint8_t> buf(1 << 16);
    unsigned long long total = 0;
    for (std::uint32_t got; (got = f->read(buf.data(), buf.size())) != 0;)
        total += got;
    EXPECT_LE(total, image.size());
    EXPECT_EQ(f->error(), Fat::FR_INT_ERR);

    std::unique_ptr<FatFS::File> g(fs.open("LOOP.BIN"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->seek(0xF0000000u), 0u);
    EXPECT_EQ(g->error(), Fat::FR_INT_ERR);
    ASSERT_EQ(g->seek(0), 0u);
    total = 0;
    for (std::uint32_t put; (put = g->write(buf.data(), buf.size())) != 0;)
        total += put;
    EXPECT_LE(total, image.size());
    EXPECT_EQ(g->error(), Fat::FR_INT_ERR);
}

TEST(FatHostile, FreeClusterInAChainIsAnError)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    std::vector<unsigned char> image = smallImage(first, fatSectors);
    setFat12(image, fatSectors, first, 0);
    FatFS fs(image.data(), image.size());
    std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> buf(8000);
    EXPECT_EQ(f->read(buf.data(), buf.size()), 0u);
}

TEST(FatHostile, BadBootSectorsAreRefused)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    const std::vector<unsigned char> good = smallImage(first, fatSectors);
    // A sector whose own fields do not describe a FAT volume is none (FR_NO_FILESYSTEM), jump or
    // no jump; a FAT volume that runs past the end of the image is damaged (FR_INT_ERR).
    struct Patch {
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    const struct {
        const char* what;
        std::vector<Patch> patches;
        Fat::FRESULT result;
    } cases[] = {
        {"no signature", {{510, {0, 0}}}, Fat::FR_NO_FILESYSTEM},
        {"no jump, zero sectors per cluster", {{0, {0, 0, 0}}, {13, {0}}}, Fat::FR_NO_FILESYSTEM},
        {"sector size 4096", {{11, {0x00, 0x10}}}, Fat::FR_NO_FILESYSTEM},
        {"sector size 0", {{11, {0x00, 0x00}}}, Fat::FR_NO_FILESYSTEM},
        {"zero sectors per cluster", {{13, {0}}}, Fat::FR_NO_FILESYSTEM},
        {"three sectors per cluster", {{13, {3}}}, Fat::FR_NO_FILESYSTEM},
        {"no reserved sectors", {{14, {0, 0}}}, Fat::FR_NO_FILESYSTEM},
        {"no FATs", {{16, {0}}}, Fat::FR_NO_FILESYSTEM},
        {"FAT too small", {{22, {1, 0}}}, Fat::FR_NO_FILESYSTEM},
        {"more sectors than the FAT holds", {{19, {0xFF, 0xFF}}}, Fat::FR_NO_FILESYSTEM},
        {"huge 32-bit sector count", {{19, {0, 0}}, {32, {0xFF, 0xFF, 0xFF, 0xFF}}}, Fat::FR_NO_FILESYSTEM},
        {"root entries not whole sectors", {{17, {0x01, 0x02}}}, Fat::FR_NO_FILESYSTEM},
        {"no root entries on FAT12", {{17, {0, 0}}}, Fat::FR_NO_FILESYSTEM},
        {"one sector more than the image", {{19, {0x01, 0x08}}}, Fat::FR_INT_ERR},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> image = good;
        for (const Patch& p : c.patches)
            std::memcpy(&image[p.offset], p.bytes.data(), p.bytes.size());
        FatFS fs(image.data(), image.size());
        std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
        EXPECT_FALSE(f) << c.what;
        FatFS::iterator it = fs.readDir("/");
        ++it;
        EXPECT_TRUE(it.isEnd()) << c.what;
        EXPECT_EQ(it.error(), c.result) << c.what;
    }
}

namespace
{

// The first MiB of a file: the partition table and the gap before a volume at sector 2048.
std::vector<std::uint8_t> firstMiB(const std::string& path)
{
    std::vector<std::uint8_t> bytes(1 << 20);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

} // namespace

// Boot sectors of other file systems and master boot records hold no FAT volume, even where they
// start with a jump; the first partition entry of a master boot record leads to the FAT volume
// it points to, which is damaged when it runs past the end of the image.
TEST(FatHostile, SectorsOfOtherKindsHoldNoVolumeAndPartitionsLeadToOne)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    const std::vector<unsigned char> fat = smallImage(first, fatSectors);
    const std::vector<unsigned char> ntfs = ntfsBootSector(), exfat = exfatBootSector();
    // Whole images: sector 0 replaced, or a boot record put in front of the FAT volume.
    auto replaced = [&fat](const std::vector<unsigned char>& sector0) {
        std::vector<unsigned char> image = fat;
        std::copy(sector0.begin(), sector0.end(), image.begin());
        return image;
    };
    auto partitioned = [&fat](std::uint32_t at, std::size_t cut) {
        std::vector<unsigned char> image = bootRecord(0x01, at);
        image.resize(std::size_t(at) * 512, 0);
        image.insert(image.end(), fat.begin(), fat.end() - static_cast<std::ptrdiff_t>(cut));
        return image;
    };
    const struct {
        const char* what;
        std::vector<unsigned char> image;
        Fat::FRESULT result;
    } cases[] = {
        {"NTFS boot sector", replaced(ntfs), Fat::FR_NO_FILESYSTEM},
        {"exFAT boot sector", replaced(exfat), Fat::FR_NO_FILESYSTEM},
        {"boot record with a jump and no partition", replaced(bootRecord(0, 0)), Fat::FR_NO_FILESYSTEM},
        {"first partition beyond the image", replaced(bootRecord(0x01, 4096)), Fat::FR_NO_FILESYSTEM},
        {"first partition at a FAT sector", replaced(bootRecord(0x01, 1)), Fat::FR_NO_FILESYSTEM},
        {"first partition at sector 1", partitioned(1, 0), Fat::FR_OK},
        {"first partition at sector 63", partitioned(63, 0), Fat::FR_OK},
        {"partition cut short by a sector", partitioned(63, 512), Fat::FR_INT_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> image = c.image;
        FatFS fs(image.data(), image.size());
        FatFS::iterator it = fs.readDir("/");
        ++it;
        EXPECT_EQ(it.error(), c.result);
        if (c.result == Fat::FR_OK) {
            EXPECT_EQ(it.fileName(), "LOOP.BIN");
            EXPECT_EQ(readAll(fs, "LOOP.BIN"), pattern(8000, 3));
            EXPECT_EQ(Fat::f_type(static_cast<std::uint8_t>(fs.diskNumber())), Fat::FatType::Fat12);
        } else {
            EXPECT_TRUE(it.isEnd());
        }
    }
}

// A chain that comes back to one of its clusters before the file's size is reached is damaged:
// reading, seeking and writing along it end with FR_INT_ERR at the first repeat, not after
// going round the loop. Chains longer than the size, and files sharing a chain, read as ever.
TEST(FatHostile, ChainThatLoopsWithinTheSizeIsAnError)
{
    std::uint32_t first = 0;
    unsigned fatSectors = 0;
    const std::vector<unsigned char> sound = smallImage(first, fatSectors);
    const std::size_t root = (1 + 2 * fatSectors) * 512;
    ASSERT_EQ(sound[13], 1); // clusters of 512 bytes: LOOP.BIN has 16

    // The tenth cluster of LOOP.BIN leads back to its first.
    std::vector<unsigned char> image = sound;
    setFat12(image, fatSectors, first + 9, first);
    {
        FatFS fs(image.data(), image.size());
        std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
        ASSERT_TRUE(f);
        std::vector<std::uint8_t> buf(512);
        unsigned long long total = 0;
        for (std::uint32_t got; (got = f->read(buf.data(), buf.size())) != 0;)
            total += got;
        EXPECT_EQ(total, 10u * 512);
        EXPECT_EQ(f->error(), Fat::FR_INT_ERR);

        std::unique_ptr<FatFS::File> g(fs.open("LOOP.BIN"));
        EXPECT_EQ(g->seek(7000), 0u);
        EXPECT_EQ(g->error(), Fat::FR_INT_ERR);
        std::unique_ptr<FatFS::File> h(fs.open("LOOP.BIN"));
        ASSERT_EQ(h->seek(10 * 512), 10u * 512); // the end of the tenth cluster
        EXPECT_EQ(h->read(buf.data(), 1), 0u);
        EXPECT_EQ(h->error(), Fat::FR_INT_ERR);

        std::unique_ptr<FatFS::File> w(fs.open("LOOP.BIN"));
        const auto data = pattern(8000, 4);
        EXPECT_EQ(w->write(data.data(), data.size()), 0u);
        EXPECT_EQ(w->error(), Fat::FR_INT_ERR);
    }

    // A second entry sharing LOOP.BIN's chain, which is longer than that entry's size.
    image = sound;
    ASSERT_EQ(image[root + 32], 0);
    std::copy_n(&image[root], 32, &image[root + 32]);
    std::memcpy(&image[root + 32], "SHARED  BIN", 11);
    const auto size = le32(3000);
    std::copy(size.begin(), size.end(), &image[root + 32 + 28]);
    const auto content = pattern(8000, 3);
    FatFS fs(image.data(), image.size());
    EXPECT_EQ(readAll(fs, "LOOP.BIN"), content);
    EXPECT_EQ(readAll(fs, "SHARED.BIN"), std::vector<std::uint8_t>(content.begin(), content.begin() + 3000));
    // Seeking back and forth along a sound chain passes its clusters again without a loop.
    std::unique_ptr<FatFS::File> f(fs.open("LOOP.BIN"));
    std::vector<std::uint8_t> buf(1000);
    for (const std::uint32_t at : {7000u, 100u, 5120u, 0u, 4000u}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(f->seek(at), at);
        ASSERT_EQ(f->read(buf.data(), buf.size()), 1000u);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + at));
    }
}

// Files opened with one set of marks may share no cluster: the file that reaches a shared cluster
// after another file of the set ends there with FR_INT_ERR, whichever of the two owns the chain,
// while files opened without the set (or each with its own) read the shared clusters as ever. The
// image is mkfs.fat's, filled by mcopy, with B.BIN patched onto A.BIN's chain; fsck.fat finds
// the files sharing clusters.
TEST(FatHostile, FilesOfOneSetOfMarksMayNotShareClusters)
{
    if (!haveTools())
        GTEST_SKIP() << "dosfstools or mtools not installed";
    TempDir dir;
    const std::string img = dir.file("disk.img");
    int status = -1;
    std::string out = TestSupport::runCommand(
        "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 12 -s 1 -C " + quote(img) + " 1024 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const auto a = pattern(8000, 1), b = pattern(3000, 2); // 16 and 6 clusters of 512 bytes
    writeFile(dir.file("A.BIN"), a);
    writeFile(dir.file("B.BIN"), b);
    out = mtools("mcopy",
                 "-i " + quote(img) + " " + quote(dir.file("A.BIN")) + " " + quote(dir.file("B.BIN")) + " ::",
                 &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<unsigned char> sound = readFile(img);
    ASSERT_EQ(sound[14], 1); // one reserved sector and two FATs, as setFat12 takes them
    ASSERT_EQ(sound[16], 2);
    const unsigned fatSectors = sound[22] | (sound[23] << 8);
    const std::size_t root = (1 + 2 * fatSectors) * 512;
    ASSERT_EQ(std::string(&sound[root], &sound[root + 11]), "A       BIN");
    ASSERT_EQ(std::string(&sound[root + 32], &sound[root + 43]), "B       BIN");
    const std::uint32_t firstA = sound[root + 26] | (sound[root + 27] << 8);
    const std::uint32_t firstB = sound[root + 32 + 26] | (sound[root + 32 + 27] << 8);

    const struct {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> patch;
        std::vector<std::uint8_t> readB; // B.BIN read alone
        std::uint32_t bAfterA, aAfterB;  // bytes read before the shared cluster
    } cases[] = {
        {"B.BIN's entry names A.BIN's first cluster",
         [&](std::vector<unsigned char>& image) {
             image[root + 32 + 26] = static_cast<unsigned char>(firstA);
             image[root + 32 + 27] = static_cast<unsigned char>(firstA >> 8);
         },
         std::vector<std::uint8_t>(a.begin(), a.begin() + 3000), 0, 0},
        {"B.BIN's second cluster leads to A.BIN's sixth",
         [&](std::vector<unsigned char>& image) { setFat12(image, fatSectors, firstB + 1, firstA + 5); },
         [&] {
             std::vector<std::uint8_t> v(b.begin(), b.begin() + 1024);
             v.insert(v.end(), a.begin() + 5 * 512, a.begin() + 5 * 512 + 1976);
             return v;
         }(),
         1024, 5 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> image = sound;
        c.patch(image);
        writeFile(img, image);
        out = fsck(img, &status);
        EXPECT_NE(out.find("share clusters"), std::string::npos) << out;

        FatFS fs(image.data(), image.size());
        EXPECT_EQ(readAll(fs, "A.BIN"), a);
        EXPECT_EQ(readAll(fs, "B.BIN"), c.readB);
        // Each file read to its end, or up to the first cluster the set holds already (a cluster
        // at a time: a read that fails returns nothing).
        auto readWith = [&fs](const char* name, Fat::ChainMarks& used, Fat::FRESULT& error) {
            std::unique_ptr<FatFS::File> f(fs.open(name, used));
            std::vector<std::uint8_t> data;
            std::vector<std::uint8_t> buf(512);
            for (std::uint32_t got; (got = f->read(buf.data(), buf.size())) != 0;)
                data.insert(data.end(), buf.begin(), buf.begin() + got);
            error = f->error();
            return data;
        };
        Fat::FRESULT error = Fat::FR_OK;
        Fat::ChainMarks used;
        EXPECT_EQ(readWith("A.BIN", used, error), a);
        EXPECT_EQ(error, Fat::FR_OK);
        EXPECT_EQ(readWith("B.BIN", used, error),
                  std::vector<std::uint8_t>(c.readB.begin(), c.readB.begin() + c.bAfterA));
        EXPECT_EQ(error, Fat::FR_INT_ERR);

        Fat::ChainMarks reversed;
        EXPECT_EQ(readWith("B.BIN", reversed, error), c.readB);
        EXPECT_EQ(error, Fat::FR_OK);
        EXPECT_EQ(readWith("A.BIN", reversed, error),
                  std::vector<std::uint8_t>(a.begin(), a.begin() + c.aAfterB));
        EXPECT_EQ(error, Fat::FR_INT_ERR);

        Fat::ChainMarks ownA, ownB;
        EXPECT_EQ(readWith("A.BIN", ownA, error), a);
        EXPECT_EQ(readWith("B.BIN", ownB, error), c.readB);
        EXPECT_EQ(error, Fat::FR_OK);
    }

    // With the set, a file's own loop is found at its first repeat, and seeking back and forth
    // along a sound chain passes its clusters again without an error; the other file of the set
    // still reads whole after them.
    std::vector<unsigned char> image = sound;
    setFat12(image, fatSectors, firstA + 9, firstA);
    {
        FatFS fs(image.data(), image.size());
        Fat::ChainMarks used;
        std::unique_ptr<FatFS::File> f(fs.open("A.BIN", used));
        std::vector<std::uint8_t> buf(8000);
        EXPECT_EQ(f->read(buf.data(), buf.size()), 0u);
        EXPECT_EQ(f->error(), Fat::FR_INT_ERR);
        std::unique_ptr<FatFS::File> g(fs.open("B.BIN", used));
        EXPECT_EQ(g->read(buf.data(), buf.size()), 3000u);
    }
    image = sound;
    FatFS fs(image.data(), image.size());
    Fat::ChainMarks used;
    std::unique_ptr<FatFS::File> f(fs.open("A.BIN", used));
    std::vector<std::uint8_t> buf(1000);
    for (const std::uint32_t at : {0u, 3000u, 100u, 7000u, 5120u, 0u, 4000u}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(f->seek(at), at);
        ASSERT_EQ(f->read(buf.data(), buf.size()), 1000u);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), a.begin() + at));
    }
    std::unique_ptr<FatFS::File> g(fs.open("B.BIN", used));
    buf.resize(3000);
    EXPECT_EQ(g->read(buf.data(), buf.size()), 3000u);
    EXPECT_EQ(buf, b);
}

// Volumes that the first entry of a partition table points to, made by sfdisk and mkfs.fat and
// filled by mcopy: the module reads them and writes into them in place. What it wrote passes
// fsck.fat and reads back with mtools; the partition table in front of the volume stays as it was.
TEST(FatInterop, VolumesBehindAPartitionTable)
{
    if (!haveTools() || std::system("PATH=$PATH:/usr/sbin:/sbin command -v sfdisk >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dosfstools, mtools or sfdisk not installed";
    const struct {
        const char* fatArg;
        const char* partitionType;
        std::uint64_t kib;
        Fat::FatType type;
        bool jump; // the boot record's code starts with a jump
    } cases[] = {{"-F 12", "1", 4096, Fat::FatType::Fat12, false},
                 {"-F 16", "6", 32768, Fat::FatType::Fat16, true},
                 {"-F 32 -s 1", "c", 40960, Fat::FatType::Fat32, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatArg);
        TempDir dir;
        const std::string img = dir.file("disk.img");
        makeImageFile(img, (1 << 20) + c.kib * 1024);
        int status = -1;
        std::string out =
            TestSupport::runCommand("echo 'start=2048, type=" + std::string(c.partitionType) +
                                        "' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + quote(img) + " 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out;
        if (c.jump) {
            const std::vector<unsigned char> code = bootRecord(0, 0);
            std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
            f.write(reinterpret_cast<const char*>(code.data()), 14);
        }
        out = TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + std::string(c.fatArg) +
                                          " --offset 2048 " + quote(img) + " " + std::to_string(c.kib) +
                                          " 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        const std::string volume = quote(img + "@@1M");
        const auto data = pattern(70000, 5);
        writeFile(dir.file("data.bin"), data);
        mtools("mmd", "-i " + volume + " ::/SUB", &status);
        ASSERT_EQ(status, 0);
        out =
            mtools("mcopy", "-i " + volume + " " + quote(dir.file("data.bin")) + " ::/SUB/DATA.BIN", &status);
        ASSERT_EQ(status, 0) << out;
        const std::vector<std::uint8_t> before = firstMiB(img);

        {
            FatFS fs(img.c_str());
            EXPECT_EQ(readAll(fs, "SUB/DATA.BIN"), data);
            EXPECT_EQ(Fat::f_type(static_cast<std::uint8_t>(fs.diskNumber())), c.type);
            ASSERT_TRUE(writeAll(fs, "SUB/ADDED.TXT", pattern(3000, 6)));
            ASSERT_TRUE(fs.mkdir("NEW"));
        }
        EXPECT_EQ(firstMiB(img), before);
        out = mtools("mcopy", "-n -i " + volume + " ::/SUB/ADDED.TXT " + quote(dir.file("added")), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(readFile(dir.file("added")), pattern(3000, 6));
        out = mtools("mdir", "-i " + volume + " ::/", &status);
        EXPECT_NE(out.find("NEW          <DIR>"), std::string::npos) << out;
        // fsck.fat checks the volume on its own.
        out = TestSupport::runCommand("dd if=" + quote(img) + " of=" + quote(dir.file("volume.img")) +
                                          " bs=1M skip=1 conv=sparse 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        out = fsck(dir.file("volume.img"), &status);
        EXPECT_EQ(status, 0) << out;
    }
}

namespace
{

struct TypeCase {
    const char* name;
    const char* mkfsArgs;
    unsigned kib;
};

class FatCreateAfterCacheDrops : public ::testing::TestWithParam<TypeCase>
{
};

} // namespace

// Creating a file under a name that a large directory holds truncates that entry, also when the
// directory's name index was built while the cache was emptied again and again (a cache of 16
// sectors, the directory 38): fsck.fat finds no second entry of any name, and mtools reads the
// new contents under each. The names are spread over the whole directory, and one look-up after
// another is answered by the same index until the cache is emptied again.
TEST_P(FatCreateAfterCacheDrops, CreateOfAnExistingNameRewritesIt)
{
    if (!haveTools())
        GTEST_SKIP() << "fsck.fat or mtools not installed";
    const TypeCase& c = GetParam();
    TempDir dir;
    const std::string img = dir.file("disk.img");
    constexpr unsigned kFiles = 600;
    ASSERT_EQ(makeLargeDirectoryImage(img, dir.file("src"), c.mkfsArgs, c.kib, 64 * 1024, kFiles), "");
    std::vector<std::string> names;
    for (unsigned i = 0; i < kFiles; i += 40)
        names.push_back(largeDirectoryName(i));
    names.push_back(largeDirectoryName(kFiles - 1));
    {
        FatFS fs(img.c_str());
        fs.setCacheSectors(16);
        // A look-up past the directory's 64th entry indexes it.
        ASSERT_TRUE(std::unique_ptr<FatFS::File>(fs.open(("DIR/" + largeDirectoryName(500)).c_str())));
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            ASSERT_TRUE(
                writeAll(fs, ("DIR/" + names[i]).c_str(), pattern(900, 50 + static_cast<unsigned>(i))));
        }
    }
    int status = -1;
    std::string out = fsck(img, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string listing = mtools("mdir", "-b -i " + quote(img) + " ::/DIR", &status);
    EXPECT_EQ(status, 0) << listing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::size_t count = 0;
        for (std::size_t at = listing.find(names[i]); at != std::string::npos;
             at = listing.find(names[i], at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << listing.substr(0, 400);
        const std::string copy = dir.file("copy" + std::to_string(i));
        out = mtools("mcopy", "-n -i " + quote(img) + " ::/DIR/" + names[i] + " " + quote(copy), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(readFile(copy) == pattern(900, 50 + static_cast<unsigned>(i))) << "not the new contents";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, FatCreateAfterCacheDrops,
                         ::testing::Values(TypeCase{"Fat12", "-F 12", 2048},
                                           TypeCase{"Fat16", "-F 16", 16384},
                                           TypeCase{"Fat32", "-F 32", 34816}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new file is created while another file's writes have left the FAT32 free-cluster count to
// be written: the sync of the create writes it to the FSInfo sector, and the new file still
// starts empty. The new entry is the last of its directory sector, where the FSInfo sector holds
// its signature. fsck.fat finds the volume sound and mtools reads both files.
TEST(FatInterop, CreateWhileAnotherFileGrowsStartsEmpty)
{
    if (!haveTools())
        GTEST_SKIP() << "fsck.fat or mtools not installed";
    TempDir dir;
    const std::string img = dir.file("disk.img");
    int status = -1;
    std::string out = TestSupport::runCommand(
        "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -s 1 -C " + quote(img) + " 34816 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    {
        FatFS fs(img.c_str());
        for (int i = 0; i < 14; ++i)
            ASSERT_TRUE(writeAll(fs, ("X" + std::to_string(i) + ".TXT").c_str(), pattern(10, i)));
        std::unique_ptr<FatFS::File> growing(fs.create("GROWING.BIN"));
        ASSERT_TRUE(growing);
        ASSERT_EQ(growing->write(pattern(3000, 20).data(), 3000), 3000u);
        std::unique_ptr<FatFS::File> fresh(fs.create("FRESH.TXT"));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->size(), 0u);
        ASSERT_EQ(fresh->write("new", 3), 3u);
    }
    out = fsck(img, &status);
    EXPECT_EQ(status, 0) << out;
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::vector<std::uint8_t>>{"FRESH.TXT", {'n', 'e', 'w'}},
          {"GROWING.BIN", pattern(3000, 20)}}) {
        SCOPED_TRACE(name);
        const std::string copy = dir.file(name);
        out = mtools("mcopy", "-n -i " + quote(img) + " ::/" + name + " " + quote(copy), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(readFile(copy) == bytes);
    }
}

// A file in two runs of clusters with another file between them (made by mcopy, mdel and mcopy
// again, on every FAT type; fsck.fat finds the images sound) reads the same whatever the size of the reads:
// pieces within a cluster, across cluster ends and runs, and the whole file in one read, from the image file
// and from a copy in memory, alone and with the marks of the file between.
TEST(FatInterop, FragmentedFilesReadTheSameInPiecesOfAnySize)
{
    if (!haveTools())
        GTEST_SKIP() << "dosfstools or mtools not installed";
    const struct {
        const char* fatArg;
        unsigned kib;
    } types[] = {{"-F 12", 1024}, {"-F 16", 8192}, {"-F 32", 34816}};
    const auto a = pattern(20 * 512, 1), b = pattern(10 * 512, 2), c = pattern(60 * 512 + 100, 3);
    for (const auto& t : types) {
        SCOPED_TRACE(t.fatArg);
        TempDir dir;
        const std::string img = dir.file("disk.img");
        int status = -1;
        std::string out =
            TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + std::string(t.fatArg) +
                                        " -s 1 -C " + quote(img) + " " + std::to_string(t.kib) + " 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out;
        writeFile(dir.file("A.BIN"), a);
        writeFile(dir.file("B.BIN"), b);
        writeFile(dir.file("C.BIN"), c);
        out = mtools("mcopy",
                     "-i " + quote(img) + " " + quote(dir.file("A.BIN")) + " " + quote(dir.file("B.BIN")) +
                         " ::",
                     &status);
        ASSERT_EQ(status, 0) << out;
        mtools("mdel", "-i " + quote(img) + " ::/A.BIN", &status);
        ASSERT_EQ(status, 0);
        if (std::string(t.fatArg) == "-F 32") {
            // mtools takes FAT32's next free cluster from the FSInfo sector: "unknown" makes it
            // search from the start, into A.BIN's clusters.
            std::vector<unsigned char> image = readFile(img);
            const std::size_t fsInfo = (image[48] | (image[49] << 8)) * 512u;
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(fsInfo + 0x1EC), 4, 0xFF);
            writeFile(img, image);
        }
        out = mtools("mcopy", "-i " + quote(img) + " " + quote(dir.file("C.BIN")) + " ::", &status);
        ASSERT_EQ(status, 0) << out;
        out = mtools("mshowfat", "-i " + quote(img) + " ::/C.BIN", &status);
        ASSERT_NE(out.find("> <"), std::string::npos) << "C.BIN is not in two runs: " << out;
        out = fsck(img, &status);
        ASSERT_EQ(status, 0) << out;

        std::unique_ptr<FatFS> inMemory(FatFS::load(img));
        ASSERT_TRUE(inMemory);
        FatFS onDisk(img.c_str());
        for (FatFS* fs : {inMemory.get(), &onDisk}) {
            SCOPED_TRACE(fs == &onDisk ? "image file" : "in memory");
            for (const std::size_t piece :
                 {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                  std::size_t{3 * 512 + 7}, std::size_t{25 * 512}, c.size()}) {
                SCOPED_TRACE(piece);
                Fat::ChainMarks used;
                std::unique_ptr<FatFS::File> between(fs->openForReading("B.BIN", used));
                ASSERT_TRUE(between);
                std::vector<std::uint8_t> bytes(b.size());
                ASSERT_EQ(between->read(bytes.data(), bytes.size()), b.size());
                EXPECT_EQ(bytes, b);
                std::unique_ptr<FatFS::File> f(fs->openForReading("C.BIN", used));
                ASSERT_TRUE(f);
                std::vector<std::uint8_t> data, buf(piece);
                for (std::uint32_t got; (got = f->read(buf.data(), buf.size())) != 0;)
                    data.insert(data.end(), buf.begin(), buf.begin() + got);
                EXPECT_EQ(f->error(), Fat::FR_OK);
                EXPECT_TRUE(data == c);
            }
        }
    }
}
