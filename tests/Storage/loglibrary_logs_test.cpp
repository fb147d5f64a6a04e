// Log options from "Devices.xml", log entries, status classes, pending logs and deletion.
#include "StorageTestUtil.h"

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

class LogOptionsTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        mDevices = mRoot / "config" / "Devices.xml";
        writeFile(mDevices, readFile(fs::path(ZIB_SOURCE_DIR) / "tests/Storage/data/Devices.xml"));
        // Each call of the locator bumps mReads before handing out the copied file.
        // CachePerModelAndVersionUntilLoad reads that count as the number of times the library
        // went back to Devices.xml instead of using a cached result.
        lib.setDevicesFileLocator([this] {
            ++mReads;
            return mDevices;
        });
    }
    // The name of the first child of the selected options.
    std::string pick(const std::string& model, const std::string& version)
    {
        // readLogOptions returning false gives "none". This keeps a failed lookup apart from one
        // that succeeded but selected options with no child elements.
        ptree options;
        if (!lib.readLogOptions(model, version, options))
            return "none";
        // The attribute node is skipped so the result names the first real child element. Options
        // that carry only attributes fall through to "empty".
        for (const auto& c : options)
            if (c.first != "<xmlattr>")
                return c.first;
        return "empty";
    }
    fs::path mDevices;
    int mReads = 0;
};

// Each row is one independent lookup against the copied Devices.xml, and the expected names follow
// from the model and version conditions in that file. Models X, Y and Unknown, and Kestrel at
// 1.6.6, fit no entry and make readLogOptions return false. Kestrel with an empty version is
// expected to select the same options as 1.6.10 and 1.6.11.
TEST_F(LogOptionsTest, SelectionByModelAndVersionConditions)
{
    struct Row {
        const char* model;
        const char* version;
        const char* expected;
    };
    const Row rows[] = {
        {"Kestrel", "1.6.9", "second"},
        {"Kestrel", "1.6.7", "third"},
        {"Kestrel", "1.6.11", "first"},
        {"Kestrel", "1.6.10", "first"},
        {"Kestrel", "1.6.8", "second"},
        {"Kestrel", "", "first"},
        {"Kestrel", "1.6.6", "none"},
        {"X", "", "none"},
        {"Y", "", "none"},
        {"Plain", "5.0.0", "plain"},
        {"Unknown", "", "none"},
    };
    // Streaming model and version into the failure message names the row that failed.
    for (const auto& r : rows)
        EXPECT_EQ(pick(r.model, r.version), r.expected) << r.model << " " << r.version;
}

TEST_F(LogOptionsTest, FirstFittingEntryWithoutOptionsEndsTheLookup)
{
    // Model Bare fits an entry that has no options. The test expects false and a debug line, not a
    // search on through the later entries.
    EXPECT_EQ(pick("Bare", ""), "none");
    EXPECT_TRUE(logged("[DEBUG] LogLibrary::readLogOptions failed - no options for model Bare"));
}

TEST_F(LogOptionsTest, MalformedConditionEndsTheLookup)
{
    EXPECT_EQ(pick("Broken", "1.0.0"), "none");
    // Only the prefix of the message is checked, so the text after the method name is left free.
    EXPECT_TRUE(logged("[DEBUG] LogLibrary::readLogOptions "));
    // Malformed software version of the caller ends it the same way.
    EXPECT_EQ(pick("Kestrel", "1.6"), "none");
}

TEST_F(LogOptionsTest, Utf8ModelsGetVersion201)
{
    // The check accepts Kestrel with any non-empty software version. Under it, options at version
    // 2.0 are reported as 2.0.1, while options at 1.0 and the Plain model's options keep their
    // version.
    lib.setUtf8SupportCheck(
        [](const std::string& model, const std::string& sw) { return model == "Kestrel" && !sw.empty(); });
    ptree options;
    ASSERT_TRUE(lib.readLogOptions("Kestrel", "1.6.9", options));
    EXPECT_EQ(options.get<std::string>("<xmlattr>.version"), "2.0.1");
    ASSERT_TRUE(lib.readLogOptions("Kestrel", "1.6.7", options));
    // The default "1.0" lets the check pass whether the attribute is present as 1.0 or absent
    // altogether.
    EXPECT_EQ(options.get<std::string>("<xmlattr>.version", "1.0"), "1.0") << "1.0 stays";
    ASSERT_TRUE(lib.readLogOptions("Plain", "1.0.0", options));
    EXPECT_EQ(options.get<std::string>("<xmlattr>.version"), "1.0");
    lib.setUtf8SupportCheck(nullptr);
    // Clearing the check alone could leave the 2.0.1 result in the per-model cache. load() empties
    // that cache, so the next lookup re-reads the file and reports 2.0 unchanged.
    lib.load();
    ASSERT_TRUE(lib.readLogOptions("Kestrel", "1.6.9", options));
    EXPECT_EQ(options.get<std::string>("<xmlattr>.version"), "2.0") << "no UTF-8: 2.0 stays";
}

// Trace of mReads: the first Kestrel 1.6.9 lookup reads once (1), and the repeat stays at 1.
// Version 1.6.11 reads again (2). Two failed Unknown lookups each read (4), since failures are not
// cached. After load() the 1.6.9 lookup reads once more (5).
TEST_F(LogOptionsTest, CachePerModelAndVersionUntilLoad)
{
    EXPECT_EQ(pick("Kestrel", "1.6.9"), "second");
    EXPECT_EQ(mReads, 1);
    EXPECT_EQ(pick("Kestrel", "1.6.9"), "second");
    EXPECT_EQ(mReads, 1) << "second lookup of the pair is cached";
    EXPECT_EQ(pick("Kestrel", "1.6.11"), "first");
    EXPECT_EQ(mReads, 2) << "another version reads the file";
    EXPECT_EQ(pick("Unknown", ""), "none");
    EXPECT_EQ(pick("Unknown", ""), "none");
    EXPECT_EQ(mReads, 4) << "a failed lookup caches nothing";
    lib.load();
    EXPECT_EQ(pick("Kestrel", "1.6.9"), "second");
    EXPECT_EQ(mReads, 5) << "load empties the cache";
}

TEST_F(LogOptionsTest, UnreadableMappingThrowsAndNoDevicesElementFails)
{
    // Truncated XML makes the parse throw out of readLogOptions. Well-formed XML without a devices
    // root only makes it return false and log a debug line.
    writeFile(mDevices, "<devices><device>");
    ptree options;
    EXPECT_ANY_THROW(lib.readLogOptions("Kestrel", "", options));
    writeFile(mDevices, "<other/>");
    EXPECT_FALSE(lib.readLogOptions("Kestrel", "", options));
    EXPECT_TRUE(logged("[DEBUG] LogLibrary::readLogOptions failed"));
}

class LogStatusTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // With binary logs kept, files that tests write into the data directory stay there after
        // their entries are added.
        lib.setOptions(LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
    }
    void addLog(const std::string& serial, const std::string& time, const std::string& extra)
    {
        // xml() turns the LogTime element and any extra elements into one entry tree. save() after
        // every add lets index() see the stored file.
        ptree log = xml("<LogTime>" + time + "</LogTime>" + extra);
        lib.addDeviceLog(info(serial), log);
        lib.save();
    }
    // Local time shifted by secondsOffset, in ISO extended form such as 2020-01-01T10:00:00. This
    // is the text form written into QVSyncTime for deleteSyncedLogFiles.
    static std::string now(int secondsOffset)
    {
        auto t = boost::posix_time::second_clock::local_time() + boost::posix_time::seconds(secondsOffset);
        return boost::posix_time::to_iso_extended_string(t);
    }
};

TEST_F(LogStatusTest, AddDeviceLogRecordsEntryAndFindsItUnderEitherSerial)
{
    // Device S1 carries real serial R1. A log added under R1 must join S1 rather than create a
    // second device.
    lib.addDevice(info("S1", "1.0.0", "R1"));
    addLog("R1", "2020-01-01T10:00:00", "<Filename>a.tml</Filename><SyncedTime>x</SyncedTime>");
    EXPECT_EQ(lib.getDevices(), (std::vector<std::string>{"S1"})) << "no second record for the real serial";
    EXPECT_TRUE(lib.hasLog("R1", "2020-01-01T10:00:00"));
    EXPECT_TRUE(lib.hasLog("S1", "2020-01-01T10:00:00"));
    const ptree e = lib.getDeviceLog("S1", "2020-01-01T10:00:00");
    // SwVersion comes from the info passed with the log (info("R1") in addLog), not from the
    // stored device's 1.0.0.
    EXPECT_EQ(e.get<std::string>("SwVersion"), "1.2.3");
    EXPECT_EQ(e.get<std::string>("SyncedTime"), "x");
    EXPECT_EQ(e.get<std::string>("TmlFilename"), "a.tml") << "a .tml log is its own TML file";
    {
        // findLogNode hands back a pointer into the library's tree, so it is called while holding
        // the library's recursive mutex.
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        EXPECT_NE(lib.findLogNode("R1", "2020-01-01T10:00:00"), nullptr);
        EXPECT_EQ(lib.findLogNode("R1", "other"), nullptr);
    }
    ptree noSerial;
    noSerial.put("version.software", "1");
    // Device info without a serial makes addDeviceLog throw.
    EXPECT_ANY_THROW(lib.addDeviceLog(noSerial, ptree()));
}

TEST_F(LogStatusTest, ClassificationCountsAndListing)
{
    lib.addDevice(info("D0"));
    addLog("D1", "p1", "");
    addLog("D1", "p2", "<ContentStatus></ContentStatus>");
    addLog("D1", "p3", "<ContentStatus>valid</ContentStatus>");
    addLog("D1", "s1",
           "<QVSyncTime>2020-01-01T00:00:00</QVSyncTime><ContentStatus>suspicious</ContentStatus>");
    addLog("D1", "u1", "<ContentStatus>suspicious</ContentStatus>");
    addLog("D1", "i1", "<ContentStatus>invalid</ContentStatus>");
    addLog("D1", "x1", "<ContentStatus>weird</ContentStatus>");
    addLog("D2", "s2", "<QVSyncTime>t</QVSyncTime>");
    struct Row {
        int mask;
        int count;
    };
    // Mask bits traced from the counts. 1 counts p1, p2 and p3 (no, empty or valid status, and no
    // QVSyncTime). 2 counts s1 and s2, so QVSyncTime outranks s1's suspicious status. 4 counts u1
    // and 8 counts i1. 15 gives 7 because x1's unknown status falls in no class. 5 = 1|4 gives 3 +
    // 1 = 4.
    for (const Row& r : {Row{0, 0}, Row{1, 3}, Row{2, 2}, Row{4, 1}, Row{8, 1}, Row{15, 7}, Row{5, 4}})
        EXPECT_EQ(lib.getNumberOfLogsByStatus(r.mask), r.count) << r.mask;
    // Pending logs are the mask-1 class, the same three entries.
    EXPECT_EQ(lib.getNumberOfPendingLogs(), 3);

    EXPECT_TRUE(lib.getDeviceLogsByStatus(0).empty());
    const ptree pending = lib.getPendingDeviceLogs();
    // D0 has no Logs node and is left out. D2 is listed because it has logs, even though none of
    // them is pending.
    ASSERT_EQ(pending.size(), 2u) << "D0 has no Logs and is not listed";
    auto it = pending.begin();
    EXPECT_EQ(it->first, "Device");
    EXPECT_EQ(it->second.get<std::string>("Serial"), "D1");
    EXPECT_EQ(it->second.get<std::string>("Model"), "Model");
    EXPECT_EQ(it->second.get_child("Logs").size(), 3u);
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Serial"), "D2");
    EXPECT_TRUE(it->second.get_child("Logs").empty()) << "a device without a match is listed empty";
    // No class is 16, so nothing matches.
    EXPECT_TRUE(lib.getDeviceLogsByStatus(16).empty());
}

// The binary and TML files sit directly in the data directory, and the JSON copy sits under the
// serial's moves folder.
TEST_F(LogStatusTest, DeleteLogRemovesTmlAndJsonCopies)
{
    writeFile(mData / "a.bin", "bin");
    writeFile(mData / "a-0.tml", "tml");
    writeFile(mData / "D1" / "moves" / "a.json", "json");
    addLog("D1", "t1",
           "<Filename>a.bin</Filename><TmlFilename>a-0.tml</TmlFilename><JsonFilename>a.json</JsonFilename>");

    // An unknown file name returns false and leaves everything in place.
    EXPECT_FALSE(lib.deleteLog("missing.bin", "D1"));
    EXPECT_TRUE(lib.deleteLog("a.bin", "D1"));
    EXPECT_FALSE(fs::exists(mData / "a.bin"));
    EXPECT_FALSE(fs::exists(mData / "a-0.tml"));
    EXPECT_FALSE(fs::exists(mData / "D1" / "moves" / "a.json"));
    // index() reads the saved file. It shows deleteLog saved the entry without its TML and JSON
    // names, while Filename stays.
    const ptree e = index().get_child("Devices.Device.Logs.Log");
    EXPECT_EQ(e.get<std::string>("Filename"), "a.bin") << "the entry keeps its Filename";
    EXPECT_EQ(e.count("TmlFilename"), 0u);
    EXPECT_EQ(e.count("JsonFilename"), 0u);
}

TEST_F(LogStatusTest, DeleteLogOfMissingFileTouchesNothingAndUnlistedFileIsRemoved)
{
    writeFile(mData / "a-0.tml", "tml");
    addLog("D1", "t1", "<Filename>a.bin</Filename><TmlFilename>a-0.tml</TmlFilename>");
    // The named binary is absent, so deleteLog returns false and keeps both the TML copy and the
    // entry's TmlFilename.
    EXPECT_FALSE(lib.deleteLog("a.bin", "D1"));
    EXPECT_TRUE(fs::exists(mData / "a-0.tml"));
    EXPECT_EQ(lib.getDeviceLog("D1", "t1").get<std::string>("TmlFilename"), "a-0.tml");

    writeFile(mData / "loose.bin", "x");
    // The index file is backdated by 1000 s. Removing a file that no entry names, with an empty
    // serial, must leave that time older than now minus 500, so no save happened.
    fs::last_write_time(mData / "library.xml", std::time(nullptr) - 1000);
    EXPECT_TRUE(lib.deleteLog("loose.bin", ""));
    EXPECT_LT(fs::last_write_time(mData / "library.xml"), std::time(nullptr) - 500) << "index not saved";
}

TEST_F(LogStatusTest, RemoveDeviceLogByRealSerial)
{
    lib.addDevice(info("S1", "1.0.0", "R1"));
    writeFile(mData / "b.bin", "bin");
    writeFile(mData / "b-0.tml", "tml");
    writeFile(mData / "S1" / "moves" / "b.json", "json");
    addLog("S1", "t1",
           "<Filename>b.bin</Filename><TmlFilename>b-0.tml</TmlFilename><JsonFilename>b.json</JsonFilename>");
    addLog("S1", "t2", "");
    // The real serial R1 reaches device S1's logs. An unknown time removes nothing, so both
    // entries remain.
    lib.removeDeviceLog("R1", "nope");
    EXPECT_EQ(lib.getDeviceLogs("S1").size(), 2u);
    // Removing t1 deletes its entry and its TML file but leaves the binary and the JSON copy. The
    // saved index keeps one log.
    lib.removeDeviceLog("R1", "t1");
    EXPECT_EQ(lib.getDeviceLogs("S1").size(), 1u);
    EXPECT_FALSE(fs::exists(mData / "b-0.tml"));
    EXPECT_TRUE(fs::exists(mData / "b.bin")) << "the TML file is the one removed";
    EXPECT_TRUE(fs::exists(mData / "S1" / "moves" / "b.json")) << "JSON copies are not removed here";
    EXPECT_EQ(index().get_child("Devices.Device.Logs").size(), 1u);
}

TEST_F(LogStatusTest, DeleteSyncedLogFilesAtTheTimeBoundary)
{
    for (const char* f : {"old.bin", "recent.bin", "edge.bin", "bad.bin", "later.bin"})
        writeFile(mData / f, "x");
    addLog("D1", "old", "<Filename>old.bin</Filename><QVSyncTime>" + now(-7200) + "</QVSyncTime>");
    addLog("D1", "recent", "<Filename>recent.bin</Filename><QVSyncTime>" + now(-1800) + "</QVSyncTime>");
    addLog("D1", "edge", "<Filename>edge.bin</Filename><QVSyncTime>" + now(-3600 + 30) + "</QVSyncTime>");
    // An unreadable time skips its entry; the walk goes on.
    addLog("D1", "bad", "<Filename>bad.bin</Filename><QVSyncTime>yesterday</QVSyncTime>");
    addLog("D1", "later", "<Filename>later.bin</Filename><QVSyncTime>" + now(-7300) + "</QVSyncTime>");
    addLog("D1", "unsynced", "<Filename>recent.bin</Filename>");
    // With 1 hour the cut-off is now minus 3600 s. old (-7200) and later (-7300) are older, so
    // their files go. recent (-1800) and edge (-3570) are newer, so theirs stay. unsynced names
    // recent.bin but has no QVSyncTime, so that file is untouched. All six entries remain; deleted
    // ones lose Filename and keep QVSyncTime.
    lib.deleteSyncedLogFiles(1);
    EXPECT_FALSE(fs::exists(mData / "old.bin"));
    EXPECT_FALSE(fs::exists(mData / "later.bin"));
    EXPECT_TRUE(fs::exists(mData / "recent.bin"));
    EXPECT_TRUE(fs::exists(mData / "edge.bin"));
    EXPECT_TRUE(fs::exists(mData / "bad.bin"));
    EXPECT_TRUE(logged("unreadable QVSyncTime 'yesterday'"));
    const ptree old = lib.getDeviceLog("D1", "old");
    EXPECT_EQ(old.count("Filename"), 0u);
    EXPECT_EQ(old.count("QVSyncTime"), 1u);
    EXPECT_EQ(lib.getDeviceLog("D1", "recent").count("Filename"), 1u);
    EXPECT_EQ(index().get_child("Devices.Device.Logs").size(), 6u);
}

TEST_F(LogStatusTest, DeleteSyncedZeroHoursKeepsTheCurrentSecond)
{
    writeFile(mData / "past.bin", "x");
    writeFile(mData / "future.bin", "x");
    addLog("D1", "past", "<Filename>past.bin</Filename><QVSyncTime>" + now(-5) + "</QVSyncTime>");
    addLog("D1", "future", "<Filename>future.bin</Filename><QVSyncTime>" + now(60) + "</QVSyncTime>");
    // With 0 hours the cut-off is the current time. A sync 5 s ago has its file deleted; one 60 s
    // ahead keeps it.
    lib.deleteSyncedLogFiles(0);
    EXPECT_FALSE(fs::exists(mData / "past.bin"));
    EXPECT_TRUE(fs::exists(mData / "future.bin"));
}

TEST_F(LogStatusTest, PathsFromTheIndexStayInsideTheDataDirectory)
{
    writeFile(mRoot / "victim.txt", "keep me");
    writeFile(mData / "ok.bin", "x");
    addLog("D1", "t1",
           "<Filename>ok.bin</Filename><TmlFilename>../victim.txt</TmlFilename>"
           "<JsonFilename>../../../victim.txt</JsonFilename>");
    // Relative and absolute names that lead out of mData are refused. Deleting ok.bin also leaves
    // alone the ../ paths stored in its TmlFilename and JsonFilename, so victim.txt keeps its
    // contents.
    EXPECT_FALSE(lib.deleteLog("../victim.txt", "D1"));
    EXPECT_FALSE(lib.deleteLog((mRoot / "victim.txt").string(), "D1"));
    EXPECT_TRUE(lib.deleteLog("ok.bin", "D1"));
    EXPECT_TRUE(fs::exists(mRoot / "victim.txt"));
    EXPECT_EQ(readFile(mRoot / "victim.txt"), "keep me");
}

} // namespace
