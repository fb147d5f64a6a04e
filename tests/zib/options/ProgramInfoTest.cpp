// The program line, the driver list, the version parser and the version check.
#include "zib/ProgramInfo.h"
#include "zib/Options.h"

#include "Common/version.h"
#include "Device/DeviceFactory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace
{

// Not quiet and not forced: the program line, then an empty line.
TEST(PrintName, WritesLineAndEmptyLine)
{
    program_name = "zib";
    quiet = 0;
    testing::internal::CaptureStdout();
    print_name(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "zib " + Vermila::getVersionString() + " build on " + Vermila::getBuildDate() + ") \n\n");
}

// quiet 1 suppresses the line unless the call passes true to force it.
TEST(PrintName, QuietUnlessForced)
{
    program_name = "zib";
    quiet = 1;
    testing::internal::CaptureStdout();
    print_name(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    print_name(true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("zib "), std::string::npos);
}

// A class factory that is only registered here, to give the driver list a class name.
EndDevice* createNothing(void*, DeviceInfoCache&)
{
    return nullptr;
}

// Registers one class and two device names matched to it; each PrintDrivers test calls this before
// printing.
void registerTwoEntries()
{
    DeviceFactory::appInstance()->addDeviceClass("Ostrel", &createNothing);
    DeviceFactory::appInstance()->addDeviceMatch("Tuvaro Ferrox", "Ostrel", nullptr);
    DeviceFactory::appInstance()->addDeviceMatch("Tuvaro Ferrox 2", "Ostrel", nullptr);
}

// Not quiet: a heading, one tab-indented entry per device name, then an empty line.
TEST(PrintDrivers, HeadingTabsAndEmptyLine)
{
    registerTwoEntries();
    quiet = 0;
    testing::internal::CaptureStdout();
    print_drivers();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Supported devices:\n\tTuvaro Ferrox (class Ostrel)\n\tTuvaro Ferrox 2 (class Ostrel)\n\n");
}

// Quiet drops the heading, the tabs and the trailing empty line.
TEST(PrintDrivers, QuietListsEntriesOnly)
{
    registerTwoEntries();
    quiet = 1;
    testing::internal::CaptureStdout();
    print_drivers();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tuvaro Ferrox (class Ostrel)\nTuvaro Ferrox 2 (class Ostrel)\n");
}

// A major of -1 marks text that must be refused; minor and build are then ignored.
struct VersionCase {
    const char* text;
    int major, minor, build; // -1: rejected
};

// gtest calls this to show the parameter in failure messages, so a failing case prints its quoted
// text.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class ParseVersion : public testing::TestWithParam<VersionCase>
{
};

TEST_P(ParseVersion, Table)
{
    const VersionCase& c = GetParam();
    // Refusal must be std::invalid_argument and no other exception type.
    if (c.major < 0) {
        EXPECT_THROW(parseVersion(c.text), std::invalid_argument) << c.text;
        return;
    }
    const ProgramVersion v = parseVersion(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.build, c.build) << c.text;
}

// Empty parts are skipped ("1..2.3" gives 1,2,3) and a fourth part is dropped. Major and minor
// keep only eight bits: 256 gives 0, 300 gives 300-256 = 44. The build takes up to 65535, but
// 70000 is refused rather than wrapped. Cases are named by their index.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseVersion,
    testing::Values(VersionCase{"2.7.35", 2, 7, 35}, VersionCase{"1..2.3", 1, 2, 3},
                    VersionCase{".1.2.3.", 1, 2, 3}, VersionCase{"3.0.0.9", 3, 0, 0},
                    VersionCase{"256.1.1", 0, 1, 1}, VersionCase{"1.300.65535", 1, 44, 65535},
                    VersionCase{"007.08.0009", 7, 8, 9}, VersionCase{"1.2.70000", -1, 0, 0},
                    VersionCase{"1.2.x", -1, 0, 0}, VersionCase{"1. 2.3", -1, 0, 0},
                    VersionCase{"1.2.-3", -1, 0, 0}, VersionCase{"1.2.+3", -1, 0, 0},
                    VersionCase{"1.2", -1, 0, 0}, VersionCase{"", -1, 0, 0}, VersionCase{"...", -1, 0, 0},
                    VersionCase{"<html>", -1, 0, 0}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::to_string(info.index); });

// A version source that counts its downloads and can fail by throwing an int, which is not derived
// from std::exception.
class FakeSource : public VersionTextSource
{
  public:
    explicit FakeSource(std::string text, bool fail = false) : mText(std::move(text)), mFail(fail) {}
    std::string download() override
    {
        ++calls;
        if (mFail)
            throw 42; // the web client's error is no std::exception
        return mText;
    }
    int calls = 0;

  private:
    std::string mText;
    bool mFail;
};

// Formats a version as "major.minor.build", the form parseVersion reads back.
std::string versionText(ProgramVersion v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

// Versions are built relative to the program's own: one build newer, and the next major with
// zeros. The tests therefore hold for any real version string.
TEST(CheckVersion, ComparesTrimmedPublishedText)
{
    const ProgramVersion own = parseVersion(Vermila::getVersionString());
    ProgramVersion newer = own;
    newer.build = static_cast<std::uint16_t>(own.build + 1);
    ProgramVersion nextMajor = own;
    nextMajor.major = static_cast<std::uint8_t>(own.major + 1);
    nextMajor.minor = 0;
    nextMajor.build = 0;

    struct Case {
        std::string published;
        std::string trimmed;
        bool newer;
    };
    const Case table[] = {
        {" " + versionText(newer) + "\n", versionText(newer), true},
        {"\t" + versionText(own) + "\r\n", versionText(own), false},
        {versionText(nextMajor) + ".9", versionText(nextMajor) + ".9", true},
        {"0.0.1", "0.0.1", false},
        {"<html><body>Not here</body></html>\n", "<html><body>Not here</body></html>", false},
        {"", "", false},
    };
    // Each row uses a fresh source and starts the text as "before", to show that check_version
    // overwrites it with the trimmed download and downloads exactly once.
    for (const Case& c : table) {
        FakeSource source(c.published);
        std::string text = "before";
        EXPECT_EQ(check_version(text, source), c.newer) << c.published;
        EXPECT_EQ(text, c.trimmed);
        EXPECT_EQ(source.calls, 1);
    }
}

// A failing download propagates to the caller as it was thrown, and the output text keeps its old
// value.
TEST(CheckVersion, DownloadFailureReachesCaller)
{
    FakeSource source("", true);
    std::string text = "kept";
    EXPECT_THROW(check_version(text, source), int);
    EXPECT_EQ(text, "kept");
}

} // namespace
