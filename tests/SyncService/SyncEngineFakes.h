// Fakes for the engine's tests: an end device a test drives, a web service with a scripted
// firmware answer, a client that records its callbacks, an engine whose job bodies a test
// replaces, and the test's access to the engine's private seams.
#pragma once

#include "Common/Exceptions.h"
#include "Device/EndDevice.h"
#include "Main/Vermila.h"
#include "REST/QoveloService.h"
#include "SyncService/SyncServiceImplementation.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Vermila
{

// The engine's private seams, for tests only.
class SyncServiceTestAccess
{
  public:
    static void startProgress(SyncServiceImplementation& e, float start, float range,
                              std::function<void(int)> callback, float duration)
    {
        e.startProgressUpdate(start, range, std::move(callback), duration);
    }
    static void stopProgress(SyncServiceImplementation& e) { e.stopProgressUpdate(); }
    static void beginRestartWait(SyncServiceImplementation& e, const std::string& serial)
    {
        e.beginRestartWait(serial);
    }
    static bool waitForDeviceRestart(SyncServiceImplementation& e) { return e.waitForDeviceRestart(); }
    static bool waitingForRestart(SyncServiceImplementation& e) { return e.mWaitingForRestart; }
    static std::string restartSerial(SyncServiceImplementation& e)
    {
        std::lock_guard<std::mutex> lock(e.mBootMutex);
        return e.mRestartSerial;
    }
    // Stops the worker, ends restart waits and joins the job threads, as the destructor does; a test
    // engine calls it before its own members (the job bodies) go.
    static void finishJobs(SyncServiceImplementation& e)
    {
        // The worker calls the engine's virtual operations: it ends before the test engine's part.
        e.mRunning = false;
        if (e.mWorkerThread.joinable())
            e.mWorkerThread.join();
        {
            std::lock_guard<std::mutex> lock(e.mBootMutex);
            e.mStopping = true;
        }
        e.mRestartCondition.notify_all();
        e.joinAllThreads();
    }
    static bool refuseOnWorkerThread(SyncServiceImplementation& e, const char* operation)
    {
        return e.refuseOnWorkerThread(operation);
    }
    static int checkFirmwareUpdate(SyncServiceImplementation& e, std::string& version)
    {
        std::vector<std::string> list{"stale"};
        return e.checkFirmwareUpdate(version, list);
    }
};

} // namespace Vermila

namespace SyncEngineTest
{

namespace pt = boost::property_tree;

// An end device without a port whose identity and answers the test sets.
class FakeEndDevice : public EndDevice
{
  public:
    FakeEndDevice(std::string serial, std::string name, bool recoveryMode = false)
        : mSerial(std::move(serial)), mName(std::move(name))
    {
        setFriendlyName(mName);
        if (recoveryMode) {
            pt::ptree options;
            options.put("firmware.upload", "");
            setOptionBlock(options);
        }
    }
    bool queryDevice() override { return true; }
    bool isValid() override { return valid; }
    bool isAlive() override { return alive; }
    std::string getName() override { return mName; }
    std::string getSerialNumber() override { return mSerial; }
    std::string getClassName() override { return "FakeEndDevice"; }
    std::string getDeviceFamily() override { return "Fake"; }
    pt::ptree getDeviceInfoTree() override
    {
        pt::ptree tree;
        tree.put("name", mName);
        tree.put("model", "Fake");
        tree.put("serial", mSerial);
        tree.put("version.software", "1.2.3");
        tree.put("version.hardware", "4.5.6");
        return tree;
    }
    bool getSoftwareVersion(int* major, int* minor, int* patch) override
    {
        *major = swMajor;
        *minor = swMinor;
        *patch = swBuild;
        return true;
    }
    bool getHardwareVersion(int* major, int* minor, int* patch) override
    {
        *major = 4;
        *minor = 5;
        *patch = 6;
        return true;
    }
    DeviceResult setDateAndTime(const boost::posix_time::ptime&, const boost::posix_time::ptime&) override
    {
        ++clockSets;
        return DEVICE_RESULT_OK;
    }
    std::uint8_t getBatteryLevel() override { return 77; }
    void setProgress(float fraction) { taskProgressCB(nullptr, fraction); }

    std::atomic<bool> valid{true};
    std::atomic<bool> alive{true};
    std::atomic<int> clockSets{0};
    int swMajor = 1;
    int swMinor = 2;
    int swBuild = 3;

  private:
    std::string mSerial;
    std::string mName;
};

// The firmware answer every FakeWebService gives; set by the test before the engine asks.
struct FirmwareScript {
    std::mutex mutex;
    Vivoda::ServiceCode code = Vivoda::ServiceOk;
    std::optional<std::string> version; // none: an answer without "hardware.firmware.version"
    std::atomic<int> calls{0};
    std::atomic<int> services{0};
};
inline FirmwareScript& firmwareScript()
{
    static FirmwareScript script;
    return script;
}

class FakeWebService : public Vivoda::QoveloService
{
  public:
    FakeWebService() : QoveloService("fake-app-key", Qovelo::unknown, "http://127.0.0.1:9")
    {
        ++firmwareScript().services;
    }
    using QoveloService::getFirmwareVersion;
    Vivoda::ServiceCode getFirmwareVersion(pt::ptree& result, const std::string&,
                                           const pt::ptree& query) override
    {
        FirmwareScript& s = firmwareScript();
        ++s.calls;
        std::lock_guard<std::mutex> lock(s.mutex);
        lastSerial = query.get<std::string>("device.serial", "");
        if (s.version)
            result.put("hardware.firmware.version", *s.version);
        return s.code;
    }
    std::string lastSerial;
};

// Records every callback as one text, in order, and lets a test wait for one.
class RecordingClient : public ISyncClient
{
  public:
    std::string getAppName() override { return "zibtest"; }
    std::string getAppVersion() override { return "1"; }
    bool getUser(std::string& user, std::string& userKey, const std::string& serial) override
    {
        record("getUser(" + serial + ")");
        if (!haveUser || unknownSerials.count(serial))
            return false;
        user = userName;
        userKey = this->userKey;
        return true;
    }
    void startFirmwareUpdateNow(const std::string& name, const std::string& serial) override
    {
        record("startFirmwareUpdateNow(" + name + "," + serial + ")");
    }
    void deviceConnectingSoon(const std::string& name) override
    {
        record("deviceConnectingSoon(" + name + ")");
        if (onConnectingSoon)
            onConnectingSoon();
    }
    void deviceConnected(const std::string& name, const std::string& serial, const std::string& version,
                         const std::vector<std::string>& list) override
    {
        record("deviceConnected(" + name + "," + serial + "," + version + "," + std::to_string(list.size()) +
               ")");
        if (onConnected)
            onConnected();
    }
    void deviceDisconnected(const std::string& serial) override
    {
        record("deviceDisconnected(" + serial + ")");
    }
    void firmwareUpdateProgress(int percent) override
    {
        record("firmwareUpdateProgress(" + std::to_string(percent) + ")");
    }
    void firmwareUpdateFinished(int result) override
    {
        record("firmwareUpdateFinished(" + std::to_string(result) + ")");
    }
    void transferStepProgress(int) override { record("transferStepProgress"); }
    void transferStepCompleted(::TransferSteps step, Vermila::SyncResultCode result, int count) override
    {
        record("transferStepCompleted(" + std::to_string(step) + "," + std::to_string(result) + "," +
               std::to_string(count) + ")");
    }
    void pendingMoveSendingProgress() override { record("pendingMoveSendingProgress"); }
    void pendingMoveSendingFinished(Vermila::SyncResultCode result, int count) override
    {
        record("pendingMoveSendingFinished(" + std::to_string(result) + "," + std::to_string(count) + ")");
    }
    void notifySettingsChangedInServer() override { record("notifySettingsChangedInServer"); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // The events that start with `prefix`, in order.
    std::vector<std::string> events(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& e : events())
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }
    // Waits until an event equal to `event` was recorded; the bound only ends a broken test.
    bool waitFor(const std::string& event, std::chrono::seconds bound = std::chrono::seconds(120))
    {
        return waitUntil([&](const std::string& e) { return e == event; }, bound);
    }
    // Waits until a recorded event satisfies `match`.
    bool waitUntil(const std::function<bool(const std::string&)>& match,
                   std::chrono::seconds bound = std::chrono::seconds(120))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] {
            for (const auto& e : mEvents)
                if (match(e))
                    return true;
            return false;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }

    std::string userName = "tester.zq@example.org";
    std::string userKey = "test-user-key-ZQ";
    bool haveUser = true;
    std::set<std::string> unknownSerials; // serials the host has no credentials for
    std::function<void()> onConnectingSoon;
    std::function<void()> onConnected;

  private:
    void record(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
        }
        mChanged.notify_all();
    }
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// An engine whose job bodies a test may replace; without a replacement the engine's own run.
class TestEngine : public Vermila::SyncServiceImplementation
{
  public:
    using SyncServiceImplementation::SyncServiceImplementation;
    // The replaced bodies go before the engine's destructor runs: the jobs end first.
    ~TestEngine() override { Vermila::SyncServiceTestAccess::finishJobs(*this); }
    std::function<Vermila::SyncResultCode()> syncDeviceBody;
    std::function<Vermila::SyncResultCode()> pendingMovesBody;
    std::function<Vermila::SyncResultCode(bool)> firmwareBody;
    std::function<Vermila::SyncResultCode()> recoveryBody;
    std::function<void()> settingsBody;

    Vermila::SyncResultCode syncDevice() override
    {
        return syncDeviceBody ? syncDeviceBody() : SyncServiceImplementation::syncDevice();
    }
    Vermila::SyncResultCode syncPendingMoves() override
    {
        return pendingMovesBody ? pendingMovesBody() : SyncServiceImplementation::syncPendingMoves();
    }
    Vermila::SyncResultCode updateFirmware(bool forced) override
    {
        return firmwareBody ? firmwareBody(forced) : SyncServiceImplementation::updateFirmware(forced);
    }
    Vermila::SyncResultCode deviceRecoveryCheck() override
    {
        return recoveryBody ? recoveryBody() : SyncServiceImplementation::deviceRecoveryCheck();
    }
    void checkSettingsChangedInServer(const std::string& serial, const std::string& user,
                                      const std::string& key) override
    {
        if (settingsBody)
            settingsBody();
        else
            SyncServiceImplementation::checkSettingsChangedInServer(serial, user, key);
    }
};

// A one-shot gate a job waits at until the test opens it.
class Gate
{
  public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mOpen; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// Data, configuration and temporary directories with a device mapping that matches nothing,
// the shipped adapter definitions and, when given, settings.
struct EngineDirs {
    TestSupport::TempDir root{"zib_sync_"};
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path config = root.path() / "config";
    std::filesystem::path tmp = root.path() / "tmp";

    explicit EngineDirs(bool withMapping = true, const std::string& settings = std::string())
    {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(tmp);
        std::filesystem::copy_file(std::filesystem::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                                   config / "ServiceAdapter.xml");
        if (withMapping)
            std::ofstream(config / "Devices.xml")
                << "<devices><device name=\"Watch\" type=\"Fake\"><port type=\"PROXY\"><match><type>x</type>"
                   "</match></port><host type=\"NspHost\"><match/></host><protocols><protocol type=\"NSP\"/>"
                   "</protocols></device></devices>";
        if (!settings.empty())
            std::ofstream(config / "VermilaSettings.xml") << settings;
    }
};

// Fast timing: every wait a test does not look at is short; the restart wait stays long unless
// the test shortens it, so that a loaded machine never ends a wait that must succeed.
inline Vermila::SyncTiming fastTiming()
{
    Vermila::SyncTiming timing;
    timing.workerPass = std::chrono::milliseconds(1);
    timing.bootSettle = std::chrono::milliseconds(0);
    timing.progressInterval = std::chrono::milliseconds(1);
    return timing;
}

} // namespace SyncEngineTest
