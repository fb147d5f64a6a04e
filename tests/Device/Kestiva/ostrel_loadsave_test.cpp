// Whole-device load and save of the Ostrel watch against the simulated watch: logs into the
// log library (files checked with xmllint), the index on every way out, the mark-synced rule
// by hardware, the save order and where it stops, and the area writers' limits.
#include "OstrelRig.h"

#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "Device/Kestiva/Ostrel/OstrelLogStore.h"
#include "Device/Kestiva/Ostrel/RanvitDevice.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"
#include "tests/sim/NspSimTalvo.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace WatchTest;
using TestSupport::LogCapture;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace
{

// The source tree's root, taken from the build macro and used to find ostrel_logs.py.
const fs::path kOstrelSource = ZIB_SOURCE_DIR;

// Points the process-wide log library at a fresh temporary directory, so stored logs and the index
// land where the test can list them. Because the library is a single instance, each new Library
// replaces the previous one's data path.
struct Library {
    Library()
    {
        Vermila::LogLibrary::appInstance()->setDataPath(boost::filesystem::path(dir.path().string()));
        Vermila::LogLibrary::appInstance()->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
    }
    // Only names starting with "log-" count, so the script outputs and the index are left out.
    // Sorting makes the comparison independent of the directory's order.
    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("log-", 0) == 0)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The index file the library writes into its data path.
    fs::path index() const { return dir.path() / "library.xml"; }
    TestSupport::TempDir dir{"ostrel_library_"};
};

// `count` logs an hour apart from 2014-06-01 09:59:00, in the watch's PMEM and its slices.
void installLogs(WatchRig& r, int count, const fs::path& work)
{
    // The script writes a persistent-memory image and, for each log i, a file "pmem.bin.slice<i>".
    // The image becomes the watch's PMEM, and recordsOf cuts each slice into records, giving one
    // record list per log.
    const fs::path out = work / "pmem.bin";
    int status = 0;
    TestSupport::runCommand("python3 " + (kOstrelSource / "tests/Device/Kestiva/ostrel_logs.py").string() +
                                " " + std::to_string(count) + " " + out.string(),
                            &status);
    // A failing script run stops here, since the files read below would not exist.
    ASSERT_EQ(status, 0);
    r.watch().setPMem(TestSupport::readFileBytes(out.string()));
    std::vector<std::vector<Sim::SimBytes>> slices;
    for (int i = 0; i < count; ++i)
        slices.push_back(Sim::NspSimWatch::recordsOf(
            TestSupport::readFileBytes(out.string() + ".slice" + std::to_string(i))));
    r.watch().setSlices(slices);
}

template <class Device> void prepare(OstrelRig<Device>& o)
{
    // A zeroed 188-byte record lets the settings step of a load succeed.
    o.r.watch().setSettingsRecord(Sim::SimBytes(188, 0));
    o.device->setOptionBlock(pmemLogOptions());
}

// Builds a tml tree with four heart-rate zone fractions and `count` plans, with plan i dated i
// days after the first. Only the last plan takes max(i, firstDay): plans(2, 300) gives days 0 and
// 300, while plans(3) gives 0, 1 and 2.
pt::ptree plans(int count, int firstDay = 0, const char* duration = "1800")
{
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Moderate", "0.6");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Hard", "0.7");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.VeryHard", "0.85");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Maximal", "0.95");
    pt::ptree& list = tree.put_child("tml.Plans", pt::ptree());
    const boost::gregorian::date first(2026, 1, 5);
    for (int i = 0; i < count; ++i) {
        pt::ptree plan;
        const int day = i == count - 1 ? std::max(i, firstDay) : i;
        plan.put("Date", boost::gregorian::to_iso_extended_string(first + boost::gregorian::days(day)));
        plan.put("Intensity", "Hard");
        plan.put("Activity.ID", 3);
        // IDs 1000, 1001 and so on keep the plans distinct.
        plan.put("ID", 1000 + i);
        plan.put("Distance", 5000);
        plan.put("Duration", duration);
        list.add_child("Plan", plan);
    }
    return tree;
}

pt::ptree waypoint(const char* name)
{
    // Position, type and time are fixed, so only the name varies between waypoints.
    pt::ptree w;
    w.put("name", name);
    w.put("latitude", 1.0);
    w.put("longitude", 0.4);
    w.put("type", 0);
    w.put("timestamp", "2026-12-14T10:20:00");
    return w;
}

// One rule whose binarydata holds `bytes` values cycling 0 to 199, each fitting a byte, so only
// the count decides whether the rule store is large enough. With the 1024-byte store set in
// saveTree, 20 fits and 2000 does not.
pt::ptree rules(std::size_t bytes)
{
    pt::ptree data;
    for (std::size_t i = 0; i < bytes; ++i)
        data.add("value", i % 200);
    pt::ptree rule;
    rule.put_child("binarydata", data);
    pt::ptree list;
    list.add_child("rule", rule);
    return list;
}

// A device tree for the save: settings as loaded, one waypoint, no routes, a rule and plans.
template <class Device> void saveTree(OstrelRig<Device>& o, int planCount = 3)
{
    pt::ptree& tree = o.device->getDeviceTree();
    // Cleared first, so nothing from an earlier load or change carries over.
    tree.clear();
    // Reading settings from the watch also adds the waypoints child that the next line appends to.
    ASSERT_EQ(o.device->loadSettings(tree), DEVICE_RESULT_OK);
    tree.get_child("waypoints").push_back({"waypoint", waypoint("HUT")});
    tree.put_child("routes", pt::ptree());
    tree.put_child("rules", rules(20));
    tree.put_child("tml", plans(planCount).get_child("tml"));
    pt::ptree options = pmemLogOptions();
    // Without this option the save skips the plans (see the "no training-program option" case).
    options.put("trainingprogram", 1);
    // A 1024-byte rule store at 700000, the address where the rule finalize lands in the save
    // test.
    options.put("custommodeconfig.rulestoresize", 1024);
    options.put("custommodeconfig.rulestorelocation", 700000);
    o.device->setOptionBlock(options);
    // Drops the load's requests so only the save's are seen.
    o.r.sim().clearRequests();
}

} // namespace

TEST(OstrelLoad, StoresEachLogOnceAndMarksThemByHardware)
{
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint missing";
    // Two hardware letters: the load sends request (11, 27) on G and not on F.
    for (const int hardware : {'F', 'G'}) {
        SCOPED_TRACE(hardware);
        Library library;
        Sim::NspSimConfig config;
        config.hardware = {static_cast<std::uint8_t>(hardware), 1, 0};
        // One serial per letter, giving each run its own log names.
        config.serial = std::string("OSTREL-") + static_cast<char>(hardware);
        OstrelRig<OstrelDevice> o(config);
        prepare(o);
        installLogs(o.r, 3, library.dir.path());
        // The generated image and slices are removed from the library directory; the watch already
        // holds their contents.
        fs::remove(library.dir.path() / "pmem.bin");
        for (int i = 0; i < 3; ++i)
            fs::remove(library.dir.path() / ("pmem.bin.slice" + std::to_string(i)));

        ASSERT_EQ(o.device->loadDevice(), DEVICE_RESULT_OK);
        const std::string serial = o.device->getSerialNumber();
        // One file per log, named from the serial and the start time with ':' replaced by '_', one
        // hour apart.
        EXPECT_EQ(library.logFiles(),
                  (std::vector<std::string>{"log-" + serial + "-2014-06-01T09_59_00.xml",
                                            "log-" + serial + "-2014-06-01T10_59_00.xml",
                                            "log-" + serial + "-2014-06-01T11_59_00.xml"}));
        // Each file must be well-formed XML; the first 400 characters of xmllint's output go into
        // the failure message.
        for (const std::string& name : library.logFiles()) {
            int status = 0;
            const std::string out = TestSupport::runCommand(
                "xmllint --noout " + (library.dir.path() / name).string() + " 2>&1", &status);
            EXPECT_EQ(status, 0) << name << ": " << out.substr(0, 400);
        }
        EXPECT_EQ(Vermila::LogLibrary::appInstance()->getDeviceLogs(serial).size(), 3u);
        EXPECT_TRUE(fs::exists(library.index()));
        std::vector<std::string> children;
        for (const auto& [key, child] : o.device->getDeviceTree())
            children.push_back(key);
        // The device tree gets exactly these three children, in this order.
        EXPECT_EQ(children, (std::vector<std::string>{"device", "settings", "waypoints"}));
        EXPECT_EQ(o.r.count(11, 27), hardware == 'G' ? 1u : 0u);

        // Again: the watch holds nothing new, nothing is read or stored, the index is still saved.
        fs::remove(library.index());
        o.r.sim().clearRequests();
        ASSERT_EQ(o.device->loadDevice(), DEVICE_RESULT_OK);
        // No log-data request: the second load finds nothing new to read.
        EXPECT_EQ(o.r.count(11, 23), 0u);
        EXPECT_EQ(library.logFiles().size(), 3u);
        EXPECT_TRUE(fs::exists(library.index()));
    }
}

// A whole-device load whose logs come from the PMEM file of the FAT volume at the start of the
// watch's external flash (the full dump reader): `count` logs from ostrel_logs.py, each stored
// once as log-<serial>-<time>.xml that xmllint accepts; a rerun on the same device and one on
// a fresh device store nothing.
template <class Device>
void loadLogsFromTheVolume(const std::string& serial, std::size_t recordSize, bool dumpOption)
{
    Library library;
    Sim::NspSimConfig config;
    config.serial = serial;
    config.extFlashSize = 4194304;
    OstrelRig<Device> o(config);
    pt::ptree options = pmemLogOptions();
    // Only the Ostrel run sets this option; the Ranvit run reads the volume without it.
    if (dumpOption)
        options.put("legacy.use_dump_read", 1);
    // The settings record length of the device under test: 70 for the pod, 188 for Ostrel.
    o.r.watch().setSettingsRecord(Sim::SimBytes(recordSize, 0));
    o.device->setOptionBlock(options);

    const fs::path work = library.dir.path() / "work";
    fs::create_directories(work);
    int status = 0;
    TestSupport::runCommand("python3 " + (kOstrelSource / "tests/Device/Kestiva/ostrel_logs.py").string() +
                                " 3 " + (work / "pmem.bin").string(),
                            &status);
    ASSERT_EQ(status, 0);
    std::vector<std::vector<Sim::SimBytes>> slices;
    for (int i = 0; i < 3; ++i)
        slices.push_back(Sim::NspSimWatch::recordsOf(
            TestSupport::readFileBytes((work / ("pmem.bin.slice" + std::to_string(i))).string())));
    // The slices are installed as in installLogs, though the logs here come from the volume.
    o.r.watch().setSlices(slices);
    // 3840 KiB: the volume fits the persistent-memory area of a 4 MiB flash.
    ASSERT_EQ(
        Sim::installPMemVolume(o.r.sim(), TestSupport::readFileBytes((work / "pmem.bin").string()), 0, 3840),
        "");
    // The work files go before the load, so the listing below sees only stored logs.
    fs::remove_all(work);

    ASSERT_EQ(o.device->loadDevice(), DEVICE_RESULT_OK);
    const std::vector<std::string> expected = {"log-" + serial + "-2014-06-01T09_59_00.xml",
                                               "log-" + serial + "-2014-06-01T10_59_00.xml",
                                               "log-" + serial + "-2014-06-01T11_59_00.xml"};
    EXPECT_EQ(library.logFiles(), expected);
    for (const std::string& name : library.logFiles()) {
        const std::string out = TestSupport::runCommand(
            "xmllint --noout " + (library.dir.path() / name).string() + " 2>&1", &status);
        EXPECT_EQ(status, 0) << name << ": " << out.substr(0, 400);
    }
    // Request 7 is counted and (11, 23) is absent, so the logs came from reading flash.
    EXPECT_GT(o.r.sim().requestCount(7), 0u) << "the flash was read";
    EXPECT_EQ(o.r.count(11, 23), 0u) << "not through the raw PMEM read";
    EXPECT_EQ(Vermila::LogLibrary::appInstance()->getDeviceLogs(serial).size(), 3u);
    EXPECT_TRUE(fs::exists(library.index()));

    // Again on the same device (its flash image is reused): every log is known.
    LogCapture log;
    ASSERT_EQ(o.device->loadDevice(), DEVICE_RESULT_OK);
    // Each of the three logs is found in the store and skipped, and no file is added.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 3u);
    EXPECT_EQ(library.logFiles(), expected);

    // A fresh device: the new-log test finds nothing new and the flash is not read.
    if constexpr (std::is_constructible_v<Device, std::shared_ptr<Duraridev::NspHost>>)
        o.device = std::make_unique<Device>(o.r.rig.host);
    else
        o.device = std::make_unique<Device>(o.r.rig.host, o.cache);
    // The fresh device is queried and given the options again before it loads.
    o.device->queryDevice();
    o.device->setOptionBlock(options);
    o.r.sim().clearRequests();
    ASSERT_EQ(o.device->loadDevice(), DEVICE_RESULT_OK);
    // Zero request 7, unlike the first load: no flash read at all.
    EXPECT_EQ(o.r.sim().requestCount(7), 0u);
    EXPECT_EQ(library.logFiles(), expected);
    EXPECT_EQ(Vermila::LogLibrary::appInstance()->getDeviceLogs(serial).size(), 3u);
}

TEST(WatchLoad, LogsFromTheFlashVolumeAreStoredOnce)
{
    // xmllint checks the stored files, and the FAT tools build the volume.
    if (!TestSupport::haveTool("xmllint") || !Sim::haveFatTools())
        GTEST_SKIP() << "xmllint, mkfs.fat, mmd or mcopy missing";
    {
        SCOPED_TRACE("Ranvit");
        loadLogsFromTheVolume<RanvitDevice>("RANVIT-1", 70, false);
    }
    {
        SCOPED_TRACE("Ostrel with legacy.use_dump_read");
        loadLogsFromTheVolume<OstrelDevice>("OSTREL-V", 188, true);
    }
}

TEST(OstrelLoad, FailuresWriteNoLogsAndKeepTheIndex)
{
    {
        // The settings cannot be read: that failure, and no log is read.
        Library library;
        // No settings record is installed, so the first step of the load fails.
        OstrelRig<OstrelDevice> o;
        o.device->setOptionBlock(pmemLogOptions());
        EXPECT_NE(o.device->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_TRUE(library.logFiles().empty());
        // Neither request (11, 23) nor (11, 6) goes out after the settings failure.
        EXPECT_EQ(o.r.count(11, 23) + o.r.count(11, 6), 0u);
    }
    {
        // The log area cannot be read: DEVICE_RESULT_ERROR, and the index is saved all the same.
        Library library;
        OstrelRig<OstrelDevice> o;
        prepare(o);
        installLogs(o.r, 1, library.dir.path());
        // Fails the sub 23 requests, the log-data read.
        o.r.sim().setFaults(Sim::parseFaultScript("id=11 sub=23 error=failed times=0"));
        LogCapture log;
        EXPECT_EQ(o.device->loadDevice(), DEVICE_RESULT_ERROR);
        // The exception from the failed read is caught and logged, and the load returns
        // DEVICE_RESULT_ERROR instead of throwing.
        EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: failed to read log data"));
        EXPECT_TRUE(library.logFiles().empty());
        EXPECT_TRUE(fs::exists(library.index()));
    }
}

TEST(WatchLogStore, EveryLogKeepsItsOwnFile)
{
    Library library;
    Sim::NspSimConfig config;
    // A serial with slashes: each '/' appears as "%2F" in the file names, as the stem shows.
    config.serial = "../A/B";
    OstrelRig<OstrelDevice> o(config);
    o.device->getDeviceTree().put_child("device", o.device->getDeviceInfoTree());
    const std::string stem = "log-..%2FA%2FB-2016-05-01T10_20_";
    // A file of the name the fourth log would take is there already: it stays.
    std::ofstream(library.dir.path() / (stem + "40.xml")) << "keep";

    pt::ptree logs;
    // Adds one log with an optional start time and optional climb fields; every log gets one
    // heart-rate sample.
    auto add = [&](const char* time, bool climb) {
        pt::ptree log;
        if (time)
            log.put("header.DateTime", time);
        if (climb) {
            log.put("header.Ascent", 12);
            log.add("header.Descent", 3);
            log.add("header.Descent", 4);
        }
        log.put("samples.sample.hr", 100);
        logs.add_child("log", log);
    };
    add("2016-05-01T10:20:30.100", true);
    // Half a second after the first. Names go to the second, so the two logs at :30 get the plain
    // name and the "-2" suffix.
    add("2016-05-01T10:20:30.600", false); // the same second
    add(nullptr, false);                   // no start: left out
    add("2016-05-01T10:20:40", false);
    add("2016-13-01T10:20:40", false); // no date: left out
    logs.add("other", "skipped");

    LogCapture log;
    // Three of the five logs are stored. The one with no start time and the one with month 13 are
    // each logged as "left out", and the "other" child is passed over without such a line.
    EXPECT_EQ(Kestiva::storeWatchLogs(*o.device, logs, true), 3u);
    EXPECT_EQ(log.count("left out"), 2u);
    // The :40 log takes "-2" because the plain name is already held by the "keep" file.
    EXPECT_EQ(library.logFiles(), (std::vector<std::string>{stem + "30-2.xml", stem + "30.xml",
                                                            stem + "40-2.xml", stem + "40.xml"}));
    std::ifstream kept(library.dir.path() / (stem + "40.xml"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    pt::ptree first;
    pt::read_xml((library.dir.path() / (stem + "30.xml")).string(), first);
    first = first.get_child("log");
    // The stored file has neither header.Ascent nor header.Descent, while the sample remains.
    EXPECT_FALSE(first.get_child_optional("header.Ascent"));
    EXPECT_FALSE(first.get_child_optional("header.Descent"));
    EXPECT_EQ(first.get<int>("samples.sample.hr"), 100);
    // The library's index lists three logs for the device, one per stored file.
    const pt::ptree entries = Vermila::LogLibrary::appInstance()->getDeviceLogs(o.device->getSerialNumber());
    EXPECT_EQ(entries.size(), 3u);

    // The same logs again: each is known, none is stored twice.
    log.clear();
    // Nothing is stored the second time. Each of the three earlier logs is found and skipped, and
    // the files stay at four: three logs plus "keep".
    EXPECT_EQ(Kestiva::storeWatchLogs(*o.device, logs, true), 0u);
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 3u);
    EXPECT_EQ(library.logFiles().size(), 4u);
}

TEST(OstrelSave, PartsInOrderAndWhereTheSaveStops)
{
    Library library;
    {
        OstrelRig<OstrelDevice> o;
        prepare(o);
        saveTree(o);
        LogCapture log;
        ASSERT_EQ(o.device->saveDevice(), DEVICE_RESULT_OK);
        // erase, settings, waypoints (erase, route clear, one record), routes, rules, plans
        EXPECT_EQ(o.appCommands(), (std::vector<int>{4, 1, 4, 22, 5, 22, 24, 22, 24, 22, 24}));
        EXPECT_EQ(o.r.watch().waypoints().size(), 1u);
        // The save logs that it leaves custom modes out.
        EXPECT_TRUE(log.contains("Not saving custom modes to device"));
        const auto finals = o.r.watch().finalizes();
        // Three finalizes, in order: the route write at 270000, the rule store at 700000 (its
        // option), and the plans at 4096.
        ASSERT_EQ(finals.size(), 3u);
        EXPECT_EQ(finals[0].address, 270000u);
        EXPECT_EQ(finals[1].address, 700000u);
        EXPECT_EQ(finals[2].address, 4096u);
    }
    // Each case changes the saved tree or options, or injects a fault, then checks the result and
    // the exact commands sent before the save stopped.
    struct Stop {
        const char* what;
        const char* faults;
        std::function<void(OstrelRig<OstrelDevice>&)> change;
        std::vector<int> sent;
        DeviceResult result;
    } stops[] = {
        {"settings write fails", "id=11 sub=1 error=failed", nullptr, {4, 1}, DEVICE_RESULT_ERROR},
        {"rules do not fit",
         "",
         [](auto& o) { o.device->getDeviceTree().put_child("rules", rules(2000)); },
         {4, 1, 4, 22, 5, 22, 24},
         DEVICE_RESULT_NOT_VALID_DATA},
        {"no training-program option",
         "",
         [](auto& o) {
             // Removes trainingprogram from a copy and installs the copy, so the save sends
             // everything but the final plan write and finalize.
             pt::ptree options = o.device->getOptionBlock();
             options.erase("trainingprogram");
             o.device->setOptionBlock(options);
         },
         {4, 1, 4, 22, 5, 22, 24, 22, 24},
         DEVICE_RESULT_OK},
        {"a waypoint without a name: nothing is erased",
         "",
         [](auto& o) {
             // An unnamed waypoint is caught before the first erase, so nothing at all is sent.
             o.device->getDeviceTree().get_child("waypoints").push_back({"w", pt::ptree()});
         },
         {},
         DEVICE_RESULT_NOT_VALID_DATA},
        {"a byte of 300: nothing is erased",
         "",
         [](auto& o) { o.device->getDeviceTree().put("settings.personal.gender", 300); },
         {},
         DEVICE_RESULT_NOT_VALID_DATA},
        {"only the waypoints are erased",
         "",
         [](auto& o) {
             // Without settings, rules and plans, the save sends only the erase and still returns
             // DEVICE_RESULT_OK.
             pt::ptree& tree = o.device->getDeviceTree();
             tree.erase("settings");
             tree.erase("rules");
             tree.erase("tml");
         },
         {4},
         DEVICE_RESULT_OK},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        OstrelRig<OstrelDevice> o;
        prepare(o);
        saveTree(o);
        if (s.change)
            s.change(o);
        o.r.sim().setFaults(Sim::parseFaultScript(s.faults));
        const DeviceResult result = o.device->saveDevice();
        // Where a fault causes the failure, only a non-OK result is required, not its exact value.
        if (s.result == DEVICE_RESULT_ERROR)
            EXPECT_NE(result, DEVICE_RESULT_OK);
        else
            EXPECT_EQ(result, s.result);
        EXPECT_EQ(o.appCommands(), s.sent);
    }
}

TEST(OstrelSave, TrainingProgramExamples)
{
    Library library;
    struct Case {
        const char* what;
        pt::ptree tree;
        DeviceResult result;
    } cases[] = {
        {"76 plans fill the area", plans(76, 0, "5400"), DEVICE_RESULT_OK},
        {"a 77th plan does not fit", plans(77), DEVICE_RESULT_NOT_VALID_DATA},
        {"a plan 300 days after the first", plans(2, 300), DEVICE_RESULT_NOT_VALID_DATA},
        {"no plans: the header only", plans(0), DEVICE_RESULT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OstrelRig<OstrelDevice> o;
        // The training program alone, on a fresh rig without prepare or saveTree.
        const DeviceResult result = o.device->saveTrainingProgram(c.tree);
        EXPECT_EQ(result, c.result);
        const Sim::SimBytes pmem = o.r.watch().pmem();
        if (result != DEVICE_RESULT_OK) {
            // A refused program sends no command.
            EXPECT_TRUE(o.appCommands().empty());
            continue;
        }
        const std::size_t count = c.tree.get_child("tml.Plans").size();
        if (count == 0) {
            // The header only, all 0xFF: an area without plans.
            EXPECT_EQ(o.r.sim().requests().front().position()->second, 12u);
            // The plan count sits little-endian in bytes 8 and 9 of the area at 4096 ('<<' binds
            // tighter than '|'). With no plans both bytes are 0xFF.
            EXPECT_EQ(pmem[4096 + 8] | pmem[4096 + 9] << 8, 0xFFFF);
            continue;
        }
        // Only the 76-plan case reaches here, so bytes 8 and 9 read 76.
        EXPECT_EQ(pmem[4096 + 8] | pmem[4096 + 9] << 8, static_cast<int>(count));
        // Records are 40 bytes long and start at 4096 + 12. Bytes 12 and 13 of the first record
        // hold its duration in minutes: 5400 s / 60 = 90.
        EXPECT_EQ(pmem[4096 + 12 + 12] | pmem[4096 + 12 + 13] << 8, 90); // 5400 s
        // Record 75, the 76th, starts at 4096 + 12 + 3000 = 7108. Its first byte is its day
        // offset, 75, since plan i is dated i days after the first.
        EXPECT_EQ(pmem[4096 + 12 + 75 * 40], 75);                        // last day offset
    }
}
