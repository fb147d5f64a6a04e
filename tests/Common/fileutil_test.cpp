/*
 * Tests the file helpers in Util against real files in a per-process directory that the fixture
 * creates before each test and removes after it. Reading comes in two families. One fills a new[]
 * buffer and a size through out-pointers and leaves both untouched on failure. The other fills a
 * boost::scoped_array and zeroes the size on failure. Further tests cover whole-file writes, a
 * checksum compared with the sha256sum tool, XML element slicing from a stream, path helpers, an
 * XOR checksum and the piece-by-piece Util::Stream reader.
 */
#include "Common/FileUtil.h"

#include "Common/debug.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

class FileUtilTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id in the name keeps concurrent runs apart, and any leftover directory with
        // the same name is removed first.
        mDir = fs::path(::testing::TempDir()) / ("fileutil_" + std::to_string(::getpid()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
    }
    void TearDown() override { fs::remove_all(mDir); }

    // Binary mode lets embedded NUL and 0xFF bytes land unchanged; the full path comes back as a
    // string for the calls under test.
    std::string write(const std::string& name, const std::string& content)
    {
        const fs::path p = mDir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    static std::string contents(const fs::path& p) { return TestSupport::readFileText(p); }

    fs::path mDir;
};

TEST_F(FileUtilTest, PointerFamilyReadsWholeFiles)
{
    const std::string file = write("data.bin", std::string("a\0b\xFF", 4));
    unsigned char* buffer = nullptr;
    // Size starts at 99 so the test sees a successful read overwrite it.
    unsigned long size = 99;
    ASSERT_TRUE(Util::readFileToBuffer(file.c_str(), &buffer, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("a\0b\xFF", 4));
    delete[] buffer;

    buffer = nullptr;
    // An empty file still yields a non-null buffer of zero bytes, which the caller must delete[]
    // like any other.
    ASSERT_TRUE(Util::readFileToBuffer(boost::filesystem::path(write("empty", "")), &buffer, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_NE(buffer, nullptr);
    delete[] buffer;
}

TEST_F(FileUtilTest, PointerFamilyFailureLeavesOutputsAlone)
{
    unsigned char sentinel = 0;
    unsigned char* buffer = &sentinel;
    unsigned long size = 77;
    // A missing file and a directory must both fail through both overloads; the sentinel pointer
    // and the size 77 show no output was touched.
    for (const fs::path& bad : {mDir / "missing", mDir}) { // a missing file, a directory
        EXPECT_FALSE(Util::readFileToBuffer(bad.c_str(), &buffer, &size)) << bad;
        EXPECT_FALSE(Util::readFileToBuffer(boost::filesystem::path(bad.string()), &buffer, &size)) << bad;
        EXPECT_EQ(buffer, &sentinel);
        EXPECT_EQ(size, 77u);
    }
}

TEST_F(FileUtilTest, NullOutPointersAreLoggedAssertions)
{
    std::string lines;
    // The callback is a captureless lambda, so it reaches the local string through this static
    // pointer.
    static std::string* s_lines = nullptr;
    s_lines = &lines;
    Vermila::setDebugLogCallback([](LogLevel, const char* line) {
        *s_lines += line;
        *s_lines += '\n';
        return false;
    });
    const std::string file = write("x", "x");
    unsigned long size = 0;
    unsigned char* buffer = nullptr;
    // Each null out-pointer is logged as an assertion at error level and makes the call return
    // false; the file keeps its content.
    EXPECT_FALSE(Util::readFileToBuffer(file.c_str(), nullptr, &size));
    EXPECT_FALSE(Util::readFileToBuffer(file.c_str(), &buffer, nullptr));
    EXPECT_FALSE(Util::writeFileFromBuffer(file.c_str(), nullptr, 1));
    Vermila::setDebugLogCallback(nullptr);
    EXPECT_NE(lines.find("'pBuffer'"), std::string::npos) << lines;
    EXPECT_NE(lines.find("'pSize'"), std::string::npos) << lines;
    // The assertion text must begin right after the "] " that ends the log line's prefix.
    EXPECT_EQ(lines.find("[ERROR] Assert failed: "), lines.find("] [ERROR] Assert failed: ") + 2) << lines;
    EXPECT_EQ(contents(file), "x");
}

TEST_F(FileUtilTest, ArrayFamily)
{
    // On success the array is replaced by one of the file's size. On failure the size is set to 0
    // and the current array is kept.
    boost::scoped_array<unsigned char> buffer(new unsigned char[1]);
    unsigned long size = 5;
    ASSERT_TRUE(Util::readFileToBuffer(write("d", "hello"), buffer, size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), size), "hello");

    ASSERT_TRUE(Util::readFileToBuffer(boost::filesystem::path(write("e", "")), buffer, size));
    EXPECT_EQ(size, 0u);

    unsigned char* kept = buffer.get();
    size = 9;
    EXPECT_FALSE(Util::readFileToBuffer((mDir / "missing").string(), buffer, size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer.get(), kept);
}

TEST_F(FileUtilTest, ShortReadIsAFailure)
{
    // A sysfs attribute reports a size of 4096 bytes but holds only a few: the read falls short
    // of the size taken at opening.
    const char* file = "/sys/devices/system/cpu/online";
    std::ifstream probe(file, std::ios::binary | std::ios::ate);
    // The test is skipped where the file is absent or reports 16 bytes or fewer, since then the
    // read may not fall short.
    if (!probe || probe.tellg() <= 16)
        GTEST_SKIP() << "no sysfs file that claims more than it holds";
    unsigned char sentinel = 0;
    unsigned char* buffer = &sentinel;
    unsigned long size = 77;
    EXPECT_FALSE(Util::readFileToBuffer(file, &buffer, &size));
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(size, 77u);
    boost::scoped_array<unsigned char> array;
    // For the array family a short read zeroes the size and leaves the array empty.
    EXPECT_FALSE(Util::readFileToBuffer(std::string(file), array, size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(array.get(), nullptr);
}

TEST_F(FileUtilTest, WriteReplacesWholeFiles)
{
    const fs::path file = mDir / "out.bin";
    const unsigned char data[] = {1, 2, 3, 0, 255};
    EXPECT_TRUE(Util::writeFileFromBuffer(file.c_str(), data, sizeof data));
    EXPECT_EQ(contents(file), std::string("\x01\x02\x03\x00\xFF", 5));
    EXPECT_TRUE(Util::writeFileFromBuffer(boost::filesystem::path(file.string()), data, 2));
    EXPECT_EQ(contents(file), "\x01\x02");
    // Zero bytes still create the file, truncated from its previous two bytes to empty.
    EXPECT_TRUE(Util::writeFileFromBuffer(file.c_str(), data, 0));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);

    EXPECT_FALSE(Util::writeFileFromBuffer((mDir / "no" / "such" / "dir").c_str(), data, 1));
    EXPECT_FALSE(Util::writeFileFromBuffer("", data, 1));
    // Nothing but the written file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(mDir), fs::directory_iterator()), 1);
}

TEST_F(FileUtilTest, FailedFinalFlushIsReported)
{
    if (!fs::is_character_file("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // A full disk: every write to /dev/full fails, at the latest when the data is flushed. A
    // device is written in place, never replaced by a regular file.
    std::vector<unsigned char> big(1 << 20, 'x');
    // Both a 1-byte and a 1 MiB write must fail on /dev/full, whether the error shows during the
    // writes or only at the final flush.
    EXPECT_FALSE(Util::writeFileFromBuffer("/dev/full", big.data(), 1));
    EXPECT_FALSE(Util::writeFileFromBuffer(boost::filesystem::path("/dev/full"), big.data(), big.size()));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // /dev/null accepts everything, so the same write succeeds there and the device also stays in
    // place.
    if (fs::is_character_file("/dev/null")) {
        EXPECT_TRUE(Util::writeFileFromBuffer("/dev/null", big.data(), big.size()));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
}

TEST_F(FileUtilTest, ResolvePath)
{
    // The expectations map out resolvePath: an empty path gives ".", a path that does not exist
    // falls back to the current directory, and an existing relative name comes back unchanged.
    EXPECT_EQ(Util::resolvePath(""), ".");
    EXPECT_EQ(Util::resolvePath((mDir / "missing").string()), fs::current_path().string());
    const fs::path cwd = fs::current_path();
    fs::current_path(mDir);
    write("here", "");
    EXPECT_EQ(Util::resolvePath("here"), "here");
    fs::current_path(cwd);
}

TEST_F(FileUtilTest, ChecksumEqualsSha256sum)
{
    // Fixed uppercase hex digests are checked for empty input given as a null pointer, and for the
    // three bytes "abc".
    EXPECT_EQ(Util::calcChecksum(nullptr, 0),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Util::calcChecksum(abc, 3), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sha256sum missing";
    // The lengths cover empty input, sizes around the 64-byte SHA-256 block and its 55-byte
    // single-block limit, and many blocks. The pattern (i*131+7)&0xFF makes neighbouring bytes
    // differ, for example 7 then 138.
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{64}, std::size_t{100000}}) {
        std::string content;
        for (std::size_t i = 0; i < length; ++i)
            content += static_cast<char>((i * 131 + 7) & 0xFF);
        const std::string file = write("sum.bin", content);
        const std::string out = (mDir / "sum.txt").string();
        ASSERT_EQ(std::system(("sha256sum " + file + " >" + out).c_str()), 0);
        // sha256sum prints the digest in lowercase followed by the file name, so the first 64
        // characters are upper-cased to match calcChecksum.
        std::string expected = contents(out).substr(0, 64);
        for (auto& ch : expected)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(Util::calcChecksum(reinterpret_cast<const unsigned char*>(content.data()), content.size()),
                  expected)
            << length;
    }
}

struct SliceResult {
    std::string rest, element, left;
};

// Returns what streamNodeSlice wrote to rest, what it wrote to element, and what was left unread
// in the input.
SliceResult slice(const std::string& name, const std::string& input, bool stop)
{
    std::istringstream in(input);
    std::stringstream rest, element;
    Util::streamNodeSlice(name, in, rest, element, stop);
    return {rest.str(), element.str(),
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

TEST(StreamNodeSlice, Table)
{
    struct Case {
        const char* name;
        const char* input;
        bool stop;
        const char* rest;
        const char* element;
        const char* left;
    };
    // In the first row the text inside <b> moves to element while rest keeps the empty tags; with
    // stop set, reading ends after the element closes and "</a>" stays unread. If no bare <b>
    // opener appears (attribute, self-closing or absent), rest gets the whole input and element
    // only the opening tag. In the nested row the first closing tag ends the element.
    const std::vector<Case> cases = {
        {"b", "<a><b>x</b></a>", false, "<a><b></b></a>", "<b>x</b>", ""},
        {"b", "<a><b>x</b></a>", true, "<a><b></b>", "<b>x</b>", "</a>"},
        {"b", "<a><c/></a>", false, "<a><c/></a>", "<b>", ""},
        {"b", "<a><b id=\"1\">x</b></a>", false, "<a><b id=\"1\">x</b></a>", "<b>", ""},
        {"b", "<a><b/></a>", false, "<a><b/></a>", "<b>", ""},
        {"b", "<<b>x</b>", false, "<<b>x</b>", "<b>", ""},
        {"b", "<b>1<b>2</b>3</b>", false, "<b></b>3</b>", "<b>1<b>2</b>", ""},
        {"b", "<a><b>", false, "<a><b>", "<b>", ""},
        {"b", "<b>x</b><c/><b>y</b>", false, "<b></b><c/><b></b>", "<b>x</b>y</b>", ""},
        {"b", "<b>x</b><c/><b>y</b>", true, "<b></b>", "<b>x</b>", "<c/><b>y</b>"},
        {"b", "<b>x</b", false, "<b></b>", "<b>x</b", ""},
        {"Log", "", false, "", "<Log>", ""},
    };
    for (const auto& c : cases) {
        const SliceResult r = slice(c.name, c.input, c.stop);
        EXPECT_EQ(r.rest, c.rest) << c.input;
        EXPECT_EQ(r.element, c.element) << c.input;
        EXPECT_EQ(r.left, c.left) << c.input;
    }
}

TEST(FilePaths, MakeRelative)
{
    // Each result leads from the first path to the second: from /a/b up one level, then into c/d.
    // Equal paths give an empty path, and a trailing slash on the base makes no difference.
    EXPECT_EQ(Util::make_relative("/a/b", "/a/c/d").string(), "../c/d");
    EXPECT_EQ(Util::make_relative("/a/b/", "/a/b/c").string(), "c");
    EXPECT_EQ(Util::make_relative("/a/b", "/a/b").string(), "");
    EXPECT_EQ(Util::make_relative("/a/b/c", "/x").string(), "../../../x");
    const boost::filesystem::path cwd = boost::filesystem::current_path();
    // A relative target is taken as relative to the current directory, so from cwd it comes back
    // as given.
    EXPECT_EQ(Util::make_relative(cwd, "sub/file").string(), "sub/file");
}

TEST(FilePaths, DeSlash)
{
    struct Case {
        std::string in, out;
    };
    // Backslashes become slashes: three backslashes before x collapse to one slash, a
    // backslash-dot-backslash run becomes one slash, and four backslashes give two. Two plain
    // slashes stay, and "a/././b" loses only one "./".
    const std::vector<Case> cases = {
        {"\\\\\\\\", "//"}, {"a/././b", "a/./b"}, {"a//b", "a//b"}, {"c:\\dir\\\\file", "c:/dir/file"},
        {"\\\\\\x", "/x"},  {"\\.\\y", "/y"},     {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        Util::deSlash(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(FileChecksums, XorChecksum)
{
    const unsigned char bytes[] = {0x01, 0x02, 0x04};
    // 0x01 ^ 0x02 ^ 0x04 is 0x07, a 0xF0 seed folds in to give 0xF7, and with no bytes the seed
    // comes back unchanged.
    EXPECT_EQ(Util::xorChecksum(bytes, 3), 0x07);
    EXPECT_EQ(Util::xorChecksum(0xF0, bytes, 3), 0xF7);
    EXPECT_EQ(Util::xorChecksum(0x5A, bytes, 0), 0x5A);
}

TEST_F(FileUtilTest, StreamReadsPieceByPiece)
{
    const std::string file = write("s.bin", "0123456789");
    // read and skip are called on a const Stream and still move its position forward.
    const Util::Stream stream(file);
    ASSERT_EQ(stream.getSize(), 10u);
    char buf[8] = {};
    EXPECT_EQ(stream.read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");
    // After "012" the skip passes over 3 and 4, so the next two bytes read are "56".
    stream.skip(2);
    EXPECT_EQ(stream.read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "56");
    // A short read tells how much it got and leaves the rest of the buffer alone.
    std::fill(std::begin(buf), std::end(buf), 'z');
    EXPECT_EQ(stream.read(buf, 8), 3u);
    EXPECT_EQ(std::string(buf, 8), "789zzzzz");
    EXPECT_EQ(stream.read(buf, 1), 0u);
}

TEST_F(FileUtilTest, StreamOnMissingFileOrPastTheEnd)
{
    // A missing file, like a directory below, gives size 0, reads return 0 bytes, and the buffer
    // stays as it was.
    const Util::Stream missing((mDir / "missing").string());
    EXPECT_EQ(missing.getSize(), 0u);
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(missing.read(buf, 4), 0u);
    missing.skip(1);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    const Util::Stream dir(mDir.string());
    EXPECT_EQ(dir.getSize(), 0u);

    const Util::Stream stream(write("s", "abc"));
    stream.skip(10);
    EXPECT_EQ(stream.read(buf, 1), 0u);
    // Skipping ~0ul, the largest unsigned long, must leave the position at or past the end rather
    // than wrapping back into the file.
    stream.skip(~0ul);
    EXPECT_EQ(stream.read(buf, 1), 0u);
}

} // namespace
