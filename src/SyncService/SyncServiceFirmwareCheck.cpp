// Whether the web service offers newer firmware for the current device, and the wait for a
// device that a job restarted.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Firmware/TuvaroFirmware.h"
#include "REST/WebService.h"
#include "Tasks/NspTaskSession.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

namespace
{

// major << 24 | minor << 16 | build, in 64 bits: a major version of 128 and above stays
// positive and above every lower one.
std::uint64_t versionKey(const DDR::TFIVersionInternal& version)
{
    // The build is 16 bits wide, so it never reaches the minor field. For example, 2.10.300 gives
    // 33554432+655360+300 = 34210092, and 2.9.65535 gives 34209791, so 2.10.300 ranks higher.
    return (static_cast<std::uint64_t>(version.major) << 24) |
           (static_cast<std::uint64_t>(version.minor) << 16) | static_cast<std::uint64_t>(version.build);
}

} // namespace

// Returns 0 when there is no device, no answer, or the offered version is not newer. It returns 1
// when a newer firmware is offered, and 2 when that firmware is usable only through a qovelo
// connection.
int SyncServiceImplementation::checkFirmwareUpdate(std::string& version, std::vector<std::string>& list)
{
    // Without a device, no facade is created and the service is never contacted.
    if (!isDeviceConnected())
        return 0;
    // The worker asks through the engine's facade; every other caller through one of its own, so
    // that the worker never waits for a host's request.
    if (onWorkerThread() && mpWebService)
        return checkFirmwareUpdate(*mpWebService, version, list);
    // A temporary facade serves this one call and is released when it returns.
    std::unique_ptr<Vivoda::WebService> service = createWebService();
    return checkFirmwareUpdate(*service, version, list);
}

int SyncServiceImplementation::checkFirmwareUpdate(Vivoda::WebService& service, std::string& version,
                                                   std::vector<std::string>& list)
{
    std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device)
        return 0;

    int major = 0, minor = 0, build = 0;
    device->getSoftwareVersion(&major, &minor, &build);
    // The narrowing casts wrap values that are too wide: a build of 70000 becomes 4464, and a
    // major of 300 becomes 44.
    const DDR::TFIVersionInternal deviceVersion(static_cast<std::uint8_t>(major),
                                                static_cast<std::uint8_t>(minor),
                                                static_cast<std::uint16_t>(build));
    DBG_INFO("Device firmware version: %d.%d.%d", deviceVersion.major, deviceVersion.minor,
             deviceVersion.build);
    int hwMajor = 0, hwMinor = 0, hwBuild = 0;
    // The hardware version is only logged; it plays no part in the decision.
    device->getHardwareVersion(&hwMajor, &hwMinor, &hwBuild);
    DBG_INFO("Device hardware version: %d.%d.%d", hwMajor, hwMinor, hwBuild);
    DBG_INFO("SyncServiceImplementation: checking for firmware update");

    boost::property_tree::ptree request;
    // The request carries the device's info tree under "device", and the first argument is left
    // empty.
    request.add_child("device", device->getDeviceInfoTree());
    boost::property_tree::ptree answer;
    const Vivoda::ServiceCode code = service.getFirmwareVersion(answer, std::string(), request);
    // Every code other than ServiceOk returns 0, so an unreachable server reads the same as "no
    // update".
    if (code != Vivoda::ServiceOk) {
        DBG_ERROR("SyncServiceImplementation: failed to contact server");
        if (code == Vivoda::ServiceNotAuthorized)
            DBG_ERROR("SyncServiceImplementation: User not authorized");
        return 0;
    }

    // Throws on an answer without a version; the caller decides what that means.
    const std::string offered = answer.get<std::string>("hardware.firmware.version");
    const DDR::TFIVersionInternal serverVersion = DDR::TFIVersionInternal::fromString(offered);
    // An equal version is not an update. With the device at 2.10.300 and 2.10.300 offered, both
    // keys are 34210092 and the result is 0.
    if (versionKey(serverVersion) <= versionKey(deviceVersion))
        return 0;

    // The output arguments change only when a newer version is found; on a 0 result they keep the
    // caller's values.
    version = offered;
    list.clear();
    if (doesFirmwareUpdateRequireQoveloConnection(device, offered)) {
        DBG_INFO("SyncServiceImplementation: firmware update v%d.%d.%d is available if connected to qovelo",
                 serverVersion.major, serverVersion.minor, serverVersion.build);
        return 2;
    }
    DBG_INFO("SyncServiceImplementation: firmware update v%d.%d.%d is available", serverVersion.major,
             serverVersion.minor, serverVersion.build);
    return 1;
}

// Exceptions from a malformed answer propagate to the caller rather than becoming false.
bool SyncServiceImplementation::firmwareUpdateAvailable()
{
    std::string version;
    std::vector<std::string> list;
    const int code = checkFirmwareUpdate(version, list);
    return code == 1 || code == 2;
}

// Gives the raw 0/1/2 result, so the caller can tell an ordinary update from one that needs
// qovelo.
int SyncServiceImplementation::firmwareUpdateAvailable2()
{
    std::string version;
    std::vector<std::string> list;
    return checkFirmwareUpdate(version, list);
}

// True only for a Kestiva device that lacks custom modes now but whose model supports them in the
// given version. Any other device type gives false.
bool SyncServiceImplementation::doesFirmwareUpdateRequireQoveloConnection(std::shared_ptr<EndDevice> device,
                                                                          const std::string& version)
{
    auto kestiva = std::dynamic_pointer_cast<KestivaDevice>(device);
    if (!kestiva)
        return false;
    return !kestiva->supportsTmlCustomModes() &&
           KestivaDevice::supportsTmlCustomModes(kestiva->getModel(), version);
}

bool SyncServiceImplementation::refuseOnWorkerThread(const char* operation) const
{
    if (!onWorkerThread())
        return false;
    DBG_ERROR("SyncServiceImplementation::%s: must not run on the worker thread", operation);
    return true;
}

// The wait is keyed to this device's serial before the reset is sent. On success, the caller must
// follow up with waitForDeviceRestart, which clears the registration.
bool SyncServiceImplementation::resetForRestart(const std::shared_ptr<EndDevice>& device)
{
    Task::NSP::SystemReset reset(device.get());
    beginRestartWait(device->getSerialNumber());
    const Task::TaskResult result = reset.runTask();
    if (result == Task::TASK_RESULT_OK)
        return true;
    DBG_ERROR("SyncServiceImplementation: Error: %s", Task::DeviceTask::taskResultStr(result));
    cancelRestartWait();
    return false;
}

// Clearing the boot device and the completed flag under mBootMutex keeps a device or result left
// from an earlier restart from ending this wait.
void SyncServiceImplementation::beginRestartWait(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mBootMutex);
    mRestartSerial = serial;
    mpBootDevice.reset();
    mRestartCompleted = false;
    mWaitingForRestart = true;
}

// Returns true only when promoteBootDevice completes the wait within mTiming.restartWait. A
// timeout or a stopping engine gives false, and the state is cleared either way.
bool SyncServiceImplementation::waitForDeviceRestart()
{
    std::unique_lock<std::mutex> lock(mBootMutex);
    if (onWorkerThread()) {
        // The worker is the one that would end the wait.
        DBG_ERROR("SyncServiceImplementation::waitForDeviceRestart: called on the worker thread");
        mRestartSerial.clear();
        mWaitingForRestart = false;
        return false;
    }
    // Once the engine is stopping, the predicate is already true, so the wait returns at once
    // without marking a restart as awaited.
    mWaitingForRestart = !mStopping;
    // The predicate guards against spurious wakeups. The notifications come from promoteBootDevice
    // and the destructor.
    mRestartCondition.wait_for(lock, mTiming.restartWait, [this] { return mRestartCompleted || mStopping; });
    const bool restarted = mRestartCompleted;
    // The flag is reset so the next wait starts from false.
    mRestartCompleted = false;
    mRestartSerial.clear();
    mWaitingForRestart = false;
    return restarted;
}

} // namespace Vermila
