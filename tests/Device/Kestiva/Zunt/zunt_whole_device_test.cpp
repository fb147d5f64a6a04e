// The real ZuntDevice (no operation replaced) through a whole load and save against the
// simulated Zunt watch: points of interest and binary areas through the device's own wiring,
// hostile area paths, names and serials, the credentials kept out of the debug log and out of
// the files the library writes, and satellite files longer than their areas.
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"

#include "Device/Kestiva/Zunt/ZuntCredentials.h"
#include "Device/Kestiva/Zunt/ZuntTaskLink.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using namespace ZuntTest;

namespace
{

// A watch with one new move, three binary areas and two points of interest.
Sim::SimZuntState wholeWatch()
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false", 100, 300}};
    state.areas = {{"Apps", 1000, 64, "0"}, {"Rules", 2000, 64, ""}, {"TrainingProgram", 4000, 4096, ""}};
    state.pois = {{"Hut", 2, "2016-05-03T10:11:12", 1200, 1}, {"Lake", 3, "2016-05-03T11:00:00", 30000, 2}};
    return state;
}

// What the web service adds before a save: user rules (the Apps area) and an empty plan list
// (the TrainingProgram area).
void addServiceData(pt::ptree& tree)
{
    tree.put_child("userdevicerules", pt::ptree());
    tree.put_child("tml.Plans", pt::ptree());
}

std::string wholeSha256sum(const fs::path& scratch, const Bytes& bytes)
{
    const std::string file = (scratch / "sum.bin").string();
    TestSupport::writeFileBytes(file, bytes);
    const std::string out = TestSupport::runCommand("sha256sum " + file);
    fs::remove(file);
    return boost::algorithm::to_upper_copy(out.substr(0, 64));
}

std::string finalizeText(const std::string& checksum)
{
    return boost::algorithm::to_upper_copy(checksum.substr(0, checksum.find('\0')));
}

Bytes pmemRange(const Bytes& pmem, std::size_t from, std::size_t length)
{
    return Bytes(pmem.begin() + static_cast<std::ptrdiff_t>(from),
                 pmem.begin() + static_cast<std::ptrdiff_t>(from + length));
}

std::vector<std::string> pointNames(const pt::ptree& list)
{
    std::vector<std::string> names;
    for (const auto& [key, point] : list)
        if (key == "WayPoint")
            names.push_back(point.get<std::string>("Name", ""));
    return names;
}

// Every regular file below `root`, relative to it.
std::vector<std::string> filesBelow(const fs::path& root)
{
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() || it->is_symlink())
            files.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

bool fileHolds(const fs::path& file, const std::string& text)
{
    const Bytes bytes = TestSupport::readFileBytes(file.string());
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

} // namespace

TEST(ZuntWholeDevice, PoisAndAreasThroughTheDevicesOwnWiring)
{
    if (!TestSupport::haveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    Sim::SimZuntState state = wholeWatch();
    ZuntRig r(state);
    r.sim().watch().setPMem(patternPMem(65536));
    r.device.reset();
    ZuntDevice zunt(r.rig.host);
    const fs::path data = r.data.path();
    TestSupport::TempDir scratch{"zunt_sum_"};

    ASSERT_EQ(zunt.loadDevice(), DEVICE_RESULT_OK);
    pt::ptree& tree = zunt.getDeviceTree();
    // Points: flags become actions, the watch's "no altitude" is dropped.
    const pt::ptree& pois = tree.get_child("tml.WayPoints");
    EXPECT_EQ(pointNames(pois), (std::vector<std::string>{"Hut", "Lake"}));
    EXPECT_EQ(pois.front().second.get<std::string>("action", ""), "new");
    EXPECT_EQ(pois.front().second.get<int>("Altitude"), 1200);
    EXPECT_EQ(pois.back().second.get<std::string>("action", ""), "delete");
    EXPECT_FALSE(pois.back().second.get_optional<std::string>("Altitude"));
    // The area list in the watch's order, and the move beside it.
    std::vector<std::string> areaNames;
    for (const auto& [key, area] : tree.get_child("tml.BinaryDataAreas"))
        areaNames.push_back(area.get<std::string>("Name") + "@" + area.get<std::string>("Address"));
    EXPECT_EQ(areaNames, (std::vector<std::string>{"Apps@1000", "Rules@2000", "TrainingProgram@4000"}));
    EXPECT_EQ(TestSupport::readFileBytes((data / "binlog_1234-2016-05-01T10_00_00.bin").string()),
              pmemRange(patternPMem(65536), 100, 200));

    // The service renames a point and brings rules and plans; the device saves its own tree.
    tree.get_child("tml.WayPoints").front().second.put("Name", "Hut north");
    addServiceData(tree);
    r.sim().clearRequests();
    ASSERT_EQ(zunt.saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(r.count(11, 4), 1u) << "the watch's points are erased once";
    const auto saved = r.sim().files().stream(Sim::SimStream::Pois);
    ASSERT_TRUE(saved);
    const std::string savedText = Sim::decodeZuntBlob(*saved);
    EXPECT_NE(savedText.find("<Name>Hut north</Name>"), std::string::npos) << savedText;
    EXPECT_NE(savedText.find("<Name>Lake</Name>"), std::string::npos) << savedText;
    EXPECT_EQ(savedText.find("action"), std::string::npos) << "host-side keys stay on the host";

    // Apps (the 8-byte empty store) and the 12-byte plan header went to their addresses, each
    // finalised with the SHA-256 of the bytes now in the watch; the Rules area was not touched.
    const Bytes pmem = r.sim().watch().pmem();
    const auto finals = r.sim().watch().finalizes();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].address, 1000u);
    EXPECT_EQ(finalizeText(finals[0].checksum), wholeSha256sum(scratch.path(), pmemRange(pmem, 1000, 8)));
    EXPECT_EQ(finals[1].address, 4000u);
    EXPECT_EQ(finalizeText(finals[1].checksum), wholeSha256sum(scratch.path(), pmemRange(pmem, 4000, 12)));
    EXPECT_EQ(pmemRange(pmem, 2000, 64), pmemRange(patternPMem(65536), 2000, 64));
    for (const char* image : {"Apps.bin", "Rules.bin", "TrainingProgram.bin"})
        EXPECT_FALSE(fs::exists(data / image)) << image << " is deleted after the finalize";

    // The watch now reports those checksums: a second load and save writes no area.
    state.areas[0].checksum = finalizeText(finals[0].checksum);
    state.areas[2].checksum = finalizeText(finals[1].checksum);
    r.install(state);
    ASSERT_EQ(zunt.loadDevice(), DEVICE_RESULT_OK);
    addServiceData(zunt.getDeviceTree());
    r.sim().clearRequests();
    ASSERT_EQ(zunt.saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(r.count(11, 22), 0u);
    EXPECT_EQ(r.count(11, 23), 0u) << "the stored move is not read again";
    EXPECT_EQ(r.sim().watch().finalizes().size(), 2u);
}

TEST(ZuntWholeDevice, HostileAreaPathsNamesAndSerialsStayInTheDataDirectory)
{
    TestSupport::TempDir root{"zunt_whole_"};
    const fs::path data = root.path() / "data";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    const fs::path victim = outside / "victim.bin";
    TestSupport::writeFileBytes(victim.string(), Bytes(16, 0xEE));
    TestSupport::writeFileBytes((data / "Apps.bin").string(), Bytes(4, 1));
    fs::create_symlink(victim, data / "Rules.bin");

    // Serial and move times from the watch that would name files elsewhere.
    Sim::SimZuntState state = wholeWatch();
    state.logBook = {{"../../escape", "false", 0, 10}, {"/abs/olute", "false", 10, 20}};
    Sim::NspSimConfig config = zuntConfig();
    config.serial = "../../x";
    ZuntRig r(state, config);
    r.sim().watch().setPMem(patternPMem(65536));
    r.library()->setDataPath(boost::filesystem::path(data.string()));
    r.library()->load();
    r.device.reset();
    ZuntDevice zunt(r.rig.host);
    ASSERT_EQ(zunt.loadDevice(), DEVICE_RESULT_OK);

    struct Case {
        std::string name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"Apps", victim.string()},
        {"Apps", (data / ".." / "outside" / "victim.bin").string()},
        {"Apps", "../outside/victim.bin"},
        {"Apps", "/etc/passwd"},
        {"TrainingProgram", (data / "Apps.bin").string()}, // another area's image
        {"Rules", (data / "Rules.bin").string()},          // a link out of the data directory
        {"Rules", victim.string()},                        // the file that link points to
        {"../outside/victim", victim.string()},
        {"../outside/victim", (data / ".." / "outside" / "victim.bin").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.path);
        pt::ptree settings;
        pt::ptree entry;
        entry.put("Name", c.name);
        entry.put("Address", 1000);
        entry.put("Size", 64);
        entry.put("Checksum", "0");
        entry.put("PathToFile", c.path);
        entry.put("ChecksumServer", std::string(64, 'F'));
        settings.put_child("tml.BinaryDataAreas", pt::ptree()).push_back({"BinaryDataArea", entry});
        r.sim().clearRequests();
        zunt.saveSettings(settings);
        EXPECT_EQ(r.count(11, 22), 0u) << "nothing written to the watch";
        EXPECT_EQ(r.count(11, 24) + r.count(11, 39), 0u) << "nothing finalised";
        EXPECT_EQ(TestSupport::readFileBytes(victim.string()), Bytes(16, 0xEE));
        EXPECT_TRUE(fs::exists(data / "Apps.bin"));
        EXPECT_TRUE(fs::is_symlink(data / "Rules.bin"));
    }

    // Whatever the names, everything the load and the saves wrote is in the data directory.
    std::vector<std::string> elsewhere;
    for (const std::string& file : filesBelow(root.path()))
        if (file.rfind("data/", 0) != 0 && file != "outside/victim.bin")
            elsewhere.push_back(file);
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
    std::size_t moves = 0;
    for (const auto& entry : fs::directory_iterator(data))
        moves += entry.path().filename().string().rfind("binlog_", 0) == 0;
    EXPECT_EQ(moves, 2u);
}

TEST(ZuntWholeDevice, CredentialsStayOutOfTheLogAndTheStoredFiles)
{
    const std::string user = "secret.owner@example.org", key = "Q7W8E9R0T1Y2U3";
    Sim::SimZuntState state = wholeWatch();
    state.userName = user;
    state.userKey = key;
    ZuntRig r(state);
    r.sim().watch().setPMem(patternPMem(65536));
    r.device.reset();
    TestSupport::LogCapture log; // after the rig, which sets the debug level itself
    ZuntDevice zunt(r.rig.host);
    zunt.start();

    ASSERT_EQ(zunt.loadDevice(), DEVICE_RESULT_OK);
    pt::ptree& tree = zunt.getDeviceTree();
    EXPECT_TRUE(tree.get_child_optional("tml.DeviceSettings.Name")) << "the rest of the settings is kept";
    EXPECT_FALSE(tree.get_child_optional("tml.DeviceSettings.Personal.QoveloCredentials"))
        << "the credentials never enter the device tree";
    addServiceData(tree);
    ASSERT_EQ(zunt.saveDevice(), DEVICE_RESULT_OK);
    for (const std::string& text : r.pathWrites())
        EXPECT_EQ(text.find(key), std::string::npos) << text;
    const auto settingsSaved = r.sim().files().stream(Sim::SimStream::Settings);
    ASSERT_TRUE(settingsSaved);
    EXPECT_EQ(Sim::decodeZuntBlob(*settingsSaved).find(key), std::string::npos);

    // The credential operations themselves, on the same device and link.
    Zunt::ZuntTaskLink link(zunt, boost::filesystem::path(r.data.path().string()));
    std::string gotUser, gotKey;
    ASSERT_EQ(Zunt::ZuntCredentials::loadQVCredentials(link, gotUser, gotKey), DEVICE_RESULT_OK);
    EXPECT_EQ(gotUser, user);
    EXPECT_EQ(gotKey, key);
    ASSERT_EQ(Zunt::ZuntCredentials::saveQVCredentials(link, user, key), DEVICE_RESULT_OK);

    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(user), std::string::npos) << line;
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    // No file of the data directory holds a credential; one that did would have to be the
    // owner's alone (0600).
    const std::vector<std::string> files = filesBelow(r.data.path());
    EXPECT_FALSE(files.empty());
    for (const std::string& name : files) {
        const fs::path file = r.data.path() / name;
        const bool holds = fileHolds(file, user) || fileHolds(file, key);
        EXPECT_FALSE(holds) << name;
        struct stat st {
        };
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << name;
        if (holds) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
}

// Satellite files through the device: the area takes a file's first "Size" bytes and nothing
// past its end, and the finalise carries the SHA-256 of the whole file (the sync hands the file
// behind a 4-byte length, so a file of Size - 3 bytes already arrives longer than the area).
TEST(ZuntWholeDevice, SatelliteFilesFillTheirAreaUnderTheWholeFilesChecksum)
{
    if (!TestSupport::haveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    constexpr std::uint32_t kGps = 8000, kGlonass = 12000, kSize = 300;
    Sim::SimZuntState state;
    state.areas = {{"GpsSGEE", kGps, kSize, ""}, {"GlonassSGEE", kGlonass, kSize, ""}};
    ZuntRig r(state);
    r.device.reset();
    ZuntDevice zunt(r.rig.host);
    TestSupport::TempDir scratch{"zunt_sum_"};
    const struct {
        const char* what;
        std::size_t length;
        bool glonass;
    } cases[] = {
        {"shorter than the area", kSize - 100, false},
        {"as long as the area", kSize, false},
        {"the sync's buffer of a file of Size - 3 bytes", kSize + 1, false},
        {"twice the area", 2 * kSize, false},
        {"twice the GLONASS area", 2 * kSize, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.sim().watch().setPMem(patternPMem(65536));
        Bytes file(c.length);
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>(i * 13 + c.length);
        const std::uint32_t address = c.glonass ? kGlonass : kGps;
        const std::size_t finalizesBefore = r.sim().watch().finalizes().size();
        ASSERT_EQ(c.glonass ? zunt.updateGlonass(file.data(), file.size())
                            : zunt.updateSgee(file.data(), file.size()),
                  DEVICE_RESULT_OK);
        const std::size_t written = std::min<std::size_t>(c.length, kSize);
        const Bytes pmem = r.sim().watch().pmem();
        EXPECT_EQ(pmemRange(pmem, address, written), Bytes(file.begin(), file.begin() + written));
        EXPECT_EQ(pmemRange(pmem, address + written, kSize + 16 - written),
                  pmemRange(patternPMem(65536), address + written, kSize + 16 - written))
            << "nothing past the file or the area";
        const auto finals = r.sim().watch().finalizes();
        ASSERT_EQ(finals.size(), finalizesBefore + 1);
        EXPECT_EQ(finals.back().address, address);
        EXPECT_EQ(finalizeText(finals.back().checksum), wholeSha256sum(scratch.path(), file));
    }
}
