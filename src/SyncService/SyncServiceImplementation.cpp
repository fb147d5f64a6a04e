// The engine's spine: construction, start-up, destruction, the worker thread, the device
// manager's callbacks, the current device and the small synchronous operations.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/DeviceManager.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Firmware/FirmwareUpdate.h"
#include "Main/Vermila.h"
#include "REST/QoveloService.h"
#include "SGEE/Sgee.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <random>
#include <system_error>

namespace Vermila
{

namespace
{

// The rotation thread reaches the engine only through this registry: the destructor clears it
// under the lock, so a rotation that fires while the engine goes away sends nothing and an
// upload that already runs finishes before the engine is released.
std::mutex s_rotationMutex;
// The engine that rotations reach. init sets it, and the destructor clears it only while it still
// points at that engine.
SyncServiceImplementation* s_rotationTarget = nullptr;

// sendLog runs with s_rotationMutex held, so the destructor's unregistration waits for an upload
// that is already running.
void rotationHandlerCallback(const std::string& fileName, void* context)
{
    std::lock_guard<std::mutex> lock(s_rotationMutex);
    if (context == nullptr || context != s_rotationTarget)
        return;
    static_cast<SyncServiceImplementation*>(context)->sendLog(fileName);
}

// drawUniform seeds a new generator from the current second on each call, so two draws with the
// same bounds in the same second return the same value.
SyncTiming defaultTiming()
{
    SyncTiming timing;
    timing.localNow = [] { return boost::posix_time::second_clock::local_time(); };
    timing.drawUniform = [](int low, int high) {
        std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
        std::uniform_int_distribution<int> distribution(low, high);
        return distribution(generator);
    };
    return timing;
}

} // namespace

// The time sync after the reset is forced, and its result does not affect the step's outcome.
bool RecoveryRestartTask::run()
{
    if (mService.resetCurrentDevice() != SyncResultOk)
        return false;
    mService.syncDeviceTime(true);
    return true;
}

SyncServiceImplementation::SyncServiceImplementation(const std::string& dataPath,
                                                     const std::string& configPath,
                                                     const std::string& tmpPath)
    : SyncServiceImplementation(boost::filesystem::path(dataPath), boost::filesystem::path(configPath),
                                boost::filesystem::path(tmpPath))
{
}

// Every timing value starts from defaultTiming until setTiming replaces it.
SyncServiceImplementation::SyncServiceImplementation(const boost::filesystem::path& dataPath,
                                                     const boost::filesystem::path& configPath,
                                                     const boost::filesystem::path& tmpPath)
    : mDataPath(dataPath), mConfigPath(configPath), mTmpPath(tmpPath), mTiming(defaultTiming())
{
}

SyncServiceImplementation::~SyncServiceImplementation()
{
    clearCurrentDevice();

    // The worker sees this only after its current pass and sleep, so the join can take up to one
    // mTiming.workerPass.
    mRunning = false;
    if (mWorkerThread.joinable()) {
        try {
            mWorkerThread.join();
        } catch (const std::exception& e) {
            DBG_ERROR(
                "SyncServiceImplementation::~SyncServiceImplementation: Thread::join() threw exception %s",
                e.what());
        }
    }

    // Ends every restart wait at once: no worker will make the awaited device current now.
    {
        // mStopping makes any later waitForDeviceRestart return false at once.
        std::lock_guard<std::mutex> lock(mBootMutex);
        mWaitingForRestart = false;
        mStopping = true;
        mpBootDevice.reset();
    }
    mRestartCondition.notify_all();

    // The manager is touched only if init got past registering its callbacks.
    if (mInitialised) {
        DeviceManager* manager = DeviceManager::appInstance();
        manager->stop();
        manager->setDeviceFoundCallback(nullptr, nullptr);
        manager->setDeviceLostCallback(nullptr, nullptr);
    }

    // The jobs may still use the facade factory, the client and the current device: they end
    // before anything they use is released.
    joinAllThreads();

    mpWebService.reset();

    {
        std::lock_guard<std::mutex> lock(s_rotationMutex);
        if (s_rotationTarget == this) {
            Vermila::setDebugRotationCallback(nullptr, nullptr);
            s_rotationTarget = nullptr;
        }
    }
}

void SyncServiceImplementation::joinAllThreads()
{
    auto joinQuietly = [](std::thread& thread) {
        if (!thread.joinable())
            return;
        try {
            thread.join();
        } catch (const std::exception& e) {
            DBG_ERROR(
                "SyncServiceImplementation::~SyncServiceImplementation: Thread::join() threw exception %s",
                e.what());
        }
    };

    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        mProgressRunning = false;
        {
            // Taking and dropping this mutex before notifying means a waiter that checks the flag
            // while holding it cannot miss the notify.
            std::lock_guard<std::mutex> wake(mProgressWaitMutex);
        }
        mProgressWake.notify_all();
        joinQuietly(mProgressThread);
    }

    std::thread job;
    std::array<std::thread, 2> recovery;
    std::future<void> settings;
    std::vector<std::future<void>> earlier;
    {
        // The slots are moved out under the lock and joined after it is dropped, so the lock is
        // not held while the jobs finish.
        std::lock_guard<std::mutex> lock(mThreadSlotsMutex);
        job = std::move(mJobThread);
        recovery[0] = std::move(mRecoveryThreads[0]);
        recovery[1] = std::move(mRecoveryThreads[1]);
        settings = std::move(mSettingsCheck);
        earlier = std::move(mEarlierSettingsChecks);
    }
    joinQuietly(job);
    joinQuietly(recovery[0]);
    joinQuietly(recovery[1]);
    // The settings checks are futures, so they are waited on rather than joined.
    if (settings.valid())
        settings.wait();
    for (auto& check : earlier)
        if (check.valid())
            check.wait();

    // A job may have started the progress thread after the first stop above.
    std::lock_guard<std::mutex> lock(mProgressMutex);
    mProgressRunning = false;
    mProgressWake.notify_all();
    joinQuietly(mProgressThread);
}

// Empty function fields fall back to the defaults; every other field is taken exactly as given.
void SyncServiceImplementation::setTiming(const SyncTiming& timing)
{
    SyncTiming merged = timing;
    SyncTiming defaults = defaultTiming();
    if (!merged.localNow)
        merged.localNow = defaults.localNow;
    if (!merged.drawUniform)
        merged.drawUniform = defaults.drawUniform;
    mTiming = merged;
}

void SyncServiceImplementation::setWebServiceFactory(WebServiceFactory factory)
{
    mWebServiceFactory = std::move(factory);
}

// An installed factory takes precedence; otherwise a QoveloService is built from the values init
// stored.
std::unique_ptr<Vivoda::WebService> SyncServiceImplementation::createWebService() const
{
    if (mWebServiceFactory)
        return mWebServiceFactory();
    return std::make_unique<Vivoda::QoveloService>(mAppKey, mServiceType, mServiceUrl);
}

// Returns false when already running or when setup throws a VermilaException; other exception
// types propagate to the caller.
bool SyncServiceImplementation::init(ISyncClient* pClient, const std::string& appKey,
                                     Qovelo::ServiceType serviceType, const std::string& url)
{
    VERMILA_ASSERT(pClient);

    if (mWorkerThread.joinable()) {
        DBG_ERROR("SyncServiceImplementation: already initialized");
        return false;
    }

    // Both satellite checks fall due at once, starting from the injected clock.
    mNextGpsCheck = mTiming.localNow();
    mNextGlonassCheck = mNextGpsCheck;

    // The recovery steps are built only on the first init, in the order RESET, FORCED_FIRMWARE,
    // CONTACT_CENTER.
    if (mpFirmwareRecoveryTask == nullptr) {
        mpFirmwareRecoveryTask = new RecoveryFirmwareUpdateTask();
        mRecoveryList.addStep(RESET, new RecoveryRestartTask(*this), false);
        mRecoveryList.addStep(FORCED_FIRMWARE, mpFirmwareRecoveryTask, true);
        mRecoveryList.addStep(CONTACT_CENTER, nullptr, false);
    }

    try {
        {
            std::lock_guard<std::mutex> lock(s_rotationMutex);
            s_rotationTarget = this;
            Vermila::setDebugRotationCallback(rotationHandlerCallback, this);
        }
        Vermila::setPaths(mDataPath, mConfigPath, mTmpPath);
        Vermila::init(0);
        Vermila::setDebugLevel(LOG_LEVEL_DEBUG);
        DeviceManager* manager = DeviceManager::appInstance();
        manager->setDeviceFoundCallback(deviceFoundCB, this);
        manager->setDeviceLostCallback(deviceLostCB, this);
    } catch (const VermilaException& e) {
        DBG_ERROR("SyncServiceImplementation: Failed to initialize: %s", e.what());
        return false;
    }
    // Set only after the callbacks are registered, so the destructor unhooks them only when they
    // were actually installed.
    mInitialised = true;

    {
        // A rotation may fire from now on; its upload reads these.
        std::lock_guard<std::mutex> lock(s_rotationMutex);
        // These are written under s_rotationMutex because a rotation's upload may read them as
        // soon as rotation is registered.
        mpClient = pClient;
        mAppKey = appKey;
        mServiceType = serviceType;
        mServiceUrl = url;
    }
    mpWebService.reset();
    // The engine's own facade, which the worker's firmware check and generateUserkey use.
    mpWebService = createWebService();

    clearCurrentDevice();

    mRunning = true;
    mWorkerThread = std::thread(startThread, this);
    DeviceManager::appInstance()->start();
    return true;
}

void SyncServiceImplementation::startThread(SyncServiceImplementation* service)
{
    // Until this runs, onWorkerThread is false on every thread, including the new worker.
    service->mWorkerThreadId = std::this_thread::get_id();
    service->runThread();
}

bool SyncServiceImplementation::onWorkerThread() const
{
    return mWorkerThreadId.load() == std::this_thread::get_id();
}

void SyncServiceImplementation::runThread()
{
    DBG_INFO("SyncServiceImplementation: started");
    auto checkSatelliteData = [this] {
        try {
            checkSgeeDownload("/devices/gpsorbit/binary", Util::getGpsSgeeFilename(), mNextGpsCheck,
                              mGpsRetryMinutes);
            checkSgeeDownload("/devices/glonassorbit/binary", Util::getGlonassSgeeFilename(),
                              mNextGlonassCheck, mGlonassRetryMinutes);
        } catch (const std::exception& e) {
            DBG_ERROR("SyncServiceImplementation: satellite data check failed: %s", e.what());
        }
    };

    // The first satellite check runs even without a device; later ones run only while a device is
    // connected.
    checkSatelliteData();
    while (mRunning) {
        if (isDeviceConnected())
            checkSatelliteData();
        try {
            handleFoundDevices();
        } catch (const std::exception& e) {
            DBG_ERROR("SyncServiceImplementation: device handling failed: %s", e.what());
        } catch (...) {
            DBG_ERROR("SyncServiceImplementation: device handling failed");
        }
        try {
            promoteBootDevice();
        } catch (const std::exception& e) {
            DBG_ERROR("SyncServiceImplementation: boot device handling failed: %s", e.what());
        }
        std::this_thread::sleep_for(mTiming.workerPass);
    }
    DBG_INFO("SyncServiceImplementation: exiting");
}

// Drains the queue under mFoundDevicesMutex. A device matching an awaited restart becomes the boot
// device. Others are kept while a restart is awaited or while a device is current. A device in
// recovery mode becomes current and triggers a forced update; any other becomes current and gets a
// time sync and a firmware check.
void SyncServiceImplementation::handleFoundDevices()
{
    std::lock_guard<std::mutex> lock(mFoundDevicesMutex);
    std::deque<std::shared_ptr<EndDevice>> remaining;
    while (!mFoundDevices.empty()) {
        std::shared_ptr<EndDevice> device = mFoundDevices.front();
        mFoundDevices.pop_front();

        // Checked again under mBootMutex, because a wait may end between the two reads.
        if (mWaitingForRestart) {
            const std::string serial = device->getSerialNumber();
            std::lock_guard<std::mutex> boot(mBootMutex);
            if (mWaitingForRestart && serial == mRestartSerial) {
                mpBootDevice = device;
                mBootTimer.restart();
            } else {
                remaining.push_back(device);
            }
            continue;
        }

        // Only one device is current at a time. The rest wait in the queue until deviceLost clears
        // the current one.
        if (isDeviceConnected()) {
            remaining.push_back(device);
            continue;
        }

        // A device that connects already in update mode gets no time sync or firmware check; the
        // client is asked to start the update.
        if (device->hasOption("firmware.upload")) {
            DBG_INFO(
                "SyncServiceImplementation: found device in recovery mode, needs forced firmware update");
            setCurrentDevice(device);
            if (mpClient)
                mpClient->startFirmwareUpdateNow(device->getFriendlyName(), device->getSerialNumber());
            continue;
        }

        setCurrentDevice(device);
        if (mpClient)
            mpClient->deviceConnectingSoon(device->getFriendlyName());
        syncDeviceTime(false);

        std::string version;
        std::vector<std::string> list;
        try {
            // On the worker thread, this goes through the engine's own facade.
            checkFirmwareUpdate(version, list);
        } catch (const std::exception& e) {
            // An answer without a version offers nothing.
            DBG_ERROR("SyncServiceImplementation: firmware check failed: %s", e.what());
            version.clear();
        }

        if (auto zunt = std::dynamic_pointer_cast<ZuntDevice>(device)) {
            try {
                zunt->writePendingMoveStatus();
            } catch (const std::exception& e) {
                DBG_ERROR("SyncServiceImplementation: writing the pending move status failed: %s", e.what());
            }
        }

        // Read again, because deviceLost may have cleared the device during the calls above.
        std::shared_ptr<EndDevice> current = getCurrentDevice();
        if (current && mpClient)
            mpClient->deviceConnected(current->getFriendlyName(), getCurrentSerial(), version, list);
    }
    // The mutex is held for the whole drain, so no new arrival can land between the pops and this
    // swap.
    mFoundDevices.swap(remaining);
}

// A boot device becomes current once mTiming.bootSettle has passed since it was found and it
// reports alive. With a settle of 2 s, that happens on the first worker pass at least 2 s after it
// appeared.
void SyncServiceImplementation::promoteBootDevice()
{
    std::lock_guard<std::mutex> lock(mBootMutex);
    if (!mpBootDevice)
        return;
    const double settle = std::chrono::duration<double>(mTiming.bootSettle).count();
    if (mBootTimer.elapsed() > settle && mpBootDevice->isAlive()) {
        DBG_DEBUG("SyncServiceImplementation: Setting boot device");
        setCurrentDevice(mpBootDevice);
        mpBootDevice.reset();
        // A boot device promoted after its wait timed out completes no later wait.
        mRestartCompleted = mWaitingForRestart.load();
        mRestartCondition.notify_all();
    }
}

void SyncServiceImplementation::deviceFoundCB(void* context, std::shared_ptr<EndDevice> device)
{
    if (context != nullptr)
        static_cast<SyncServiceImplementation*>(context)->deviceFound(std::move(device));
}

void SyncServiceImplementation::deviceLostCB(void* context, std::shared_ptr<EndDevice> device)
{
    if (context != nullptr)
        static_cast<SyncServiceImplementation*>(context)->deviceLost(std::move(device));
}

void SyncServiceImplementation::deviceFound(std::shared_ptr<EndDevice> device)
{
    // Invalid devices never enter the queue.
    if (!device || !device->isValid())
        return;
    std::lock_guard<std::mutex> lock(mFoundDevicesMutex);
    mFoundDevices.push_back(std::move(device));
}

// A lost boot device is dropped. A lost current device is reported to the client only when no
// restart is awaited, since the awaited restart is itself a disconnect. A device lost while still
// queued is removed from the queue.
void SyncServiceImplementation::deviceLost(std::shared_ptr<EndDevice> device)
{
    if (!device)
        return;
    {
        std::lock_guard<std::mutex> boot(mBootMutex);
        if (mpBootDevice == device)
            mpBootDevice.reset();
    }

    if (device == getCurrentDevice()) {
        if (!mWaitingForRestart && mpClient)
            mpClient->deviceDisconnected(getCurrentSerial());
        clearCurrentDevice();
        return;
    }

    std::lock_guard<std::mutex> lock(mFoundDevicesMutex);
    std::erase(mFoundDevices, device);
}

void SyncServiceImplementation::setCurrentDevice(std::shared_ptr<EndDevice> device)
{
    // The serial is read before the lock: a device call may take its time.
    const std::string serial = device ? device->getSerialNumber() : std::string();
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mpCurrentDevice = std::move(device);
        mCurrentSerial = serial;
    }
    // Every change of device, including to none, reopens the forced-firmware recovery step.
    if (mpFirmwareRecoveryTask)
        mpFirmwareRecoveryTask->setDone(false);
}

std::shared_ptr<EndDevice> SyncServiceImplementation::getCurrentDevice() const
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    return mpCurrentDevice;
}

std::string SyncServiceImplementation::getCurrentSerial() const
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    return mCurrentSerial;
}

void SyncServiceImplementation::clearCurrentDevice()
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    mpCurrentDevice.reset();
    mCurrentSerial.clear();
}

bool SyncServiceImplementation::isDeviceConnected() const
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    return mpCurrentDevice != nullptr;
}

void SyncServiceImplementation::disconnectCurrentDevice()
{
    clearCurrentDevice();
}

SyncResultCode SyncServiceImplementation::translateErrorResult(DeviceResult result)
{
    // Only DEVICE_RESULT_DEVICE_LOST maps to SyncResultNoDevice; every other result counts as a
    // failure.
    return result == DEVICE_RESULT_DEVICE_LOST ? SyncResultNoDevice : SyncResultFailed;
}

SyncResultCode SyncServiceImplementation::syncDeviceTime(bool force)
{
    // With time sync switched off, an unforced call returns Ok without touching the device.
    if (!mSyncDeviceTime && !force)
        return SyncResultOk;
    const int result = Util::syncDeviceTime(getCurrentDevice());
    switch (result) {
    case SyncResultOk:
        return SyncResultOk;
    case SyncResultNoDevice:
        return SyncResultNoDevice;
    default:
        return SyncResultFailed;
    }
}

void SyncServiceImplementation::setSyncDeviceTime(bool on)
{
    mSyncDeviceTime = on;
}

int SyncServiceImplementation::getBatteryLevel()
{
    std::shared_ptr<EndDevice> device = getCurrentDevice();
    return device ? static_cast<int>(device->getBatteryLevel()) : 0;
}

std::string SyncServiceImplementation::generateUserkey(const std::string& unused)
{
    // Uses the engine's facade when init created one; otherwise a temporary one built by
    // createWebService.
    if (mpWebService)
        return mpWebService->createUserkey(unused);
    return createWebService()->createUserkey(unused);
}

} // namespace Vermila
