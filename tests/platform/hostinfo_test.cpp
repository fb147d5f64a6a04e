// The host description: the Linux readers of the three files, the Linux source over a tree of
// its own, and the process-wide source a test can replace.
#include "platform/hostinfo/FakeHostInfo.h"
#include "platform/hostinfo/HostInfo.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace
{

// Each case writes an os-release text and expects VERSION_ID to be found or not; when it is not
// found, the output keeps "keep". The "XVERSION_ID" case shows that the key must start the line,
// and the first two cases show that double and single quotes are removed from the value.
TEST(SystemInfo, ReadersTakeTheirKeys)
{
    namespace fs = boost::filesystem;
    // Each %% becomes a random character, so runs that happen at the same time get separate
    // directories.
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
        // The temporary stream is flushed and closed at the end of this statement, before the
        // reader opens the file.
        std::ofstream(file.string()) << c.osRelease;
        std::string version = "keep";
        EXPECT_EQ(platform::hostinfo::readOsReleaseVersion(file.string(), version), c.found) << c.osRelease;
        EXPECT_EQ(version, c.version);
    }
    std::ofstream((dir / "cpuinfo").string())
        << "processor\t: 0\nmodel name\t: Test CPU @ 1GHz\nmodel name\t: other\n";
    std::string cpu;
    // Only the first "model name" line counts, so the later "other" line is ignored, and the value
    // is the text after ": ".
    EXPECT_TRUE(platform::hostinfo::readCpuModelName((dir / "cpuinfo").string(), cpu));
    EXPECT_EQ(cpu, "Test CPU @ 1GHz");
    std::string line = "keep";
    // A file that cannot be opened returns false and leaves the output untouched.
    EXPECT_FALSE(platform::hostinfo::readFirstLine((dir / "missing").string(), line));
    EXPECT_EQ(line, "keep");

    // On this machine the three texts come from the system or stay as they were.
    std::string model = "m", os = "o", processor = "p";
    platform::hostinfo::hostInfo().getSystemInfo(model, os, processor);
    std::string expected = "o";
    // The expected value comes from the same reader over the real file, starting from the same
    // "o", so the check holds whether or not the machine has /etc/os-release.
    platform::hostinfo::readOsReleaseVersion("/etc/os-release", expected);
    EXPECT_EQ(os, expected);
    fs::remove_all(dir);
}

// The root is put in front of sys/class/dmi/id/product_name, etc/os-release and proc/cpuinfo; the
// board name "  Test Board \n" comes back trimmed to "Test Board".
TEST(SystemInfo, LinuxSourceReadsBelowItsRoot)
{
    namespace fs = boost::filesystem;
    const fs::path root = fs::temp_directory_path() / fs::unique_path("zib-hostroot-%%%%");
    fs::create_directories(root / "sys/class/dmi/id");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "proc");
    std::ofstream((root / "sys/class/dmi/id/product_name").string()) << "  Test Board \n";
    std::ofstream((root / "etc/os-release").string()) << "VERSION_ID=\"13\"\n";
    std::ofstream((root / "proc/cpuinfo").string()) << "model name : Test CPU\n";
    std::string model = "m", os = "o", processor = "p";
    platform::hostinfo::LinuxHostInfo(root.string()).getSystemInfo(model, os, processor);
    EXPECT_EQ(model, "Test Board");
    EXPECT_EQ(os, "13");
    EXPECT_EQ(processor, "Test CPU");

    // A tree without the files leaves every text as it was.
    model = "m", os = "o", processor = "p";
    // The "empty" path was never created, so every read fails.
    platform::hostinfo::LinuxHostInfo((root / "empty").string()).getSystemInfo(model, os, processor);
    EXPECT_EQ(model + os + processor, "mop");
    fs::remove_all(root);
}

TEST(SystemInfo, ProcessSourceCanBeReplaced)
{
    auto fake = std::make_shared<platform::hostinfo::FakeHostInfo>();
    fake->osVersion = "fake-os";
    platform::hostinfo::setHostInfo(fake);
    std::string model = "m", os = "o", processor = "p";
    platform::hostinfo::hostInfo().getSystemInfo(model, os, processor);
    EXPECT_EQ(model, "m");
    EXPECT_EQ(os, "fake-os");
    EXPECT_EQ(processor, "p");
    // Passing nullptr brings back the system source, as the check below shows; without this, later
    // tests in the process would still see the fake.
    platform::hostinfo::setHostInfo(nullptr);
    std::string expected = "o";
    platform::hostinfo::readOsReleaseVersion("/etc/os-release", expected);
    os = "o";
    platform::hostinfo::hostInfo().getSystemInfo(model, os, processor);
    EXPECT_EQ(os, expected);
}

} // namespace
