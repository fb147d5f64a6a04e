// Fakes for the step-wise device sync: a device with scripted results, a web service whose jobs
// answer from a script (moves, settings, waypoints), a log library in a scratch data directory
// with stored moves, and a recorder of progress reports.
#pragma once

#include "Device/EndDevice.h"
#include "REST/QoveloService.h"
#include "Storage/LogLibrary.h"
#include "SyncService/LegacySyncResult.h"
#include "SyncService/SyncStep.h"
#include "tests/TestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace LegacyTest
{

namespace pt = boost::property_tree;

inline constexpr const char* kSerial = "LS0001";
inline constexpr const char* kModel = "Ostrel";

class FakeDevice : public EndDevice
{
  public:
    FakeDevice() = default;
    bool queryDevice() override { return true; }
    std::string getName() override { return model; }
    std::string getModel() override { return model; }
    std::string getSerialNumber() override { return serial; }
    std::string getClassName() override { return "FakeDevice"; }
    std::string getDeviceFamily() override { return "Fake"; }
    pt::ptree getDeviceInfoTree() override
    {
        pt::ptree info;
        info.put("name", model);
        info.put("model", model);
        info.put("serial", serial);
        info.put("version.software", "1.2.3");
        info.put("version.hardware", "4.5.6");
        return info;
    }
    DeviceResult loadDevice() override
    {
        ++loads;
        getDeviceTree().put("device.serial", serial);
        return loadResult;
    }
    DeviceResult saveDevice() override
    {
        ++saves;
        return saveResult;
    }

    std::string model = kModel;
    std::string serial = kSerial;
    DeviceResult loadResult = DEVICE_RESULT_OK;
    DeviceResult saveResult = DEVICE_RESULT_OK;
    int loads = 0;
    int saves = 0;
};

// What the fake facades answer and what they saw; one script may serve every facade an engine
// makes. Facades of one test run on one thread at a time, except where the test says otherwise.
struct ServiceScript {
    std::map<std::string, std::deque<int>> moveAnswers;
    std::vector<std::string> uploads;
    std::vector<pt::ptree> uploadTrees;
    std::vector<std::string> uploadUsers;
    std::vector<std::string> createdDevices;
    Vivoda::ServiceCode settingsCode = Vivoda::ServiceOk;
    Vivoda::ServiceCode waypointsCode = Vivoda::ServiceOk;
    Vivoda::ServiceCode timelineCode = Vivoda::ServiceOk;
    bool settingsChanged = false;
    int settingsCalls = 0;
    int waypointCalls = 0;
    int timelineCalls = 0;
};

// The direct facade with its jobs of interest replaced by a script. A move's answer is looked up
// by its header's "DateTime"; a missing entry answers 200. The answer -1 makes the upload raise
// the tree library's path error, as a move without the fields the upload needs does.
class FakeWebService : public Vivoda::QoveloService
{
  public:
    explicit FakeWebService(std::shared_ptr<ServiceScript> shared = std::make_shared<ServiceScript>())
        : Vivoda::QoveloService("fake-app-key", Qovelo::testing, "http://127.0.0.1:9"),
          script(std::move(shared))
    {
    }
    std::string getServerUrl() const override { return "https://fake.example/api"; }
    std::string getServiceTypeStr() const override { return "testing"; }
    void setUser(const std::string& user) override
    {
        mUserSeen = user;
        QoveloService::setUser(user);
    }

    Vivoda::ServiceCode syncDeviceMoves(pt::ptree& tree, std::int32_t* counter, bool) override
    {
        const std::string start = tree.get<std::string>("logs.Log.header.DateTime", "");
        script->uploads.push_back(start);
        script->uploadTrees.push_back(tree);
        script->uploadUsers.push_back(mUserSeen);
        int answer = 200;
        auto scripted = script->moveAnswers.find(start);
        if (scripted != script->moveAnswers.end() && !scripted->second.empty()) {
            answer = scripted->second.front();
            scripted->second.pop_front();
        }
        if (answer == -1)
            tree.get<std::string>("no.such.path");
        tree.put("logs.Log.QVStatusCode", answer);
        if (answer == 200 && counter)
            ++*counter;
        return static_cast<Vivoda::ServiceCode>(answer);
    }
    Vivoda::ServiceCode syncDeviceSettings(pt::ptree&, bool) override
    {
        ++script->settingsCalls;
        return script->settingsCode;
    }
    Vivoda::ServiceCode syncDeviceWaypoints(pt::ptree&, bool, bool) override
    {
        ++script->waypointCalls;
        return script->waypointsCode;
    }
    Vivoda::ServiceCode syncTimeline(const std::string&) override
    {
        ++script->timelineCalls;
        return script->timelineCode;
    }
    Vivoda::ServiceCode createDevice(pt::ptree& tree) override
    {
        script->createdDevices.push_back(tree.get<std::string>("device.serial", "") + "/" + mUserSeen);
        return Vivoda::ServiceOk;
    }
    bool settingsChangedInServer(const std::string& serial, const std::string&, const std::string&) override
    {
        script->createdDevices.push_back("settings?" + serial + "/" + mUserSeen);
        return script->settingsChanged;
    }

    std::shared_ptr<ServiceScript> script;
    std::map<std::string, std::deque<int>>& moveAnswers = script->moveAnswers;
    std::vector<std::string>& uploads = script->uploads;
    std::vector<pt::ptree>& uploadTrees = script->uploadTrees;
    Vivoda::ServiceCode& settingsCode = script->settingsCode;
    Vivoda::ServiceCode& waypointsCode = script->waypointsCode;
    int& settingsCalls = script->settingsCalls;
    int& waypointCalls = script->waypointCalls;

  private:
    std::string mUserSeen;
};

// Stores a move of the legacy log shape ("logs.Log.header", which the library loads as it is) as
// `name` in `dataDir` and records it for the device with the given extra entry keys. Without a
// file the entry names one that does not exist.
inline void storeMove(const std::filesystem::path& dataDir, const pt::ptree& deviceInfo,
                      const std::string& time, const std::string& name,
                      const std::map<std::string, std::string>& keys = {}, bool withFile = true)
{
    if (withFile) {
        pt::ptree move;
        move.put("logs.Log.header.DateTime", time);
        move.put("logs.Log.header.Duration", "1800");
        move.put("logs.Log.header.Activity", "Run");
        move.put("logs.Log.Samples.Sample.Time", "1");
        move.put("logs.Log.Samples.Sample.HR", "120");
        pt::write_xml((dataDir / name).string(), move);
    }
    pt::ptree entry;
    entry.put("LogTime", time);
    entry.put("Filename", name);
    for (const auto& [key, value] : keys)
        entry.put(key, value);
    Vermila::LogLibrary::appInstance()->addDeviceLog(deviceInfo, entry);
    Vermila::LogLibrary::appInstance()->save();
}

// The process's log library in a scratch data directory; logs are stored as markup files of the
// legacy log shape ("logs.Log.header"), which the library loads as they are.
class ScratchLibrary
{
  public:
    ScratchLibrary() : mData("legacy_sync_")
    {
        library()->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
        library()->setDataPath(boost::filesystem::path(mData.path().string()));
        library()->load();
        Vermila::SyncStep::setLocalClock(
            [] { return boost::posix_time::time_from_string("2026-03-04 05:06:07"); });
    }
    ~ScratchLibrary() { Vermila::SyncStep::setLocalClock({}); }

    static Vermila::LogLibrary* library() { return Vermila::LogLibrary::appInstance(); }
    const std::filesystem::path& path() const { return mData.path(); }

    static pt::ptree deviceInfo(const std::string& serial = kSerial)
    {
        pt::ptree info;
        info.put("name", kModel);
        info.put("model", kModel);
        info.put("serial", serial);
        info.put("version.software", "1.2.3");
        info.put("version.hardware", "4.5.6");
        return info;
    }

    // Stores a move that starts at `time` (also its LogTime) with the given extra entry keys.
    // Without a file the entry names one that does not exist.
    void addMove(const std::string& time, const std::map<std::string, std::string>& keys = {},
                 bool withFile = true, const std::string& serial = kSerial)
    {
        storeMove(mData.path(), deviceInfo(serial), time,
                  "move-" + serial + "-" + std::to_string(++mCount) + ".xml", keys, withFile);
    }

    static pt::ptree entry(const std::string& time, const std::string& serial = kSerial)
    {
        return library()->getDeviceLog(serial, time);
    }
    static std::string syncTime(bool success, const std::string& serial = kSerial)
    {
        std::string time;
        library()->getLastSyncStatus(serial, Vermila::LogLibrary::SYNC_GROUP_MOVE, success, time);
        return time;
    }

  private:
    TestSupport::TempDir mData;
    int mCount = 0;
};

struct ProgressReport {
    Vermila::SyncProgressState phase;
    unsigned percent;
    Vermila::SyncProgressMap map;
    bool hasMap;
};

struct ProgressRecorder {
    std::vector<ProgressReport> reports;
    Vermila::SyncProgressCallback callback()
    {
        return
            [this](Vermila::SyncProgressState phase, unsigned percent, const Vermila::SyncProgressMap* map) {
                reports.push_back({phase, percent, map ? *map : Vermila::SyncProgressMap{}, map != nullptr});
            };
    }
    std::vector<unsigned> percents(Vermila::SyncProgressState phase) const
    {
        std::vector<unsigned> out;
        for (const auto& r : reports)
            if (r.phase == phase)
                out.push_back(r.percent);
        return out;
    }
};

inline int intValue(const Vermila::SyncProgressMap& map, const std::string& key)
{
    auto it = map.find(key);
    return it == map.end() ? -1 : std::get<int>(it->second);
}

inline std::string textValue(const Vermila::SyncProgressMap& map, const std::string& key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string("<none>") : std::get<std::string>(it->second);
}

} // namespace LegacyTest

#include "SyncService/SyncServiceImplementation.h"
#include "tests/SyncService/SyncEngineFakes.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace LegacyTest
{

// An engine started in scratch directories (a device mapping that matches nothing, the shipped
// adapter definitions) with a facade factory of the test's.
struct EngineRig {
    TestSupport::TempDir root{"legacy_engine_"};
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path config = root.path() / "config";
    std::filesystem::path tmp = root.path() / "tmp";
    SyncEngineTest::RecordingClient client;
    std::unique_ptr<Vermila::SyncServiceImplementation> engine;

    explicit EngineRig(Vermila::SyncServiceImplementation::WebServiceFactory factory,
                       std::function<boost::posix_time::ptime()> clock = {})
    {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(tmp);
        std::filesystem::copy_file(std::filesystem::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                                   config / "ServiceAdapter.xml");
        std::ofstream(config / "Devices.xml")
            << "<devices><device name=\"Watch\" type=\"Fake\"><port type=\"PROXY\"><match><type>x</type>"
               "</match></port><host type=\"NspHost\"><match/></host><protocols><protocol type=\"NSP\"/>"
               "</protocols></device></devices>";
        engine = std::make_unique<Vermila::SyncServiceImplementation>(data, config, tmp);
        Vermila::SyncTiming timing = engine->getTiming();
        timing.workerPass = std::chrono::milliseconds(1);
        timing.bootSettle = std::chrono::milliseconds(0);
        if (clock)
            timing.localNow = std::move(clock);
        engine->setTiming(timing);
        engine->setWebServiceFactory(std::move(factory));
    }
    ~EngineRig() { engine.reset(); }

    bool start() { return engine->init(&client, "test-app-key-ZQ", Qovelo::unknown, "http://127.0.0.1:9"); }
    // Hands the device to the engine and waits until it is current and announced.
    bool connect(const std::shared_ptr<EndDevice>& device)
    {
        engine->deviceFound(device);
        // "deviceConnected(<name>,<serial>,<offered version>,<list size>)"
        const std::string serial = "," + device->getSerialNumber() + ",";
        return client.waitUntil([&](const std::string& e) {
            return e.rfind("deviceConnected(", 0) == 0 && e.find(serial) != std::string::npos;
        });
    }
};

} // namespace LegacyTest
