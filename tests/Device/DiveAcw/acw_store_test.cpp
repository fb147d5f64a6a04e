// The log store of the ACW dive computers: new dives become XML files in the data directory and
// entries of the log library, dives already stored are skipped, same-second dives are all kept,
// and failures leave files and index consistent.
#include "tests/Device/DiveAcw/AcwTestSupport.h"

#include "Device/DiveZar/DiveLogStore.h"
#include "Main/LibraryDiveLogStore.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace AcwTest;

namespace
{

// The library in a scratch data directory, installed as the dives' store.
struct Library {
    // This member is declared first, so it exists before the constructor body points the library
    // at it. It is destroyed after the destructor has removed the store.
    TempDir dir{"acw-store"};
    // This is the application-wide instance, so each Library re-points it at its own scratch
    // directory.
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    Library()
    {
        library->setDataPath(boost::filesystem::path(dir.path.string()));
        // As the front end runs it: stored logs are also converted to TML, and kept.
        library->setOptions(Vermila::LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
        library->load();
        // The lambda captures this. It stays valid because the store is removed in the destructor,
        // before dir is destroyed.
        setDiveLogStore(
            std::make_shared<Vermila::LibraryDiveLogStore>(*library, [this] { return dir.path; }));
        Tuvaro::ErrorLogger::setDirectory(dir.path);
    }
    // Removing the store keeps later tests from writing through a store whose directory is gone.
    ~Library() { setDiveLogStore(nullptr); }
    // This is a prefix test for "log-" plus an ".xml" extension. The names are sorted so the
    // comparisons do not depend on directory order.
    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path))
            if (e.path().filename().string().rfind("log-", 0) == 0 && e.path().extension() == ".xml")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The default stream is four sample bytes. A longer stream makes a different dive on the same
// date.
Profile dive(std::uint8_t number, std::uint8_t day, Bytes stream = {0x0A, 0x05, 0xF6, 0xFB})
{
    Profile p;
    p.number = number;
    p.day = day;
    p.stream = std::move(stream);
    return p;
}

// A device identified and started on its rig, with the system data in place.
std::unique_ptr<Rig> startedRig(const std::vector<Profile>& profiles)
{
    // The system data must be in place before queryDevice and start.
    auto rig = std::make_unique<Rig>(simWith(profiles));
    rig->sim.pokeEeprom(81, sysDataBytes());
    rig->device->queryDevice();
    rig->device->start();
    return rig;
}

struct StoreProgress {
    std::vector<float> values;
    // Unlike the reader's Progress, this callback accepts any task.
    static void callback(void* self, Task::DeviceTask*, float fraction)
    {
        static_cast<StoreProgress*>(self)->values.push_back(fraction);
    }
};

// A store in memory; its addDeviceLog can be made to throw.
struct MemoryStore : DiveLogStore {
    fs::path data;
    // Entries are keyed by "serial|LogTime", the key that hasLog and getLog rebuild.
    std::map<std::string, ptree> entries;
    bool throwOnAdd = false;
    int saves = 0;
    bool hasLog(const std::string& serial, const std::string& time) override
    {
        return entries.count(serial + "|" + time) != 0;
    }
    // A missing log comes back as an empty tree.
    ptree getLog(const std::string& serial, const std::string& time) override
    {
        auto it = entries.find(serial + "|" + time);
        return it == entries.end() ? ptree() : it->second;
    }
    // The log and data directories are the same path here.
    fs::path logDirectory() override { return data; }
    fs::path dataDirectory() override { return data; }
    // A recursive mutex lets the same thread take the lock again while it already holds it.
    std::unique_lock<std::recursive_mutex> lock() override
    {
        return std::unique_lock<std::recursive_mutex>(mutex);
    }
    std::recursive_mutex mutex;
    // With throwOnAdd set, the exception is raised before anything is recorded. The key comes from
    // the info's "serial" and the entry's "LogTime".
    void addDeviceLog(const ptree& info, const ptree& entry) override
    {
        if (throwOnAdd)
            throw std::runtime_error("index is full");
        entries[info.get<std::string>("serial") + "|" + entry.get<std::string>("LogTime")] = entry;
    }
    // Counts the calls and always reports success.
    bool save() override
    {
        ++saves;
        return true;
    }
};

// The test is true only when the entry names a TML file and that file exists in the data
// directory.
bool entryHasTml(Library& lib, const std::string& time)
{
    const ptree entry = lib.library->getDeviceLog("1020304", time);
    const auto tml = entry.get_optional<std::string>("TmlFilename");
    return tml && fs::exists(lib.dir.path / *tml);
}

} // namespace

TEST(AcwLogStore, NewDivesBecomeFilesAndEntries)
{
    Library lib;
    Profile rejected = dive(2, 18);
    rejected.month = 0;
    // Profile 2 has month 0 and is rejected, so two files are expected.
    auto rig = startedRig({dive(1, 17), rejected, dive(3, 19)});
    TestSupport::LogCapture log;
    EXPECT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    // The name joins the serial and the time without milliseconds, with colons replaced by
    // underscores. For example, 2009-05-17T14:03:00.000 becomes 2009-05-17T14_03_00.
    EXPECT_EQ(lib.logFiles(), (std::vector<std::string>{"log-1020304-2009-05-17T14_03_00.xml",
                                                        "log-1020304-2009-05-19T14_03_00.xml"}));
    EXPECT_TRUE(log.contains("LogStore: saving log to " +
                             (lib.dir.path / "log-1020304-2009-05-17T14_03_00.xml").string()));
    // The device tree holds the device information alone.
    const ptree& deviceTree = rig->device->getDeviceTree();
    // The logs are not added to the device tree: only the device node is there.
    EXPECT_EQ(deviceTree.size(), 1u);
    EXPECT_EQ(deviceTree.get<std::string>("device.realname"), "Brenth");

    // The XML check runs only where xmllint is installed.
    if (TestSupport::haveTool("xmllint")) {
        for (const std::string& name : lib.logFiles()) {
            int status = -1;
            const std::string out = TestSupport::runCommand(
                "xmllint --noout " + (lib.dir.path / name).string() + " 2>&1", &status);
            EXPECT_EQ(status, 0) << name << "\n" << out;
        }
    }
    // The file holds the dive under "log": Samples, Device and header.
    ptree document;
    boost::property_tree::read_xml((lib.dir.path / "log-1020304-2009-05-17T14_03_00.xml").string(), document);
    ASSERT_EQ(document.size(), 1u);
    const ptree& file = document.get_child("log");
    std::vector<std::string> top;
    for (const auto& c : file)
        top.push_back(c.first);
    EXPECT_EQ(top, (std::vector<std::string>{"Samples", "Device", "header"}));
    // The header keeps the milliseconds that the file name drops.
    EXPECT_EQ(file.get<std::string>("header.DateTime"), "2009-05-17T14:03:00.000");
    // The library took the file in: its TML conversion found the dive's header.
    EXPECT_TRUE(entryHasTml(lib, "2009-05-17T14:03:00.000"));

    const ptree entry = lib.library->getDeviceLog("1020304", "2009-05-17T14:03:00.000");
    EXPECT_EQ(entry.get<std::string>("LogTime"), "2009-05-17T14:03:00.000");
    EXPECT_EQ(entry.get<std::string>("Filename"), "log-1020304-2009-05-17T14_03_00.xml");
    EXPECT_EQ(entry.get<std::string>("LogType"), "dive");
    EXPECT_EQ(entry.get<std::string>("device.serial"), "1020304");
    // 23 characters is the length of a time such as 2009-05-17T14:03:00.000.
    EXPECT_EQ(entry.get<std::string>("SyncedTime").size(), 23u);
    EXPECT_TRUE(fs::exists(lib.dir.path / "library.xml"));
    // The index file on disk lists the second dive too.
    EXPECT_NE(readText(lib.dir.path / "library.xml").find("log-1020304-2009-05-19T14_03_00.xml"),
              std::string::npos);

    // The same object again: its list was read, nothing new.
    EXPECT_EQ(rig->device->loadDiveLogs(), DEVICE_RESULT_OK);
    // The same object reuses its read list, so no file is added.
    EXPECT_EQ(lib.logFiles().size(), 2u);
}

TEST(AcwLogStore, ASecondDeviceObjectWritesNothing)
{
    Library lib;
    const std::vector<Profile> dives = {dive(1, 17), dive(2, 18)};
    {
        // The first object goes out of scope before the second one reads the same dives.
        auto rig = startedRig(dives);
        ASSERT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    }
    // The modification time shows whether the file is rewritten.
    const auto before = fs::last_write_time(lib.dir.path / "log-1020304-2009-05-17T14_03_00.xml");
    auto rig = startedRig(dives);
    TestSupport::LogCapture log;
    EXPECT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    // One skip message per dive already stored.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 2u);
    EXPECT_EQ(lib.logFiles().size(), 2u);
    EXPECT_EQ(fs::last_write_time(lib.dir.path / "log-1020304-2009-05-17T14_03_00.xml"), before);
}

TEST(AcwLogStore, DivesStartingInTheSameSecondAreAllKept)
{
    Library lib;
    // Two different dives on the same day and minute (the second one longer), and an impossible
    // date that falls back to 1980-01-01 twice.
    Profile a = dive(1, 17);
    Profile b = dive(2, 17, {0x0A, 0x05, 0x05, 0xF1, 0xFB});
    // Day 31 of April is impossible, so both c and d fall back to 1980-01-01. Their time stays
    // 14:03:00.
    Profile c = dive(3, 31);
    c.month = 4;
    Profile d = dive(4, 31);
    d.month = 4;
    const std::vector<Profile> dives = {a, b, c, d};
    {
        auto rig = startedRig(dives);
        ASSERT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    }
    // A dive in an already-used second gets "-2". It sorts first because '-' comes before '.'.
    EXPECT_EQ(lib.logFiles(), (std::vector<std::string>{"log-1020304-1980-01-01T14_03_00-2.xml",
                                                        "log-1020304-1980-01-01T14_03_00.xml",
                                                        "log-1020304-2009-05-17T14_03_00-2.xml",
                                                        "log-1020304-2009-05-17T14_03_00.xml"}));
    // The second dive's log time is one millisecond later, so its index key differs from the first
    // dive's.
    EXPECT_EQ(lib.library->getDeviceLog("1020304", "2009-05-17T14:03:00.001").get<std::string>("Filename"),
              "log-1020304-2009-05-17T14_03_00-2.xml");
    // Read again by a new object: each dive is found, none is written twice.
    auto rig = startedRig(dives);
    TestSupport::LogCapture log;
    EXPECT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    // All four dives are found, including the two that share a second with another dive.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 4u);
    EXPECT_EQ(lib.logFiles().size(), 4u);
}

TEST(AcwLogStore, ProgressOfTheStoreStaysAtOrBelowOne)
{
    Library lib;
    auto rig = startedRig({dive(1, 1), dive(2, 2), dive(3, 3), dive(4, 4)});
    StoreProgress progress;
    rig->device->setProgressCB(&StoreProgress::callback, &progress);
    ASSERT_EQ(rig->device->loadDevice(), DEVICE_RESULT_OK);
    // The reader's 0.02, 0.01 .. 0.04, 1.0, then the store's two calls.
    ASSERT_EQ(progress.values.size(), 8u);
    // Values 0–5 come from the reader, and the store then reports 0.5 and 1.0.
    EXPECT_EQ(progress.values[6], 0.5f);
    EXPECT_EQ(progress.values[7], 1.0f);
    for (float v : progress.values)
        EXPECT_LE(v, 1.0f);
}

TEST(AcwLogStore, FailuresAreErrorsAndLeaveFilesAndIndexConsistent)
{
    TempDir dir("acw-store-fail");
    Tuvaro::ErrorLogger::setDirectory(dir.path);
    {
        // With no store installed, loading fails with an error. The device node is still built.
        setDiveLogStore(nullptr);
        auto rig = startedRig({dive(1, 17)});
        TestSupport::LogCapture log;
        EXPECT_EQ(rig->device->loadDevice(), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: "));
        EXPECT_EQ(rig->device->getDeviceTree().count("device"), 1u);
    }
    auto store = std::make_shared<MemoryStore>();
    store->data = dir.path;
    // Every add throws, so the first dive's entry can never be recorded.
    store->throwOnAdd = true;
    setDiveLogStore(store);
    auto rig = startedRig({dive(1, 17), dive(2, 18)});
    TestSupport::LogCapture log;
    EXPECT_EQ(rig->device->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: index is full"));
    // The first dive's file is not left behind when its index entry could not be added.
    EXPECT_FALSE(fs::exists(dir.path / "log-1020304-2009-05-17T14_03_00.xml"));
    // save is still called once after the failed add.
    EXPECT_EQ(store->saves, 1);
    setDiveLogStore(nullptr);
}

TEST(AcwLogStore, ASerialNeverLeavesTheDataDirectory)
{
    TempDir dir("acw-store-serial");
    const fs::path data = dir.path / "data";
    fs::create_directories(data);
    auto store = std::make_shared<MemoryStore>();
    store->data = data;
    setDiveLogStore(store);
    struct OddSerial : RigAcw {
        using RigAcw::RigAcw;
        // The serial contains parent-directory and separator parts.
        std::string getSerialNumber() override { return "../../x/y"; }
    };
    // This is the same rig as Rig, but built with OddSerial as the device.
    Sim::DiveRig<Sim::AcwSimDevice, Sim::AcwSimConfig, Duraridev::AcwProtocol, Duraridev::AcwHost, OddSerial>
        rig(simWith({dive(1, 17)}));
    rig.sim.pokeEeprom(81, sysDataBytes());
    rig.device->queryDevice();
    EXPECT_EQ(rig.device->loadDevice(), DEVICE_RESULT_OK);
    std::vector<fs::path> written;
    for (const auto& e : fs::recursive_directory_iterator(dir.path))
        if (e.is_regular_file())
            written.push_back(e.path());
    // Exactly one file is written, directly in the data directory, and its name contains no '/'.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].parent_path(), data);
    EXPECT_EQ(written[0].filename().string().find('/'), std::string::npos);
    setDiveLogStore(nullptr);
}
