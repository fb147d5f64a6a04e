// Sync status under "QvSync" and the descriptor cache.
#include "StorageTestUtil.h"

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

// Fixture for the sync tests. Every case starts with one record added as "A1" with version "1.2.3"
// and "R1" as the third argument. The getters below read through either "A1" or "R1", so both
// names reach this one record.
class SyncTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        // The base setup runs before this record is added.
        LibraryTest::SetUp();
        lib.addDevice(info("A1", "1.2.3", "R1"));
    }
    // Marks the index old so a later save is visible.
    void age() { fs::last_write_time(mData / "library.xml", std::time(nullptr) - 1000); }
    // This is true only if the index was written after age(). age() puts the mtime at now-1000 and
    // a save moves it to about now, so the threshold of now-500 lies well between the two.
    bool savedSinceAge() { return fs::last_write_time(mData / "library.xml") > std::time(nullptr) - 500; }
};

// The bits choose which groups get a value. With failure and empty time text, each chosen group
// gets the current UTC time as its LastFailedTime, and both groups get the same text. No success
// time is written.
TEST_F(SyncTest, GroupBitsStoreCurrentUtcTimeUnderEachGroup)
{
    lib.setLastSyncStatus("A1", LogLibrary::SYNC_GROUP_MOVE | LogLibrary::SYNC_GROUP_SETTINGS, false, "");
    const ptree r = index().get_child("Devices.Device");
    const std::string move = r.get<std::string>("QvSync.Move.LastFailedTime");
    EXPECT_EQ(move, r.get<std::string>("QvSync.Settings.LastFailedTime"));
    EXPECT_TRUE(isTimeText(move)) << move;
    EXPECT_EQ(r.count("QvSync.Move.LastSuccessfulTime"), 0u);

    // age() runs first so the following savedSinceAge() can only see a write made by the zero-bits
    // call.
    age();
    lib.setLastSyncStatus("A1", 0, true, "x");
    EXPECT_TRUE(savedSinceAge()) << "bits 0 store nothing but save";
    // Only Move and Settings exist under QvSync, because bits 0 added no group.
    EXPECT_EQ(lib.getDeviceData("A1").get_child("QvSync").size(), 2u);

    // 0xFFFF reaches all five named groups. A non-empty time text is stored as given, not replaced
    // by the clock.
    lib.setLastSyncStatus("A1", 0xFFFF, true, "ALL");
    for (const char* g : {"Move", "Settings", "Sgee", "Glonass", "Timeline"})
        EXPECT_EQ(
            lib.getDeviceData("A1").get<std::string>(std::string("QvSync.") + g + ".LastSuccessfulTime"),
            "ALL")
            << g;
}

// The success time is set through "R1" and the failure time through "A1". Both land in the one
// Sgee node, and neither overwrites the other.
TEST_F(SyncTest, SuccessAndFailureAreKeptSideBySide)
{
    lib.setLastSyncStatus("R1", LogLibrary::SYNC_GROUP_SGEE, true, "S-time");
    lib.setLastSyncStatus("A1", LogLibrary::SYNC_GROUP_SGEE, false, "F-time any form!");
    std::string t = "untouched";
    // The getter fills `t` from the node that matches the success flag.
    lib.getLastSyncStatus("A1", LogLibrary::SYNC_GROUP_SGEE, true, t);
    EXPECT_EQ(t, "S-time");
    lib.getLastSyncStatus("A1", LogLibrary::SYNC_GROUP_SGEE, false, t);
    EXPECT_EQ(t, "F-time any form!");
    // A known record and group with nothing recorded gives an empty string, which differs from the
    // unknown cases below where `t` keeps its value.
    lib.getLastSyncStatus("A1", LogLibrary::SYNC_GROUP_TIMELINE, false, t);
    EXPECT_EQ(t, "") << "never recorded";
}

// The getter takes a single group value. Here 3 is logged as unknown and an unknown serial fails
// silently; in both cases the output stays as it was.
TEST_F(SyncTest, GetterRejectsUnknownGroupAndUnknownSerial)
{
    std::string t = "keep";
    lib.getLastSyncStatus("A1", 3, true, t);
    EXPECT_EQ(t, "keep");
    EXPECT_TRUE(logged("[ERROR] LogLibrary::getLastSyncStatus: unknown syncGroup (3)"));
    lib.getLastSyncStatus("nope", 1, true, t);
    EXPECT_EQ(t, "keep");
}

// Only the exact names "Move", "Settings" and "Sgee" set a group. Each one writes the node of the
// same name.
TEST_F(SyncTest, SetterByName)
{
    struct Row {
        const char* name;
        const char* node;
    };
    for (const Row& r : {Row{"Move", "Move"}, Row{"Settings", "Settings"}, Row{"Sgee", "Sgee"}}) {
        lib.setLastSyncStatus("A1", std::string(r.name), true, "T");
        EXPECT_EQ(
            lib.getDeviceData("A1").get<std::string>(std::string("QvSync.") + r.node + ".LastSuccessfulTime"),
            "T");
    }
    // The index is aged before the rejected names, so a save by any of them would show.
    age();
    // "Glonass" and "Timeline" are rejected by name even though the bit setter accepts them.
    // "move" fails because the match is case-sensitive, and "" fails too.
    for (const char* name : {"Glonass", "Timeline", "move", ""})
        lib.setLastSyncStatus("A1", std::string(name), true, "T");
    EXPECT_FALSE(savedSinceAge()) << "unknown names change nothing and do not save";
    EXPECT_EQ(lib.getDeviceData("A1").count("QvSync.Glonass"), 0u);
}

// An unknown serial leaves `t` unchanged, and a known record without a timestamp yields "". The
// settings timestamp is set through "A1" and read back through "R1".
TEST_F(SyncTest, Timestamps)
{
    std::string t = "keep";
    lib.getSettingsSyncTimestamp("nope", t);
    EXPECT_EQ(t, "keep");
    lib.getSettingsSyncTimestamp("A1", t);
    EXPECT_EQ(t, "");
    lib.setSettingsSyncTimestamp("A1", "2020-01-01T00:00:00");
    lib.getSettingsSyncTimestamp("R1", t);
    EXPECT_EQ(t, "2020-01-01T00:00:00");
    // Empty text stores a 19-character time text in place of the empty value.
    lib.setPoisSyncTimestamp("A1", "");
    lib.getPoisSyncTimestamp("A1", t);
    EXPECT_EQ(t.size(), 19u);
    // The two timestamps live under different QvSync groups: Settings and PointsOfInterest.
    const ptree r = index().get_child("Devices.Device");
    EXPECT_EQ(r.get<std::string>("QvSync.Settings.SettingsSyncTimestamp"), "2020-01-01T00:00:00");
    EXPECT_EQ(r.get<std::string>("QvSync.PointsOfInterest.PoisSyncTimestamp"), t);
    age();
    // An unknown serial still ends in a save of the index.
    lib.setPoisSyncTimestamp("nope", "x");
    EXPECT_TRUE(savedSinceAge());
}

class DescriptorTest : public LibraryTest
{
  protected:
    // The payload holds zero and 0xFF bytes, so the cache must keep binary data byte for byte.
    std::vector<unsigned char> bytes{0x01, 0x00, 0xFF, 0x00, 0x7E};
};

// Storing writes "descr+<serial>+<version>" in the data directory. It records the version and the
// full path under Descriptors and sets the device info's software version.
TEST_F(DescriptorTest, StoreAndHitForTheSameVersion)
{
    lib.addDevice(info("A1"));
    lib.setDeviceDescriptors("A1", "1.2.3", bytes.size(), bytes.data());
    EXPECT_TRUE(logged("[INFO] LogLibrary::setDeviceDescriptors: saving descriptors to library cache."));
    const fs::path file = mData / "descr+A1+1.2.3";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(readFile(file), std::string(bytes.begin(), bytes.end()));
    const ptree r = index().get_child("Devices.Device.Descriptors");
    EXPECT_EQ(r.get<std::string>("SwVersion"), "1.2.3");
    EXPECT_EQ(r.get<std::string>("DescriptorsFilename"), file.string());
    EXPECT_EQ(lib.getDescriptorsFilename("A1"), file.string());
    EXPECT_EQ(lib.getDeviceInfo("A1").get<std::string>("version.software"), "1.2.3");

    // The output size is preset to 99 so that the hit must overwrite it.
    std::size_t size = 99;
    std::unique_ptr<unsigned char[]> data;
    ASSERT_TRUE(lib.getDeviceDescriptors("A1", "1.2.3", size, data));
    ASSERT_EQ(size, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.get()));
    EXPECT_TRUE(logged("[DEBUG] LogLibrary::getDeviceDescriptors: reading descriptors from library cache."));

    // Another version misses and the old file stays.
    EXPECT_FALSE(lib.getDeviceDescriptors("A1", "1.2.4", size, data));
    // A version miss resets the size to 0, unlike the disabled cache below.
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(lib.getDeviceDescriptors("nope", "1.2.3", size, data));
}

// A miss is followed by renewing the record and storing the new descriptors: the record keeps
// its logs, sync status and timeline parts.
TEST_F(DescriptorTest, MissKeepsTheRecordsData)
{
    lib.addDevice(info("A1"));
    lib.setDeviceDescriptors("A1", "1.0.0", bytes.size(), bytes.data());
    lib.setLastSyncStatus("A1", LogLibrary::SYNC_GROUP_MOVE, true, "T");
    {
        // The record is edited in place under the library's mutex and saved. This gives it logs
        // and timeline parts that the renewal after a miss must keep.
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        lib.findDeviceNode("A1")->add("Logs.Log.LogTime", "L1");
        lib.findDeviceNode("A1")->add("TimelineParts.TimelinePart.Filename", "tp");
        lib.save();
    }
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> data;
    ASSERT_FALSE(lib.getDeviceDescriptors("A1", "2.0.0", size, data));
    lib.updateDeviceInfo(info("A1", "2.0.0"));
    lib.setDeviceDescriptors("A1", "2.0.0", bytes.size(), bytes.data());
    ASSERT_TRUE(lib.getDeviceDescriptors("A1", "2.0.0", size, data));
    const ptree r = lib.getDeviceData("A1");
    EXPECT_EQ(r.get<std::string>("Logs.Log.LogTime"), "L1");
    EXPECT_EQ(r.get<std::string>("QvSync.Move.LastSuccessfulTime"), "T");
    EXPECT_EQ(r.get<std::string>("TimelineParts.TimelinePart.Filename"), "tp");
    // Two children, SwVersion and DescriptorsFilename, mean the new descriptors replaced the old
    // entry rather than adding a second one.
    EXPECT_EQ(r.get_child("Descriptors").size(), 2u);
}

TEST_F(DescriptorTest, DisabledCacheNeitherStoresNorReturns)
{
    lib.addDevice(info("A1"));
    lib.setDeviceDescriptors("A1", "1.2.3", bytes.size(), bytes.data());
    // The cache is disabled only after a first store, so the index still points at a valid file.
    lib.setOptions(LogLibrary::LIBRARY_NO_DESCRIPTOR_CACHE | LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
    // The log is cleared here so earlier messages do not satisfy the checks below.
    clearLog();
    std::size_t size = 7;
    std::unique_ptr<unsigned char[]> data;
    EXPECT_FALSE(lib.getDeviceDescriptors("A1", "1.2.3", size, data));
    // The disabled cache returns before touching the size. A version miss, by contrast, sets it to
    // 0.
    EXPECT_EQ(size, 7u) << "untouched";
    EXPECT_FALSE(logged("LogLibrary")) << "no message at all";
    lib.setDeviceDescriptors("A1", "9.9.9", bytes.size(), bytes.data());
    EXPECT_TRUE(logged("[INFO] LogLibrary::setDeviceDescriptors: descriptor library cache is disabled."));
    EXPECT_FALSE(logged("saving descriptors"));
    EXPECT_FALSE(fs::exists(mData / "descr+A1+9.9.9"));
    // The record keeps the descriptors stored before the cache was disabled.
    EXPECT_EQ(lib.getDeviceData("A1").get<std::string>("Descriptors.SwVersion"), "1.2.3");
}

TEST_F(DescriptorTest, FileRulesBareNameEmptyFileUnknownSerial)
{
    lib.addDevice(info("A1"));
    // A bare file name is taken in the data directory.
    writeFile(mData / "cached.bin", "xyz");
    lib.updateOrAddDevice(xml("<Serial>A1</Serial><Descriptors><SwVersion>1</SwVersion>"
                              "<DescriptorsFilename>cached.bin</DescriptorsFilename></Descriptors>"));
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> data;
    ASSERT_TRUE(lib.getDeviceDescriptors("A1", "1", size, data));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), "xyz");

    // A zero-length file is a miss.
    writeFile(mData / "cached.bin", "");
    EXPECT_FALSE(lib.getDeviceDescriptors("A1", "1", size, data));

    // An unknown serial: the file is written, the index saved without an entry.
    lib.setDeviceDescriptors("B2", "3.0.0", bytes.size(), bytes.data());
    EXPECT_TRUE(fs::exists(mData / "descr+B2+3.0.0"));
    EXPECT_FALSE(lib.hasDevice("B2"));
}

TEST_F(DescriptorTest, IndexPathOutsideDataDirectoryIsRefused)
{
    lib.addDevice(info("A1"));
    writeFile(mRoot / "outside.bin", "secret");
    // Each of these three forms resolves outside the data directory: an absolute path, a relative
    // "../" and a data-relative "..". For each one, the lookup through the index must miss.
    for (const std::string& name : {(mRoot / "outside.bin").string(), std::string("../outside.bin"),
                                    (mData / ".." / "outside.bin").string()}) {
        lib.updateOrAddDevice(xml("<Serial>A1</Serial><Descriptors><SwVersion>1</SwVersion>"
                                  "<DescriptorsFilename>" +
                                  name + "</DescriptorsFilename></Descriptors>"));
        std::size_t size = 0;
        std::unique_ptr<unsigned char[]> data;
        EXPECT_FALSE(lib.getDeviceDescriptors("A1", "1", size, data)) << name;
    }
}

} // namespace
