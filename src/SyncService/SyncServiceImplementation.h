// The one implementation of the sync engine: library start-up, the worker thread that turns the
// devices the device manager reports into the engine's one current device, the job slot, the
// recovery-check slots, the settings checks, the progress thread and the restart wait that
// device jobs share.
//
// Threads: the host's threads (synchronous and start operations); the worker (init .. the
// destructor); the device manager's discovery thread (deviceFound, deviceLost); the job thread
// (one job at a time); two recovery-check threads; a thread per settings check; the progress
// thread while firmware is written; a debug-log rotation thread per rotation (sendLog). The
// destructor stops and joins every one of them that the engine started.
//
// Locks, in the order in which they may be nested: mFoundDevicesMutex, then mBootMutex (with
// mRestartCondition), then mDeviceMutex. mFirmwareUpdateMutex and mRecoveryMutex are outermost;
// their holders take mBootMutex (through the restart wait) and mDeviceMutex inside them. The
// worker holds mFoundDevicesMutex through the clock setting, the firmware check and the
// connection callbacks; the restart wait must therefore never run on the worker thread.
#pragma once

#include "Common/Timer.h"
#include "Device/DeviceRecovery.h"
#include "Device/DeviceResult.h"
#include "REST/ServiceType.h"
#include "Storage/LogLibrary.h"
#include "SyncService/SyncService.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EndDevice;

namespace Vivoda
{
class WebService;
}

namespace Vermila
{

// The engine's time constants, clock and random source. The defaults are the production
// values; tests shorten them. Set before init (setTiming), never changed while threads run.
struct SyncTiming {
    // Sleep at the end of each worker pass.
    std::chrono::milliseconds workerPass{10};
    // A returning device becomes current once its boot timer shows more than this.
    std::chrono::milliseconds bootSettle{20000};
    // Longest restart wait of a job that restarted its device.
    std::chrono::milliseconds restartWait{std::chrono::minutes(5)};
    // Pause between two reports of the progress thread.
    std::chrono::milliseconds progressInterval{500};
    // Expected length of the settings restore after a firmware update (the timed progress span).
    std::chrono::seconds firmwareRestoreDuration{60};
    // Pause between two tries of the firmware upload start.
    std::chrono::milliseconds uploadStartRetry{2000};
    // A satellite-data download that receives nothing for this long is given up.
    std::chrono::seconds downloadStall{60};
    // Stored files of synced moves older than this are removed by the pending-moves count.
    std::chrono::hours syncedMoveRetention{720};
    // Window of the next satellite-data download after a successful one, in minutes.
    int sgeeSuccessMinMinutes = 180;
    int sgeeSuccessMaxMinutes = 195;
    // First retry window after a failed download and its ceiling, in minutes.
    int sgeeRetryStartMinutes = 5;
    int sgeeRetryMaxMinutes = 30;
    // Local time, whole seconds: schedules and ages of stored moves are reckoned on it.
    std::function<boost::posix_time::ptime()> localNow;
    // A whole number drawn uniformly from [low, high]; the default is a Mersenne twister seeded
    // with the current time at each call.
    std::function<int(int low, int high)> drawUniform;
};

// The forced-firmware recovery action: answers whether a firmware update completed since the
// current device became current.
class RecoveryFirmwareUpdateTask : public DeviceRecoveryTask
{
  public:
    bool run() override { return mDone.load(); }
    void setDone(bool done) { mDone.store(done); }

  private:
    // Written by the firmware update job and setCurrentDevice, read by the recovery check.
    std::atomic<bool> mDone{false};
};

// The reset recovery action: resets the current device and, once it is back, sets its clock.
class RecoveryRestartTask : public DeviceRecoveryTask
{
  public:
    explicit RecoveryRestartTask(SyncService& service) : mService(service) {}
    bool run() override;

  private:
    SyncService& mService;
};

class SyncServiceImplementation : public SyncService
{
  public:
    // Creates a facade for the engine's key, environment and base URL; the caller owns it.
    using WebServiceFactory = std::function<std::unique_ptr<Vivoda::WebService>()>;

    SyncServiceImplementation(const std::string& dataPath, const std::string& configPath,
                              const std::string& tmpPath);
    SyncServiceImplementation(const boost::filesystem::path& dataPath,
                              const boost::filesystem::path& configPath,
                              const boost::filesystem::path& tmpPath);
    SyncServiceImplementation(const SyncServiceImplementation&) = delete;
    SyncServiceImplementation& operator=(const SyncServiceImplementation&) = delete;
    ~SyncServiceImplementation() override;

    // ---- SyncService ----
    bool init(ISyncClient* pClient, const std::string& appKey, Qovelo::ServiceType serviceType,
              const std::string& url) override;
    std::string generateUserkey(const std::string& unused) override;
    bool isDeviceConnected() const override;
    bool firmwareUpdateAvailable() override;
    int firmwareUpdateAvailable2() override;
    void setSyncDeviceTime(bool on) override;
    bool startSyncPendingMoves() override;
    bool startSyncDevice() override;
    bool startUpdateFirmware(bool forced) override;
    void startCheckSettingsChangedInServer(const std::string& serial, const std::string& user,
                                           const std::string& userKey) override;
    bool startDeviceRecoveryCheck() override;
    int getNumberOfPendingMoves() override;
    void disconnectCurrentDevice() override;
    SyncResultCode syncDevice() override;
    SyncResultCode syncDeviceTime(bool force) override;
    SyncResultCode updateFirmware(bool forced) override;
    SyncResultCode syncPendingMoves() override;
    SyncResultCode updateSgeeToDevice() override;
    SyncResultCode downloadSgee() override;
    SyncResultCode takeDeviceDump(const std::string& fileName, bool compress) override;
    int getBatteryLevel() override;
    void checkSettingsChangedInServer(const std::string& serial, const std::string& user,
                                      const std::string& userKey) override;
    SyncResultCode deviceRecoveryCheck() override;
    SyncResultCode resetCurrentDevice() override;
    bool sendLogs(const LogBuffers* buffers) override;

    // ---- set-up seams (before init) ----
    void setTiming(const SyncTiming& timing);
    const SyncTiming& getTiming() const { return mTiming; }
    // Replaces the factory of the facades that jobs create for themselves (and of the engine's
    // own facade, made in init). The default makes a Vivoda::QoveloService for the key, the
    // environment and the base URL given to init.
    void setWebServiceFactory(WebServiceFactory factory);

    // ---- device manager callbacks (discovery thread) ----
    static void deviceFoundCB(void* context, std::shared_ptr<EndDevice> device);
    static void deviceLostCB(void* context, std::shared_ptr<EndDevice> device);
    // Queues a valid found device for the worker.
    void deviceFound(std::shared_ptr<EndDevice> device);
    // Forgets a lost device: boot device, current device (with deviceDisconnected unless a
    // restart is awaited) or queue entries.
    void deviceLost(std::shared_ptr<EndDevice> device);

    // The current device under the device lock; empty when none.
    std::shared_ptr<EndDevice> getCurrentDevice() const;

    // Log sending after a rotation of the debug log (rotation thread).
    void sendLog(const std::string& fileName);

  private:
    // ---- lifecycle and worker (SyncServiceImplementation.cpp) ----
    static void startThread(SyncServiceImplementation* service);
    void runThread();
    // One pass over the found-device queue, under mFoundDevicesMutex.
    void handleFoundDevices();
    // Promotes the boot device once it settled and answers isAlive; wakes the restart wait.
    void promoteBootDevice();
    void setCurrentDevice(std::shared_ptr<EndDevice> device);
    void clearCurrentDevice();
    std::string getCurrentSerial() const;
    static SyncResultCode translateErrorResult(DeviceResult result);
    // A new facade from the factory (never the engine's own one).
    std::unique_ptr<Vivoda::WebService> createWebService() const;
    // True on the worker thread, where nothing may wait for a device restart.
    bool onWorkerThread() const;
    // True, with an ERROR line naming the operation, on the worker thread: the operations that
    // restart the device (firmware update, reset, dump) call it first and then return 417.
    bool refuseOnWorkerThread(const char* operation) const;
    // Stops and joins every thread the engine started (destructor).
    void joinAllThreads();

    // ---- job slot, recovery slots, settings checks, progress (SyncServiceJobs.cpp) ----
    bool startJob(const char* failureLine, std::function<void()> job);
    void startProgressUpdate(float start, float range, std::function<void(int)> callback, float duration);
    void progressUpdateThread();
    void stopProgressUpdate();
    // Joins the settings checks that have ended.
    void reapSettingsChecks();

    // ---- firmware check and restart wait (SyncServiceFirmwareCheck.cpp) ----
    int checkFirmwareUpdate(std::string& version, std::vector<std::string>& list);
    // The same on a facade of the caller's (a job's own).
    int checkFirmwareUpdate(Vivoda::WebService& service, std::string& version,
                            std::vector<std::string>& list);
    bool doesFirmwareUpdateRequireQoveloConnection(std::shared_ptr<EndDevice> device,
                                                   const std::string& version);
    // Arms the restart wait for `serial` under the restart lock: raises the flag, stores the
    // serial and forgets any boot device. Call before the command that restarts the device.
    // Resets the device with the restart wait armed for its serial; false (logged, wait
    // dropped) when the reset command fails.
    bool resetForRestart(const std::shared_ptr<EndDevice>& device);
    void beginRestartWait(const std::string& serial);
    // Waits (never on the worker) until the awaited device is current again; false on time-out
    // or when the engine is being destroyed. Clears flag and serial in every outcome.
    bool waitForDeviceRestart();
    // Drops a restart wait armed by beginRestartWait when the restart command failed: nothing
    // will come back, and a later loss of the device must be reported again.
    void cancelRestartWait();

    // ---- device sync, timeline, settings check (SyncServiceDeviceSync.cpp) ----
    SyncResultCode syncTimeline(const std::string& serial);

    // ---- pending moves (SyncServicePendingMoves.cpp) ----
    void createPendingDevices();
    SyncResultCode syncMovesFromLibrary(LogLibrary::LogStatus status, int& count, bool notify);
    int getQvStatusCode(const boost::property_tree::ptree& tree);

    // ---- satellite data (SyncServiceSatellite.cpp) ----
    void checkSgeeDownload(const std::string& path, const boost::filesystem::path& file,
                           boost::posix_time::ptime& nextCheck, int& retryMinutes);
    int downloadSgeeFile(const std::string& path, const boost::filesystem::path& file);
    int updateSgeeFileToDevice(const std::string& path, const boost::filesystem::path& file,
                               LogLibrary::SyncGroup group);

    // ---- recovery (SyncServiceRecovery.cpp) ----
    int deviceRecoveryMeasure(const std::string& serial);
    bool restartDevice();

    // ---- members, in declaration order ----
    mutable std::mutex mDeviceMutex;
    std::shared_ptr<EndDevice> mpCurrentDevice;  // guarded by mDeviceMutex
    std::atomic<bool> mWaitingForRestart{false}; // written under mBootMutex
    std::string mRestartSerial;                  // guarded by mBootMutex
    std::shared_ptr<EndDevice> mpBootDevice;     // guarded by mBootMutex
    std::mutex mBootMutex;
    std::condition_variable mRestartCondition;
    Timer mBootTimer; // guarded by mBootMutex
    std::mutex mSgeeMutex;
    boost::posix_time::ptime mNextGpsCheck;     // worker thread only
    boost::posix_time::ptime mNextGlonassCheck; // worker thread only
    int mGlonassRetryMinutes = 5;
    int mGpsRetryMinutes = 5;
    ISyncClient* mpClient = nullptr;
    std::unique_ptr<Vivoda::WebService> mpWebService;
    Qovelo::ServiceType mServiceType = Qovelo::unknown;
    std::string mAppKey;
    std::string mUser;
    std::mutex mFoundDevicesMutex;
    boost::filesystem::path mDataPath;
    boost::filesystem::path mConfigPath;
    boost::filesystem::path mTmpPath;
    std::thread mWorkerThread;
    std::atomic<bool> mRunning{false};
    std::thread mJobThread;
    std::future<void> mSettingsCheck;
    std::thread mProgressThread;
    float mProgressStart = 0.0f;
    float mProgressRange = 0.0f;
    float mProgressDuration = 0.0f;
    float mProgressFraction = 0.0f; // progress thread only while it runs
    std::atomic<bool> mProgressRunning{false};
    std::function<void(int)> mProgressCallback;
    std::mutex mFirmwareUpdateMutex;
    std::string mCurrentSerial; // guarded by mDeviceMutex
    std::atomic<bool> mSyncDeviceTime{true};
    DeviceRecoveryList mRecoveryList;
    std::recursive_mutex mRecoveryMutex;
    RecoveryFirmwareUpdateTask* mpFirmwareRecoveryTask = nullptr; // owned by mRecoveryList
    std::array<std::thread, 2> mRecoveryThreads;

    // ---- additions of this implementation ----
    SyncTiming mTiming;
    WebServiceFactory mWebServiceFactory;
    // The base URL given to init (empty: the environment's server).
    std::string mServiceUrl;
    // Set under mBootMutex when the worker made the awaited device current; the restart wait's
    // predicate.
    bool mRestartCompleted = false;
    // Set by the destructor under mBootMutex: ends restart waits at once.
    bool mStopping = false;
    std::atomic<std::thread::id> mWorkerThreadId{};
    // Guards mJobThread, the recovery slots and the settings checks against concurrent starts.
    std::mutex mThreadSlotsMutex;
    // Settings checks replaced in mSettingsCheck that may still run; joined when they end and
    // by the destructor.
    std::vector<std::future<void>> mEarlierSettingsChecks;
    // Serialises startProgressUpdate and stopProgressUpdate.
    std::mutex mProgressMutex;
    // Whether init registered the rotation callback and the device-manager callbacks.
    bool mInitialised = false;
    // The found-device queue, oldest first; guarded by mFoundDevicesMutex. One per engine, so
    // that an engine never sees devices queued for an earlier one.
    std::deque<std::shared_ptr<EndDevice>> mFoundDevices;
    // Wakes the progress thread's pause when the span is stopped.
    std::mutex mProgressWaitMutex;
    std::condition_variable mProgressWake;

    // Tests drive the private seams (progress span, restart wait, worker pass) through it.
    friend class SyncServiceTestAccess;
};

} // namespace Vermila
