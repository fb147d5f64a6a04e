// The device and settings steps of the step-wise device sync.
#include "SyncService/SyncStep.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "REST/WebService.h"
#include "Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace Vermila::SyncStep
{

namespace
{

// The mutex guards only s_clock. localNow copies the function under the lock and calls the copy
// outside it, so the clock function itself runs unlocked.
std::mutex s_clockMutex;
LocalClock s_clock;

enum SyncType { SYNC_TYPE_WAYPOINTS = 0, SYNC_TYPE_SETTINGS = 1 };

const char* syncTypeName(SyncType type)
{
    return type == SYNC_TYPE_SETTINGS ? "Settings" : "Waypoints";
}

// Shared body of syncSettings and syncWaypoints. A null device or service gives ServiceNotFound
// with a message; otherwise the device tree is exchanged with the service.
Result syncWithService(const DevicePtr& device, const WebServicePtr& webService, LogLibrary* logLibrary,
                       SyncType type)
{
    if (!device)
        return {Vivoda::ServiceNotFound, "Device was NULL!"};
    if (!webService)
        return {Vivoda::ServiceNotFound, "WebService was NULL!"};
    // The tree is taken by reference, so the service call works on the device's own tree.
    boost::property_tree::ptree& tree = device->getDeviceTree();
    const Vivoda::ServiceCode code = type == SYNC_TYPE_SETTINGS
                                         ? webService->syncDeviceSettings(tree, false)
                                         : webService->syncDeviceWaypoints(tree, true, true);
    DBG_DEBUG("SyncStep:: Syncing %s with Qovelo..", syncTypeName(type));
    // A failed exchange of either type, waypoints included, marks the Settings sync group failed.
    // Without a library, nothing is recorded.
    if (code != Vivoda::ServiceOk && logLibrary)
        logLibrary->setLastSyncStatus(device->getSerialNumber(), LogLibrary::SYNC_GROUP_SETTINGS, false, "");
    // Success is returned as a default-constructed Result.
    if (code == Vivoda::ServiceOk)
        return {};
    return {code, std::string("Syncing ") + syncTypeName(type) + " failed."};
}

} // namespace

void setLocalClock(LocalClock clock)
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    // Storing an empty function brings back the system clock, because localNow falls back when the
    // stored function is empty.
    s_clock = std::move(clock);
}

boost::posix_time::ptime localNow()
{
    LocalClock clock;
    {
        std::lock_guard<std::mutex> lock(s_clockMutex);
        clock = s_clock;
    }
    // second_clock gives local time in whole seconds.
    return clock ? clock() : boost::posix_time::second_clock::local_time();
}

Result setImSync(const DevicePtr& device, bool flag)
{
    if (!device)
        return {Vivoda::ServiceNotFound, "Device was NULL!"};
    try {
        // Only Kestiva watches carry the run-time flag. Any other class gets ServiceNotAvailable
        // without a device call.
        auto* watch = dynamic_cast<KestivaDevice*>(device.get());
        if (!watch)
            return {Vivoda::ServiceNotAvailable,
                    "Device class type" + device->getClassName() + "does not support writing runtime flag."};
        Task::NSP::NspTaskReadRunTimeFlag read(watch);
        const Task::TaskResult readResult = read.runTask();
        if (readResult != Task::TASK_RESULT_OK)
            return {Vivoda::ServiceFailed, std::string("Error in reading runtime flag: ") +
                                               Task::DeviceTask::taskResultStr(readResult)};
        std::uint32_t word = read.getRunTimeFlag();
        // Read-modify-write on bit 0. With a read word of 0x6, true writes 0x7 and false writes
        // 0x6; the other bits go back as read.
        word = flag ? (word | 1u) : (word & ~1u);
        Task::NSP::NspTaskWriteRunTimeFlag write(word, watch);
        const Task::TaskResult writeResult = write.runTask();
        if (writeResult != Task::TASK_RESULT_OK)
            return {Vivoda::ServiceFailed, std::string("Error in writing runtime flag: ") +
                                               Task::DeviceTask::taskResultStr(writeResult)};
        return {};
    } catch (const std::exception& e) {
        return {Vivoda::ServiceInternalServerError,
                std::string("Exception occurred while setting IM Sync to ") + (flag ? "true" : "false") +
                    ": " + e.what()};
    } catch (...) {
        return {Vivoda::ServiceInternalServerError,
                std::string("Exception occurred while setting IM Sync to ") + (flag ? "true" : "false")};
    }
}

Result loadDeviceState(const DevicePtr& device, LogLibrary* logLibrary)
{
    if (!device)
        return {Vivoda::ServiceNotFound, "Device was NULL!"};
    try {
        DeviceResult result;
        auto* zunt = dynamic_cast<ZuntDevice*>(device.get());
        // When the environment variable is set to any value, a Zunt loads with MOVES_ALL. Other
        // devices, or an unset variable, use the default loadDevice.
        if (zunt && std::getenv("FERROX3_ALL_MOVES") != nullptr)
            result = zunt->loadDevice(ZuntDevice::MOVES_ALL);
        else
            result = device->loadDevice();
        if (result == DEVICE_RESULT_OK)
            return {};
        // A failed load marks both the Move and Settings sync groups failed before the error is
        // turned into a Result.
        if (logLibrary)
            logLibrary->setLastSyncStatus(device->getSerialNumber(),
                                          LogLibrary::SYNC_GROUP_MOVE | LogLibrary::SYNC_GROUP_SETTINGS,
                                          false, "");
        // The throw lands in the catch below. The caller gets ServiceFailed with "exception while
        // loading moves from device: " followed by this text.
        throw std::runtime_error("Failed to load moves from device, error code " + deviceResultText(result));
    } catch (const std::exception& e) {
        return {Vivoda::ServiceFailed, std::string("exception while loading moves from device: ") + e.what()};
    }
}

Result syncSettings(const DevicePtr& device, const WebServicePtr& webService, LogLibrary* logLibrary)
{
    return syncWithService(device, webService, logLibrary, SYNC_TYPE_SETTINGS);
}

Result syncWaypoints(const DevicePtr& device, const WebServicePtr& webService, LogLibrary* logLibrary)
{
    return syncWithService(device, webService, logLibrary, SYNC_TYPE_WAYPOINTS);
}

Result syncTimeline(const DevicePtr& device, const WebServicePtr&)
{
    // Only the device is checked; the service argument is ignored and success is returned.
    if (!device)
        return {Vivoda::ServiceNotFound, "Device was NULL!"};
    return {};
}

} // namespace Vermila::SyncStep
