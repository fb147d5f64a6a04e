// The files of the device jobs: the dump written plain or zipped (checked with cmp and unzip),
// an unwritable target, and the rule a firmware image must pass before it goes to a device.
#include "SyncService/DeviceDumpFile.h"
#include "SyncService/FirmwareImageRule.h"

#include "Common/FileUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace
{

std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

// The expected name repeats the tm fields as given, so the name has to be formed from local time,
// the same zone in which mktime reads them; tm_mon counts from zero, and tm_isdst of -1 lets
// mktime decide whether summer time applies.
TEST(DeviceDumpFileTest, NameIsTheLocalTime)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 1;
    t.tm_min = 2;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    EXPECT_EQ(Vermila::deviceDumpFileName(std::mktime(&t)), "devdump-20261215T010203.bin");
}

TEST(DeviceDumpFileTest, PlainAndZipped)
{
    TestSupport::TempDir dir;
    // 1025 bytes from the pattern: the values repeat only every 256 bytes and neighbours always
    // differ by 31, so a shifted, shortened or padded copy cannot match.
    const auto bytes = pattern(1025);
    const std::string plain = dir.file("dump.bin");
    const auto written = Vermila::writeDeviceDump(plain, false, bytes, std::time(nullptr));
    ASSERT_TRUE(written.ok()) << written.reason;
    TestSupport::writeFileBytes(dir.file("expected.bin"), bytes);
    // cmp exits with status 0 only for byte-identical files; where it is not installed, the plain
    // check is skipped and the test goes on to the zipped part.
    if (TestSupport::haveTool("cmp")) {
        int status = -1;
        TestSupport::runCommand("cmp '" + plain + "' '" + dir.file("expected.bin") + "'", &status);
        EXPECT_EQ(status, 0);
    }

    // Zipped: the entry is written in the current directory and stays there.
    const fs::path previous = fs::current_path();
    // The entry file is created relative to the current directory, so the writer runs inside the
    // temporary directory, and the old directory is restored before any assertion can end the test
    // early.
    fs::current_path(dir.path());
    // One time value feeds both the writer and deviceDumpFileName, so the expected entry name
    // matches even if the clock ticks between the calls.
    const std::time_t when = std::time(nullptr);
    const std::string archive = dir.file("dump.zip");
    const auto zipped = Vermila::writeDeviceDump(archive, true, bytes, when);
    fs::current_path(previous);
    ASSERT_TRUE(zipped.ok()) << zipped.reason << " " << zipped.zipStatus;
    const std::string entry = Vermila::deviceDumpFileName(when);
    EXPECT_EQ(TestSupport::readFileBytes(dir.file(entry)), bytes);
    if (!TestSupport::haveTool("unzip"))
        GTEST_SKIP() << "unzip is missing";
    int status = -1;
    // unzip -t checks the archive's integrity; -Z1 lists only entry names, one per line, so
    // exactly one entry gives its name followed by a single newline.
    const std::string test = TestSupport::runCommand("unzip -t '" + archive + "'", &status);
    EXPECT_EQ(status, 0) << test;
    const std::string list = TestSupport::runCommand("unzip -Z1 '" + archive + "'", &status);
    EXPECT_EQ(list, entry + "\n");
    EXPECT_TRUE(std::regex_match(entry, std::regex("devdump-[0-9]{8}T[0-9]{6}\\.bin")));
}

TEST(DeviceDumpFileTest, UnwritableTargetFails)
{
    TestSupport::TempDir dir;
    // A file under directories that do not exist cannot be created: the result must set
    // fileFailed, must not be ok, and must still explain why.
    const auto written = Vermila::writeDeviceDump(dir.file("missing/dir/dump.bin"), false, pattern(10), 0);
    EXPECT_TRUE(written.fileFailed);
    EXPECT_FALSE(written.ok());
    EXPECT_FALSE(written.reason.empty());
}

TEST(FirmwareImageRuleTest, SizeAndDigest)
{
    // 1057 bytes, so that a 31-byte prefix and a copy one byte short can also be tried against
    // digests of other lengths.
    const auto image = pattern(32 + 1025);
    const std::string sha = Util::calcChecksum(image.data(), image.size());
    std::string lower = sha;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<std::uint8_t> big(Vermila::kMaxFirmwareImage + 1, 0);
    const std::vector<std::uint8_t> thirtyTwo = pattern(32);
    const struct {
        const std::vector<std::uint8_t>* data;
        std::size_t size;
        std::string sha;
        bool ok;
    } cases[] = {
        {&image, image.size(), sha, true},
        {&image, image.size(), lower, true},
        {&thirtyTwo, 32, Util::calcChecksum(thirtyTwo.data(), 32), true},
        {&image, 31, Util::calcChecksum(image.data(), 31), false},
        {&big, big.size(), "", false},
        {&image, image.size(), "", false},
        {&image, image.size(), std::string(64, '0'), false},
        {&image, image.size() - 1, sha, false},
    };
    for (const auto& c : cases) {
        std::string reason;
        // Each case passes the pointer and the size apart, so a size shorter than the buffer is
        // tried; a 32-byte image passes while 31 bytes fail, even with a matching digest.
        EXPECT_EQ(Vermila::acceptFirmwareImage(c.data->data(), c.size, c.sha, reason), c.ok) << c.size;
        // The reason string is filled exactly when the image is refused.
        EXPECT_EQ(reason.empty(), c.ok);
    }
}

} // namespace
