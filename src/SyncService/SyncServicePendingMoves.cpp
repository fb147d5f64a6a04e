// The moves that wait in the local store: the count with the clean-up of long-synced move files,
// and the job that registers their devices and sends them.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "REST/QoveloService.h"
#include "REST/WebService.h"
#include "SyncService/MoveUpload.h"
#include "SyncService/SyncStep.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

using boost::property_tree::ptree;

// The pending count is read before the clean-up runs, so the number returned is the library's
// count as it stood on entry. Every call also deletes expired synced move files as a side effect.
int SyncServiceImplementation::getNumberOfPendingMoves()
{
    LogLibrary* library = LogLibrary::appInstance();
    const int pending = library->getNumberOfPendingLogs();
    // A clock injected through mTiming takes precedence over the process-wide SyncStep clock. This
    // lets one engine's time be set without changing the shared clock.
    const boost::posix_time::ptime now = mTiming.localNow ? mTiming.localNow() : SyncStep::localNow();
    // The retention count is read as whole hours. For example, a syncedMoveRetention of 48 gives
    // hours(48), so files synced more than two days before now are removed.
    deleteExpiredMoveFiles(*library, now, boost::posix_time::hours(mTiming.syncedMoveRetention.count()));
    return pending;
}

SyncResultCode SyncServiceImplementation::syncPendingMoves()
{
    DBG_INFO("SyncServiceImplementation: syncPendingMoves");
    // Devices are registered with the service before any of their moves are sent. A failed
    // registration is only logged and does not stop the sends.
    createPendingDevices();
    int count = 0;
    // Passing true for notify makes each processed move report progress to the client.
    SyncResultCode result = syncMovesFromLibrary(LogLibrary::LOG_STATUS_PENDING, count, true);
    // After a pass that ended in 200 with at least one pending move through, the suspicious moves
    // of all devices go once more; a second rejection makes them invalid.
    if (result == SyncResultOk && count > 0) {
        // Example: the pending pass sends 3 moves and the suspicious pass sends 2, so the client
        // is told 5. If the suspicious pass fails, the result becomes failed even though the
        // pending pass succeeded.
        int second = 0;
        if (syncMovesFromLibrary(LogLibrary::LOG_STATUS_SUSPICIOUS, second, true) != SyncResultOk)
            result = SyncResultFailed;
        count += second;
    }
    // The client hears the outcome once, after both passes, with the combined count.
    if (mpClient)
        mpClient->pendingMoveSendingFinished(result, count);
    return result;
}

// Builds a serial-to-device-info list from every device holding pending or suspicious logs. It
// then registers each device with the Qovelo service under that device's own user.
void SyncServiceImplementation::createPendingDevices()
{
    LogLibrary* library = LogLibrary::appInstance();
    const ptree devices =
        library->getDeviceLogsByStatus(LogLibrary::LOG_STATUS_PENDING | LogLibrary::LOG_STATUS_SUSPICIOUS);
    ptree pending; // serial -> device info
    for (const auto& node : devices) {
        const auto logs = node.second.get_child_optional("Logs");
        const std::string serial = node.second.get<std::string>("Serial", "");
        if (!logs || serial.empty())
            continue;
        // Only the first "Log" entry of a device supplies its description; later entries are not
        // looked at.
        const auto first = logs->find("Log");
        if (first == logs->not_found())
            continue;
        // A device subtree stored in the log entry is preferred. Otherwise the library is asked
        // for the device info recorded at that log's time, and an empty answer leaves the device
        // out.
        if (const auto device = first->second.get_child_optional("device")) {
            pending.push_back(ptree::value_type(serial, *device));
        } else {
            ptree info = library->getDeviceInfoForLog(serial, first->second.get<std::string>("LogTime", ""));
            if (!info.empty())
                pending.push_back(ptree::value_type(serial, info));
        }
    }
    if (pending.empty())
        return;

    const std::unique_ptr<Vivoda::WebService> service = createWebService();
    // Registration needs the Qovelo createDevice call. With any other web service type, the whole
    // step does nothing.
    auto* qovelo = dynamic_cast<Vivoda::QoveloService*>(service.get());
    if (!qovelo)
        return;
    for (const auto& [key, info] : pending) {
        // The list key is the library's serial, but registration needs a "serial" inside the
        // device subtree itself.
        const auto serial = info.get_optional<std::string>("serial");
        if (!serial) {
            // A stored device subtree without a serial cannot be registered; its moves still go.
            DBG_ERROR("SyncServiceImplementation: pending device %s has no serial, not created", key.c_str());
            continue;
        }
        ptree tree;
        tree.put_child("device", info);
        std::string user;
        std::string userKey;
        // A device whose user lookup fails, or any device when there is no client, is skipped here
        // without a log line. syncMovesFromLibrary logs and fails on that case itself.
        if (!mpClient || !mpClient->getUser(user, userKey, *serial))
            continue;
        qovelo->setUser(user);
        qovelo->setUserkey(userKey);
        // Any code other than ServiceOk is ignored, and the moves are still sent afterwards.
        if (qovelo->createDevice(tree) == Vivoda::ServiceOk)
            DBG_INFO("SyncServiceImplementation: created pending device %s", key.c_str());
    }
}

SyncResultCode SyncServiceImplementation::syncMovesFromLibrary(LogLibrary::LogStatus status, int& count,
                                                               bool notify)
{
    // count starts at zero and counts only moves answered with ServiceOk.
    count = 0;
    // 417 when a device's moves stayed behind for want of credentials or a move failed for any
    // other reason than a rejection of its content.
    bool failed = false;
    LogLibrary* library = LogLibrary::appInstance();
    const ptree devices = library->getDeviceLogsByStatus(status);
    // When no device has this status, the result is success with count 0, and no web service is
    // created.
    if (devices.empty())
        return SyncResultOk;
    const std::unique_ptr<Vivoda::WebService> service = createWebService();
    if (!service)
        return SyncResultFailed;
    const std::shared_ptr<EndDevice> current = getCurrentDevice();
    // The connected watch, if it is a Zunt, is passed to the record step only for its own moves,
    // matched by serial.
    auto* zunt = dynamic_cast<ZuntDevice*>(current.get());

    for (const auto& node : devices) {
        const auto logs = node.second.get_child_optional("Logs");
        if (!logs)
            continue;
        const std::string serial = node.second.get<std::string>("Serial", "");
        std::string user;
        std::string userKey;
        if (!mpClient || !mpClient->getUser(user, userKey, serial)) {
            DBG_ERROR("SyncServiceImplementation: failed to get username and/or key, skipping...");
            failed = true;
            continue;
        }
        // One service object is reused across devices, so the user and key are set again before
        // each device's moves go.
        service->setUser(user);
        service->setUserkey(userKey);
        ZuntDevice* markDevice = zunt && zunt->getSerialNumber() == serial ? zunt : nullptr;

        for (const auto& child : *logs) {
            const ptree& entry = child.second;
            const std::string logTime = entry.get<std::string>("LogTime", "");
            ptree moveTree;
            // A log that cannot be loaded is neither counted nor recorded, and it does not make
            // the pass fail.
            if (!library->loadLog(serial, logTime, moveTree)) {
                // The library marks the entry itself (suspicious, then invalid).
                DBG_ERROR("SyncServiceImplementation: failed to load log file");
                continue;
            }
            // The device subtree is rebuilt from the library entry for each move, so the upload
            // carries the device as stored for that move.
            moveTree.put_child("device", MoveUpload::deviceSubtree(*library, serial, entry));
            DBG_DEBUG("SyncServiceImplementation: syncing pending move %s from device %s...", logTime.c_str(),
                      serial.c_str());
            std::string contentError;
            const Vivoda::ServiceCode code = MoveUpload::upload(*service, moveTree, nullptr, contentError);
            if (!contentError.empty())
                DBG_ERROR("SyncServiceImplementation: Move content error - Exception catched while syncing "
                          "with QV: %s",
                          contentError.c_str());
            if (code == Vivoda::ServiceOk) {
                ++count;
            } else {
                DBG_ERROR("SyncServiceImplementation: syncing pending move failed for move %s: error code %d",
                          logTime.c_str(), static_cast<int>(code));
                // A content rejection (ServiceInvalidData) leaves the pass successful. Every other
                // non-OK code fails it.
                if (code != Vivoda::ServiceInvalidData)
                    failed = true;
            }
            // The time is taken per move, so each recorded time is the moment that move's upload
            // returned.
            const boost::posix_time::ptime now = mTiming.localNow ? mTiming.localNow() : SyncStep::localNow();
            // Every upload, successful or not, is recorded with the entry's earlier content
            // status, the returned code and the tree that was sent.
            MoveUpload::record(*library, serial, logTime, entry.get<std::string>("ContentStatus", ""), code,
                               moveTree, user, *service, markDevice, true, now);
            if (notify && mpClient)
                mpClient->pendingMoveSendingProgress();
        }
    }
    return failed ? SyncResultFailed : SyncResultOk;
}

int SyncServiceImplementation::getQvStatusCode(const boost::property_tree::ptree& tree)
{
    // Both the engine and the step-wise sync read the status through this same function.
    return SyncStep::getQvStatusCode(tree);
}

} // namespace Vermila
