// The library version texts and the host description.
#include "Common/SystemInfo.h"
#include "Common/version.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>

namespace {

TEST(Version, RescueTable)
{
    struct Case {
        const char* text;
        const char* version;
        const char* revision;
    } cases[] = {
        {"2.7.35-21-gd8a53b0", "2.7.35", "-21-gd8a53b0"},
        {"v 2.7.35", "2.7.35", ""},
        {"2.7.35", "2.7.35", ""},
        {"2.07.035", "2.7.35", ""},
        {"2.7.35.4", "2.7.35", ""},
        {"release 1 . 2 . 3 beta", "1.2.3", "beta"},
        {"2..7.35", "2.7.35", ""},
        {"300.7.35", "44.7.35", ""},
        {"1.2.65535", "1.2.65535", ""},
    };
    for (const auto& c : cases) {
        std::string revision = "old";
        EXPECT_EQ(Util::rescueVermilaVersionString(c.text, revision), c.version) << c.text;
        EXPECT_EQ(revision, c.revision) << c.text;
    }
}

TEST(Version, RescueRefusesTextsWithoutThreeNumbers)
{
    std::string revision;
    EXPECT_THROW(Util::rescueVermilaVersionString("version", revision), std::out_of_range);
    EXPECT_THROW(Util::rescueVermilaVersionString("", revision), std::out_of_range);
    for (const char* text : {"1.2", "1", "1.2-3", "1.2.65536", "1..2"})
        EXPECT_THROW(Util::rescueVermilaVersionString(text, revision), std::invalid_argument) << text;
}

TEST(Version, LibraryVersionAndRevision)
{
    EXPECT_EQ(Vermila::getRevision(), ""); // nothing stored before the first getVersionString
    const std::string version = Vermila::getVersionString();
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    std::string revision;
    EXPECT_EQ(Util::rescueVermilaVersionString(kVermilaVersionNumberGenerated, revision), version);
    EXPECT_EQ(Vermila::getRevision(), revision);
    EXPECT_EQ(std::to_string(Vermila::getVersionMajor()) + "." + std::to_string(Vermila::getVersionMinor()) + "." +
                  std::to_string(Vermila::getVersionPatch()),
              version);
    EXPECT_EQ(Vermila::getBuildNumber(), 0);
    EXPECT_TRUE(std::regex_match(Vermila::getBuildDate(),
                                 std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST(SystemInfo, ReadersTakeTheirKeys)
{
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("zib-sysinfo-%%%%");
    fs::create_directories(dir);
    struct Case {
        const char* osRelease;
        bool found;
        const char* version;
    } cases[] = {
        {"NAME=Debian\nVERSION_ID=\"12\"\n", true, "12"},
        {"VERSION_ID='22.04'\n", true, "22.04"},
        {"VERSION_ID=rolling\n", true, "rolling"},
        {"NAME=Arch\n", false, "keep"},
        {"XVERSION_ID=1\n", false, "keep"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "os-release";
        std::ofstream(file.string()) << c.osRelease;
        std::string version = "keep";
        EXPECT_EQ(Vermila::SystemInfo::readOsReleaseVersion(file.string(), version), c.found) << c.osRelease;
        EXPECT_EQ(version, c.version);
    }
    std::ofstream((dir / "cpuinfo").string()) << "processor\t: 0\nmodel name\t: Test CPU @ 1GHz\nmodel name\t: other\n";
    std::string cpu;
    EXPECT_TRUE(Vermila::SystemInfo::readCpuModelName((dir / "cpuinfo").string(), cpu));
    EXPECT_EQ(cpu, "Test CPU @ 1GHz");
    std::string line = "keep";
    EXPECT_FALSE(Vermila::SystemInfo::readFirstLine((dir / "missing").string(), line));
    EXPECT_EQ(line, "keep");

    // On this machine the three texts come from the system or stay as they were.
    std::string model = "m", os = "o", processor = "p";
    Vermila::getSystemInfo(model, os, processor);
    std::string expected = "o";
    Vermila::SystemInfo::readOsReleaseVersion("/etc/os-release", expected);
    EXPECT_EQ(os, expected);
    fs::remove_all(dir);
}

} // namespace
