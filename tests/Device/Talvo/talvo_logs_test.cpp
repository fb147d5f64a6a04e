// TalvoDevice's log directories against the simulator and an offline FAT image, with the log
// library in a scratch data directory; the stored files are checked with xmllint.
#include "tests/Device/Talvo/TalvoRig.h"

#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

using namespace TalvoTest;
namespace pt = boost::property_tree;

namespace
{

// Event directory on the simulated device's file system; the first two tests and
// fillEventDirectory put their logs under it.
constexpr const char* kEventDir = "0:/taevlog";
// Stored name of LOG0001.BIN: log type, serial, the device file name without its extension, then
// the log's date and time with ':' turned into '_', ending in .tml.
constexpr const char* kStored1 = "event-1234-LOG0001-2016-05-01T10_20_30.tml";
// Same scheme as kStored1: LOG0003.BIN dated 2016-05-02T08:00:00 becomes
// event-1234-LOG0003-2016-05-02T08_00_00.tml.
constexpr const char* kStored3 = "event-1234-LOG0003-2016-05-02T08_00_00.tml";

// Progress callback in the form setProgressCB takes. The context is the std::vector<float>
// registered with it, and each fraction is appended, so a test can compare the whole sequence of
// reports.
void recordProgress(void* context, Task::DeviceTask*, float fraction)
{
    static_cast<std::vector<float>*>(context)->push_back(fraction);
}

// Event logs carry serial 1234, the serial the rig's device reports as device.serial. The depth
// lands in the stored file as Samples.Depth, where the first test expects 7; the image test passes
// 9 to make its two event logs differ beyond their dates.
Bytes eventLog(const std::string& dateTime, std::uint8_t depth = 7)
{
    return logFile("DeviceDebugLog", dateTime, "1234", depth);
}

// The five entries of the event directory in the simulator's listing order: a subdirectory,
// the count file, two logs and between them a log whose name has no '.'.
void fillEventDirectory(Sim::NspSimFiles& files)
{
    files.addDirectory(kEventDir);
    files.addDirectory("0:/taevlog/SUB");
    // The count file sits beside the logs and is not itself stored; only the two .BIN logs end up
    // in the data directory.
    files.setFile("0:/taevlog/FILECNT.DAT", Bytes{3, 0, 0, 0});
    files.setFile("0:/taevlog/LOG0001.BIN", eventLog("2016-05-01T10:20:30"));
    // The name without '.' is logged as an unexpected file name and skipped, so no stored file or
    // library entry comes from it.
    files.setFile("0:/taevlog/LOG0002", eventLog("2016-05-01T11:00:00"));
    files.setFile("0:/taevlog/LOG0003.BIN", eventLog("2016-05-02T08:00:00"));
}

// The library's log entries of the device, without the time of storing.
std::vector<std::string> libraryEntries(Vermila::LogLibrary& library)
{
    std::vector<std::string> out;
    // getDeviceLogs gives a tree whose children are the logs, so the fields are read from
    // log.second.
    for (const auto& log : library.getDeviceLogs("1234")) {
        std::string line;
        for (const char* key : {"LogTime", "Filename", "DeviceFilename", "LogType", "SwVersion"})
            line += std::string(key) + "=" + log.second.get<std::string>(key, "<none>") + " ";
        // SyncedTime is only checked for presence and kept out of the line, because it depends on
        // when the log was stored.
        EXPECT_FALSE(log.second.get<std::string>("SyncedTime", "").empty());
        out.push_back(line);
    }
    return out;
}

// xmllint --noout prints nothing for a well-formed file, so only its exit status is looked at.
// Output is folded into stdout with 2>&1, and the path is single-quoted for the shell.
bool xmllintAccepts(const fs::path& file)
{
    int status = 0;
    // The status is set by runCommand through the pointer; it stays 0 if runCommand never writes
    // it.
    TestSupport::runCommand("xmllint --noout '" + file.string() + "' 2>&1", &status);
    return status == 0;
}

// A macro rather than a function, because GTEST_SKIP returns from the enclosing test body. Inside
// a helper it would only return from the helper.
#define REQUIRE_FAT_TOOLS()                                                                                  \
    if (!Sim::haveFatTools())                                                                                \
    GTEST_SKIP() << "mkfs.fat, mmd and mcopy are needed to build FAT images"

} // namespace

TEST(TalvoLogs, StoresNewLogsAndReportsProgress)
{
    TalvoRig rig;
    // The capture is opened before the load so the device's skip and read messages are recorded.
    TestSupport::LogCapture log;
    fillEventDirectory(rig.files());
    std::vector<float> progress;
    rig.device->setProgressCB(&recordProgress, &progress);

    ASSERT_EQ(rig.device->loadEventLogs(), DEVICE_RESULT_OK);
    EXPECT_EQ(progress, (std::vector<float>{0.6f, 1.0f, 1.0f}));
    // The expected listings here and below are in name order, which is how filesBelow's result is
    // compared.
    EXPECT_EQ(filesBelow(rig.data.path), (std::vector<std::string>{kStored1, kStored3, "library.xml"}));
    // contains() matches the text as logged, so the message is quoted letter for letter.
    EXPECT_TRUE(log.contains("Talvo: Unexcpected log filename -> skiping file"));
    EXPECT_TRUE(log.contains("Talvo: reading log file 0:/taevlog/LOG0001.BIN"));

    // The stored file is the decoded tree as XML, readable by a reader of our own and xmllint.
    if (TestSupport::haveTool("xmllint")) {
        EXPECT_TRUE(xmllintAccepts(rig.data.path / kStored1));
    }
    pt::ptree stored;
    pt::read_xml((rig.data.path / kStored1).string(), stored);
    EXPECT_EQ(stored.get<std::string>("tml.DeviceDebugLog.Header.DateTime"), "2016-05-01T10:20:30");
    EXPECT_EQ(stored.get<std::string>("tml.DeviceDebugLog.Device.SerialNumber"), "1234");
    EXPECT_EQ(stored.get<int>("tml.DeviceDebugLog.Samples.Depth"), 7);
    // Masking with perms::all ignores bits outside the permission set; only owner read and write
    // may remain.
    EXPECT_EQ(fs::status(rig.data.path / kStored1).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Filename is the name in the data directory, while DeviceFilename keeps the device's own name
    // with its extension. No entry exists for LOG0002.
    EXPECT_EQ(libraryEntries(*rig.store.library),
              (std::vector<std::string>{
                  "LogTime=2016-05-01T10:20:30 Filename=event-1234-LOG0001-2016-05-01T10_20_30.tml "
                  "DeviceFilename=LOG0001.BIN LogType=event SwVersion=2.4.17 ",
                  "LogTime=2016-05-02T08:00:00 Filename=event-1234-LOG0003-2016-05-02T08_00_00.tml "
                  "DeviceFilename=LOG0003.BIN LogType=event SwVersion=2.4.17 "}));
    EXPECT_EQ(rig.device->getDeviceTree().get<std::string>("device.serial"), "1234");

    // A rerun transfers only the log it could not store, and stores nothing.
    const Bytes index = readBytes(rig.data.path / "library.xml");
    const Bytes first = readBytes(rig.data.path / kStored1);
    // Clearing the recorded requests makes count(0) below cover only the rerun.
    rig.sim().clearRequests();
    progress.clear();
    ASSERT_EQ(rig.device->loadEventLogs(), DEVICE_RESULT_OK);
    // Only LOG0002, which was never stored, is fetched again; the two stored logs are recognised
    // by name and not transferred.
    EXPECT_EQ(rig.count(0), 1u);
    EXPECT_EQ(progress, (std::vector<float>{1.0f}));
    EXPECT_EQ(filesBelow(rig.data.path), (std::vector<std::string>{kStored1, kStored3, "library.xml"}));
    EXPECT_EQ(readBytes(rig.data.path / kStored1), first);
    EXPECT_EQ(libraryEntries(*rig.store.library).size(), 2u);
    // The index is not rewritten with other content, since no entry was added.
    EXPECT_EQ(readBytes(rig.data.path / "library.xml"), index);
}

// What the library already holds is recognised by the device file name in any letter case
// (nothing transferred) or, after reading, by the log's own date and time (nothing written,
// progress still reported).
TEST(TalvoLogs, KnownLogsAreNotStoredAgain)
{
    TalvoRig rig;
    rig.files().addDirectory(kEventDir);
    rig.files().setFile("0:/taevlog/LOG0001.BIN", eventLog("2016-05-01T10:20:30"));
    rig.files().setFile("0:/taevlog/LOG0002.BIN", eventLog("2016-06-01T00:00:00"));
    // Matches LOG0002.BIN only by LogTime, under a different device file name. That log is
    // transferred and then dropped after decoding.
    pt::ptree known;
    known.put("LogTime", "2016-06-01T00:00:00");
    known.put("DeviceFilename", "other.bin");
    // Matches LOG0001.BIN only by device file name, in lower case, with an unrelated time. So
    // LOG0001 is never transferred.
    pt::ptree byName;
    byName.put("LogTime", "2001-01-01T00:00:00");
    byName.put("DeviceFilename", "log0001.bin");
    rig.store.library->addDeviceLog(rig.device->getDeviceInfoTree(), known);
    rig.store.library->addDeviceLog(rig.device->getDeviceInfoTree(), byName);
    std::vector<float> progress;
    rig.device->setProgressCB(&recordProgress, &progress);
    TestSupport::LogCapture log;

    ASSERT_EQ(rig.device->loadEventLogs(), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.count(0), 1u); // LOG0002.BIN only
    EXPECT_TRUE(log.contains("LogStore: log already in store, skipping"));
    // Both directory entries still report progress, including the one recognised before transfer.
    EXPECT_EQ(progress, (std::vector<float>{1.0f, 1.0f}));
    // No .tml file is written for either log.
    EXPECT_EQ(filesBelow(rig.data.path), (std::vector<std::string>{"library.xml"}));
}

TEST(TalvoLogs, EmptyDirectoriesAndTheCountFile)
{
    TalvoRig rig;
    std::vector<float> progress;
    rig.device->setProgressCB(&recordProgress, &progress);
    // A listable directory without a count file: progress ends at 1.0, but no library index is
    // created.
    rig.files().addDirectory("0:/dives");
    ASSERT_EQ(rig.device->loadDiveLogs(), DEVICE_RESULT_OK);
    EXPECT_EQ(progress, (std::vector<float>{1.0f}));
    EXPECT_FALSE(fs::exists(rig.data.path / "library.xml"));

    progress.clear();
    // A count of zero leads to the index being written, still with no transfers.
    rig.files().setFile("0:/dives/FILECNT.DAT", Bytes{0, 0, 0, 0});
    ASSERT_EQ(rig.device->loadDiveLogs(), DEVICE_RESULT_OK);
    EXPECT_EQ(progress, (std::vector<float>{1.0f}));
    EXPECT_TRUE(fs::exists(rig.data.path / "library.xml"));
    EXPECT_EQ(rig.count(0), 0u);

    // A log type other than those the load methods use is refused, even for a directory that lists
    // fine.
    EXPECT_EQ(rig.device->processLogDirectory("0:/dives", "sports"), DEVICE_RESULT_ERROR);
}

// Every log that cannot be read, decoded or dated is logged and left out; the rest of the
// directory is still stored.
TEST(TalvoLogs, BadLogsAreSkippedAndTheRestStored)
{
    TalvoRig rig;
    rig.files().addDirectory("0:/rndlogs");
    // Each row gives a file, its content and the message expected for it. A null message means
    // nothing is checked for that row.
    const struct {
        const char* name;
        Bytes content;
        const char* message;
    } cases[] = {
        {"A_GARBAGE.BIN", Bytes{'T', 'B', 'E', 'M', '0', '1', '0', '2', 0xFF, 0xFF, 0x00},
         "Talvo: Failed to parse log A_GARBAGE.BIN ("},
        {"A_NOTBEM.BIN", Bytes{'n', 'o', 'p', 'e'}, "Talvo: Failed to parse log A_NOTBEM.BIN ("},
        {"B_NOHEADER.BIN", logFile("RnDLog", "2016-05-01T10:20:30", "1234", 1, false),
         "Talvo: Log is missing header, skipping it"},
        {"C_NODATE.BIN", logFile("RnDLog", "", "1234"), "Talvo: log C_NODATE.BIN has no Header.DateTime"},
        {"D_BADDATE.BIN", logFile("RnDLog", "2016-13-45T10:20:30", "1234"),
         "Talvo: log D_BADDATE.BIN has an unreadable DateTime"},
        {"E_NOSERIAL.BIN", logFile("RnDLog", "2016-05-01T10:20:31", ""),
         "Talvo: log E_NOSERIAL.BIN has no Device.SerialNumber"},
        {"F_WRONGTYPE.BIN", logFile("DeviceLog", "2016-05-01T10:20:32", "1234"),
         "Talvo: Log is missing header, skipping it"},
        {"G_EMPTY.BIN", Bytes{}, nullptr},
        {"H_READFAILS.BIN", logFile("RnDLog", "2016-05-01T10:20:33", "1234"),
         "Talvo: reading of log H_READFAILS.BIN failed"},
    };
    // The date-times of the readable logs differ by a second each. This keeps any log from being
    // taken for one already stored by its date.
    for (const auto& c : cases)
        rig.files().setFile(std::string("0:/rndlogs/") + c.name, c.content);
    // The fraction .250 is kept in LogTime but dropped from the stored name, which ends in
    // T10_20_34.
    rig.files().setFile("0:/rndlogs/Z_GOOD.BIN", logFile("RnDLog", "2016-05-01T10:20:34.250", "1234"));
    // The read of H_READFAILS.BIN: the files before it that have bytes are read once each.
    rig.sim().setFaults(Sim::parseFaultScript("id=16 sub=1 n=8 error=failed"));
    TestSupport::LogCapture log;

    ASSERT_EQ(rig.device->loadRndLogs(), DEVICE_RESULT_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
    EXPECT_EQ(filesBelow(rig.data.path),
              (std::vector<std::string>{"library.xml", "rnd-1234-Z_GOOD-2016-05-01T10_20_34.tml"}));
    ASSERT_EQ(libraryEntries(*rig.store.library).size(), 1u);
    EXPECT_EQ(rig.store.library->getDeviceLogs("1234").get<std::string>("Log.LogTime"),
              "2016-05-01T10:20:34.250");
}

TEST(TalvoLogs, LoadDeviceNeedsOneListableDirectory)
{
    TalvoRig rig;
    // With no log directory listable at all, loading the device fails.
    EXPECT_EQ(rig.device->loadDevice(), DEVICE_RESULT_ERROR);
    rig.files().addDirectory("0:/dives");
    rig.files().setFile("0:/dives/DIVE0001.LOG", logFile("DeviceLog", "2019-07-04T12:00:00", "1234"));
    // One listable directory is enough for the load to succeed; the directories that cannot be
    // listed do not make it fail.
    EXPECT_EQ(rig.device->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(filesBelow(rig.data.path),
              (std::vector<std::string>{"dive-1234-DIVE0001-2019-07-04T12_00_00.tml", "library.xml"}));
}

// Serials and device file names are only ever one safe component of a name in the data
// directory: nothing is read, written or deleted outside it.
TEST(TalvoLogs, HostileNamesStayInTheDataDirectory)
{
    TalvoRig rig;
    rig.files().addDirectory("0:/dives");
    // Serials with path separators, "..", ".", a newline, and device names with dots, backslashes,
    // a space or CON. Each pair is stored under a name built from both.
    const struct {
        const char* serial;
        const char* name;
    } cases[] = {
        {"../../../../tmp/talvo_evil", "A.BIN"},
        {"..", "B.BIN"},
        {"/etc/passwd", "C.BIN"},
        {"1234", "...BIN"},
        {"1234", "..\\..\\E.BIN"},
        {"1234", " .BIN"},
        {"12\n34", "CON.BIN"},
        {".", ".BIN"},
    };
    // Each log gets its own minute, so none is skipped as already stored by date. Otherwise the
    // counts at the end would fall short.
    int minute = 0;
    for (const auto& c : cases) {
        char when[32];
        // The formatted date has 19 characters, well within the 32-byte buffer.
        std::snprintf(when, sizeof when, "2018-01-01T00:%02d:00", minute++);
        rig.files().setFile(std::string("0:/dives/") + c.name, logFile("DeviceLog", when, c.serial));
    }
    ASSERT_EQ(rig.device->loadDiveLogs(), DEVICE_RESULT_OK);
    const auto stored = filesBelow(rig.data.path);
    // Every case is stored, plus library.xml.
    EXPECT_EQ(stored.size(), std::size(cases) + 1);
    for (const std::string& name : stored) {
        SCOPED_TRACE(name);
        // No '/' and no leading '.' means each stored name is a single entry in the data
        // directory, not a hidden or parent reference.
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name.front(), '.');
    }
    // The place the first serial would reach if it were used as a path.
    EXPECT_FALSE(fs::exists("/tmp/talvo_evil"));
    EXPECT_EQ(libraryEntries(*rig.store.library).size(), std::size(cases));
}

// The same FAT image, read offline and served by the simulator, gives the same stored files
// and library entries.
TEST(TalvoLogs, ImageModeAndLiveModeStoreTheSame)
{
    REQUIRE_FAT_TOOLS();
    ScratchDir dir("img");
    const std::string image = (dir.path / "talvo.img").string();
    // buildFatImage returns an error text, empty on success. Entries with std::nullopt are
    // directories and the rest are files with those bytes.
    ASSERT_EQ(Sim::buildFatImage(image,
                                 {{"dives", std::nullopt},
                                  {"dives/DIVE0001.LOG", logFile("DeviceLog", "2019-07-04T12:00:00", "1234")},
                                  {"rndlogs", std::nullopt},
                                  {"rndlogs/FILECNT.DAT", Bytes{1, 0, 0, 0}},
                                  {"rndlogs/RND0001.BIN", logFile("RnDLog", "2017-03-03T03:03:03", "1234")},
                                  {"taevlog", std::nullopt},
                                  {"taevlog/FILECNT.DAT", Bytes{2, 0, 0, 0}},
                                  {"taevlog/LOG0001.BIN", eventLog("2016-05-01T10:20:30")},
                                  {"taevlog/LOG0003.BIN", eventLog("2016-05-02T08:00:00", 9)}}),
              "");

    // Results are copied out of each block so both rigs can be compared after they are gone.
    std::vector<std::string> liveFiles, imageFiles, liveEntries, imageEntries;
    std::vector<Bytes> liveBytes, imageBytes;
    {
        TalvoRig rig;
        ASSERT_EQ(Sim::serveFatImage(rig.files(), image), "");
        ASSERT_EQ(rig.device->loadDevice(), DEVICE_RESULT_OK);
        // The live run goes through the simulator's requests of kind 1; the image run at 299 makes
        // none.
        EXPECT_GT(rig.count(1), 0u);
        liveFiles = filesBelow(rig.data.path);
        // library.xml is left out of the byte comparison because its entries carry the time of
        // storing, which differs between runs.
        for (const auto& f : liveFiles)
            if (f != "library.xml")
                liveBytes.push_back(readBytes(rig.data.path / f));
        liveEntries = libraryEntries(*rig.store.library);
    }
    {
        TalvoRig rig;
        ASSERT_TRUE(rig.device->setImageFile(image));
        ASSERT_EQ(rig.device->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(rig.count(1), 0u);
        imageFiles = filesBelow(rig.data.path);
        for (const auto& f : imageFiles)
            if (f != "library.xml") {
                imageBytes.push_back(readBytes(rig.data.path / f));
                if (TestSupport::haveTool("xmllint")) {
                    EXPECT_TRUE(xmllintAccepts(rig.data.path / f)) << f;
                }
            }
        imageEntries = libraryEntries(*rig.store.library);
    }
    EXPECT_EQ(imageFiles,
              (std::vector<std::string>{"dive-1234-DIVE0001-2019-07-04T12_00_00.tml", kStored1, kStored3,
                                        "library.xml", "rnd-1234-RND0001-2017-03-03T03_03_03.tml"}));
    EXPECT_EQ(liveFiles, imageFiles);
    EXPECT_EQ(liveBytes, imageBytes);
    EXPECT_EQ(liveEntries, imageEntries);
    // One dive log, one R&D log and two event logs.
    EXPECT_EQ(imageEntries.size(), 4u);
}
