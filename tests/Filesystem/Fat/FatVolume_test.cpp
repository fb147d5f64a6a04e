// The volume wrapper: drive numbers, paths, disk control, memory and file images, files and
// listings, and the checks of sector ranges.
#include "Filesystem/Fat/Fat.h"

#include "Common/Exceptions.h"
#include "FatTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

using Vermila::FatFS;
using namespace FatTest;

namespace
{

std::vector<std::string> listNames(FatFS& fs, const char* dir)
{
    std::vector<std::string> names;
    FatFS::iterator it = fs.readDir(dir);
    // The iterator from readDir is advanced once before the first name is read, so only what
    // follows that first step counts as an entry. Names come back in directory order, which later
    // checks compare as vectors.
    for (++it; !it.isEnd(); ++it)
        names.push_back(it.fileName());
    return names;
}

} // namespace

// Each live volume holds one drive number from 0 to 9. The eleventh construction throws, the ten
// earlier volumes still format and write, and destroying drive 0 frees its number for the next
// volume.
TEST(FatVolume, EleventhVolumeFailsAndDriveNumbersAreReused)
{
    std::vector<std::unique_ptr<FatFS>> volumes;
    for (int i = 0; i < 10; ++i) {
        volumes.push_back(std::make_unique<FatFS>(1ULL << 20));
        EXPECT_EQ(volumes.back()->diskNumber(), i);
    }
    // The object is built inside the macro, so the AssertException comes from the constructor
    // itself.
    EXPECT_THROW(FatFS eleventh(1ULL << 20), AssertException);
    // The first ten keep working.
    for (auto& v : volumes) {
        ASSERT_TRUE(v->format());
        std::unique_ptr<FatFS::File> f(v->create("a.txt"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write("xyz", 3), 3u);
    }
    // Destroying the first volume releases drive 0, and the next construction gets 0 back rather
    // than 10.
    volumes.front().reset();
    FatFS again(1ULL << 20);
    EXPECT_EQ(again.diskNumber(), 0);
}

TEST(FatVolume, BuildFilenameTable)
{
    // Drive 3 needs three volumes before it.
    FatFS v0(4096), v1(4096), v2(4096), v3(4096);
    ASSERT_EQ(v3.diskNumber(), 3);
    // buildFilename puts the volume's own drive in front. A given "0:" prefix is replaced by "3:".
    // A path with no drive gains a leading slash, so "dir/a.txt" becomes "3:/dir/a.txt". "0:a.txt"
    // keeps no slash, and the empty path becomes the root "3:/".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"dir/a.txt", "3:/dir/a.txt"},
        {"/a.txt", "3:/a.txt"},
        {"0:/a.txt", "3:/a.txt"},
        {"0:a.txt", "3:a.txt"},
        {"", "3:/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v3.buildFilename(c.in), c.out) << c.in;
}

// ioctl code 1 reports the sector count and code 2 the sector size. A 1 MiB memory image is
// 1048576 / 512 = 2048 sectors. A 1,000,000-byte file is 1953.125 sectors, and only the 1953 whole
// ones count.
TEST(FatVolume, SectorCountsOfMemoryAndFileImages)
{
    FatFS memory(1ULL << 20);
    std::uint32_t sectors = 0;
    ASSERT_TRUE(memory.ioctl(1, &sectors));
    EXPECT_EQ(sectors, 2048u);
    std::uint16_t sectorSize = 0;
    memory.ioctl(2, &sectorSize);
    EXPECT_EQ(sectorSize, 512u);

    TempDir dir;
    // A fill of 0 writes real zero bytes instead of leaving a sparse hole.
    makeImageFile(dir.file("img"), 1000000, 0);
    FatFS file(dir.file("img").c_str());
    ASSERT_TRUE(file.ioctl(1, &sectors));
    EXPECT_EQ(sectors, 1953u);
}

TEST(FatVolume, MissingImageFileFailsConstruction)
{
    TempDir dir;
    // A missing image makes the constructor throw, while load reports the same case by returning
    // nullptr.
    EXPECT_THROW(FatFS v(dir.file("missing").c_str()), AssertException);
    EXPECT_EQ(FatFS::load(dir.file("missing")), nullptr);
    // No drive number was used up by the failed construction.
    FatFS next(4096);
    EXPECT_EQ(next.diskNumber(), 0);
}

TEST(FatVolume, FormattedFileImageTakesFilesDirectoriesAndListsShortNames)
{
    TempDir dir;
    const std::string img = dir.file("ff.img");
    // The image starts as all 0xFF bytes, so format and the later writes must set every byte the
    // file system relies on instead of finding zeros.
    makeImageFile(img, 1ULL << 20, 0xFF);
    {
        FatFS fs(img.c_str());
        ASSERT_TRUE(fs.format());
        std::unique_ptr<FatFS::File> f(fs.create("hello.txt"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write("hello", 5), 5u);
        f.reset();
        EXPECT_TRUE(fs.mkdir("logs"));
        // A second mkdir of an existing directory fails.
        EXPECT_FALSE(fs.mkdir("logs"));
        std::unique_ptr<FatFS::File> g(fs.create("logs/along.bin"));
        ASSERT_TRUE(g);
        g.reset();

        const std::vector<std::string> root = listNames(fs, "/");
        // Listings give upper-case 8.3 short names, whatever case the name was created with.
        EXPECT_EQ(std::set<std::string>(root.begin(), root.end()),
                  (std::set<std::string>{"HELLO.TXT", "LOGS"}));
        FatFS::iterator it = fs.readDir("logs");
        std::set<std::string> sub;
        for (++it; !it.isEnd(); ++it) {
            sub.insert(it.fileName());
            if (it.fileName() == "ALONG.BIN")
                EXPECT_TRUE(it.isFile());
            else
                EXPECT_TRUE(it.isDir()) << it.fileName();
        }
        // A subdirectory lists its "." and ".." entries, and both report isDir.
        EXPECT_EQ(sub, (std::set<std::string>{".", "..", "ALONG.BIN"}));
        // readDir of a missing directory gives an iterator that is already at its end after the
        // first advance.
        FatFS::iterator missing = fs.readDir("nothing");
        ++missing;
        EXPECT_TRUE(missing.isEnd());
    }
    // The in-process checks run before the skip. fsck.fat -n then checks the image without
    // changing it, and the test expects exit status 0.
    if (!haveTools())
        GTEST_SKIP() << "fsck.fat or mtools not installed";
    int status = -1;
    const std::string out =
        TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + quote(img) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST(FatVolume, OpenCreateReadSeekAndClose)
{
    FatFS fs(1ULL << 20);
    ASSERT_TRUE(fs.format());
    EXPECT_EQ(fs.open("missing.txt"), nullptr);
    EXPECT_EQ(fs.open("no/such/dir.txt"), nullptr);

    const auto data = pattern(5000, 1);
    {
        std::unique_ptr<FatFS::File> f(fs.create("data.bin"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write(data.data(), data.size()), data.size());
    }
    {
        // open matches names without regard to case: "DATA.BIN" finds the file created as
        // "data.bin".
        std::unique_ptr<FatFS::File> f(fs.open("DATA.BIN"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), 5000u);
        std::vector<std::uint8_t> back(6000);
        // Reading 6000 bytes from a 5000-byte file stops at the end and returns 5000.
        EXPECT_EQ(f->read(back.data(), back.size()), 5000u);
        back.resize(5000);
        EXPECT_EQ(back, data);
        EXPECT_EQ(f->seek(1234), 1234u);
        std::uint8_t b[3];
        EXPECT_EQ(f->read(b, 3), 3u);
        EXPECT_EQ(0, std::memcmp(b, data.data() + 1234, 3));
        // Overwrite in the middle.
        EXPECT_EQ(f->seek(10), 10u);
        EXPECT_EQ(f->write("ABC", 3), 3u);
        f->close();
        // After close, the handle reads nothing and reports size 0.
        EXPECT_EQ(f->read(b, 3), 0u);
        EXPECT_EQ(f->size(), 0u);
    }
    {
        std::unique_ptr<FatFS::File> f(fs.open("data.bin"));
        ASSERT_TRUE(f);
        std::vector<std::uint8_t> back(5000);
        EXPECT_EQ(f->read(back.data(), back.size()), 5000u);
        EXPECT_EQ(0, std::memcmp(back.data() + 10, "ABC", 3));
        // Seeking past the end extends the file with zeros.
        EXPECT_EQ(f->seek(9000), 9000u);
        EXPECT_EQ(f->size(), 9000u);
    }
    {
        // create of an existing file empties it.
        std::unique_ptr<FatFS::File> f(fs.create("data.bin"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), 0u);
    }
    std::unique_ptr<FatFS::File> f(fs.open("data.bin"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 0u);
}

// Names are 8.3 short names only; anything else is refused, never shortened to a "~1" alias.
TEST(FatVolume, NamesThatCannotBeCreated)
{
    FatFS fs(1ULL << 20);
    ASSERT_TRUE(fs.format());
    ASSERT_TRUE(fs.mkdir("dir"));
    // create and mkdir both refuse every name here. They include wildcards, reserved characters, a
    // base over 8 characters or an extension over 3, two dots, an empty base, a space, control
    // characters, a trailing slash, "." and "..", and a bad name inside an existing directory.
    for (const char* bad : {"a*b",     "what?",      "x<y",    "..",    ".",    "dir/",    "longfilename.txt",
                            "a+b.txt", "ABCDEFGHI",  "A.TEXT", "A.B.C", ".TXT", "a b.txt", "a,b",
                            "a;b",     "a=b",        "a[1]",   "a|b",   "a:b",  "a\"b",    "a\x7F",
                            "a\x01",   "dir/a+b.txt"}) {
        std::unique_ptr<FatFS::File> f(fs.create(bad));
        EXPECT_FALSE(f) << bad;
        EXPECT_FALSE(fs.mkdir(bad)) << bad;
    }
    // Accepted names are stored in upper case. "-", "_", "~" and "$" are allowed, and a trailing
    // dot is dropped, so "x." becomes "X".
    for (const auto& [name, listed] :
         std::vector<std::pair<std::string, std::string>>{{"readme", "README"},
                                                          {"a-b_c~1.$$$", "A-B_C~1.$$$"},
                                                          {"dir/Mixed.Txt", "DIR/MIXED.TXT"},
                                                          {"x.", "X"}}) {
        std::unique_ptr<FatFS::File> f(fs.create(name.c_str()));
        EXPECT_TRUE(f) << name;
        std::unique_ptr<FatFS::File> g(fs.open(listed.c_str()));
        EXPECT_TRUE(g) << listed;
    }
    // Root entries appear in creation order, with the directory made first.
    EXPECT_EQ(listNames(fs, "/"), (std::vector<std::string>{"DIR", "README", "A-B_C~1.$$$", "X"}));
    EXPECT_EQ(listNames(fs, "dir"), (std::vector<std::string>{".", "..", "MIXED.TXT"}));
    // A missing parent directory makes both create and mkdir fail.
    std::unique_ptr<FatFS::File> f(fs.create("missingdir/a.txt"));
    EXPECT_FALSE(f);
    EXPECT_FALSE(fs.mkdir("missingdir/sub"));
}

TEST(FatVolume, LoadAndSaveAreExact)
{
    TempDir dir;
    const std::string img = dir.file("src.img");
    {
        makeImageFile(img, 2ULL << 20, 0);
        FatFS fs(img.c_str());
        ASSERT_TRUE(fs.format());
        std::unique_ptr<FatFS::File> f(fs.create("keep.txt"));
        ASSERT_TRUE(f);
        f->write("keep", 4);
    }
    // The inner block destroys the file and the volume before the image is loaded, so load sees
    // what they wrote. The loaded buffer is the whole 2 MiB file.
    std::unique_ptr<FatFS> loaded(FatFS::load(img));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getBufferSize(), 2ULL << 20);
    ASSERT_TRUE(loaded->save(dir.file("copy.img")));
    EXPECT_EQ(readFile(dir.file("copy.img")), readFile(img));

    // A file-backed volume saves its data too, and an unwritable target is reported.
    FatFS fileBacked(img.c_str());
    ASSERT_TRUE(fileBacked.save(dir.file("copy2.img")));
    EXPECT_EQ(readFile(dir.file("copy2.img")), readFile(img));
    // save returns false when the target's directory does not exist.
    EXPECT_FALSE(loaded->save(dir.file("no/such/dir/x.img")));
}

TEST(FatVolume, RawAccessChecksTheSectorRange)
{
    std::vector<unsigned char> image(8 * 512, 0xAB);
    FatFS memory(image.data(), image.size());
    std::vector<unsigned char> buf(2 * 512);
    // The image holds 8 sectors (0 to 7). A run of 2 from sector 6 fits, while one from sector 7
    // would need sector 8.
    EXPECT_TRUE(memory.rawRead(buf.data(), 6, 2));
    EXPECT_FALSE(memory.rawRead(buf.data(), 7, 2));
    // Start 0xFFFFFFFF plus one sector would wrap to 0 in 32-bit arithmetic, and the read is still
    // refused.
    EXPECT_FALSE(memory.rawRead(buf.data(), 0xFFFFFFFFu, 1));
    EXPECT_FALSE(memory.rawWrite(buf.data(), 8, 1));
    EXPECT_TRUE(memory.rawWrite(buf.data(), 0, 2));

    TempDir dir;
    makeImageFile(dir.file("f.img"), 8 * 512, 0);
    {
        FatFS file(dir.file("f.img").c_str());
        EXPECT_TRUE(file.rawWrite(buf.data(), 7, 1));
        EXPECT_FALSE(file.rawWrite(buf.data(), 7, 2));
        EXPECT_FALSE(file.rawRead(buf.data(), 8, 1));
        EXPECT_TRUE(file.rawRead(buf.data(), 0, 2));
    }
    // The refused writes past sector 7 did not grow the file beyond its 4096 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.file("f.img")), 8u * 512u);
}

TEST(FatVolume, NewEntriesCarryAFixedValidDate)
{
    std::vector<unsigned char> image(1 << 20);
    FatFS fs(image.data(), image.size());
    ASSERT_TRUE(fs.format());
    std::unique_ptr<FatFS::File> f(fs.create("DATED.TXT"));
    ASSERT_TRUE(f);
    f->write("x", 1);
    f.reset();
    // FAT12 layout of a 1 MiB image: 1 reserved sector, two FATs, then the root directory.
    const unsigned fatSectors = image[22] | (image[23] << 8);
    const std::size_t root = (1 + 2 * fatSectors) * 512;
    // The directory entry starts with the 11-byte name, with the base and the extension each
    // padded with spaces.
    ASSERT_EQ(0, std::memcmp(&image[root], "DATED   TXT", 11));
    // Bytes 24 and 25 of the entry are the last-write date: year since 1980 in bits 9 to 15, month
    // in bits 5 to 8, day in bits 0 to 4. 1980-01-01 encodes as (0 << 9) | (1 << 5) | 1 = 33.
    const unsigned date = image[root + 24] | (image[root + 25] << 8);
    EXPECT_EQ(date >> 9, 0u);        // 1980
    EXPECT_EQ((date >> 5) & 15, 1u); // January
    EXPECT_EQ(date & 31, 1u);        // the first
}
