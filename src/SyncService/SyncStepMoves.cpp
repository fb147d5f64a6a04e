// The moves step of the step-wise device sync, its library sync of the device's suspicious moves,
// the move selection and the clean-up of files of long-synced moves.
#include "SyncService/SyncStep.h"

#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "REST/WebService.h"
#include "Storage/LogLibrary.h"
#include "SyncService/MoveUpload.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <sstream>

namespace Vermila
{

using boost::property_tree::ptree;

namespace
{

// Formats the code with its stream operator, so messages show whatever text that operator writes.
std::string serviceCodeName(Vivoda::ServiceCode code)
{
    std::ostringstream out;
    out << code;
    return out.str();
}

// Sends the unsynced moves of the device `serial` that match `status` once more. Only the upload's
// content error is caught here.
SyncStep::Result resendMovesFromLibrary(LogLibrary& library, int status, int& count,
                                        const SyncStep::WebServicePtr& webService, const std::string& serial,
                                        const std::string& user, const SyncStep::DevicePtr& device)
{
    // Each failing move overwrites result, so the returned value describes the last failure in
    // loop order; with no failure, the default Result comes back.
    SyncStep::Result result;
    count = 0;
    const ptree devices = library.getDeviceLogsByStatus(status);
    for (const auto& node : devices) {
        const auto logs = node.second.get_child_optional("Logs");
        if (!logs)
            continue;
        const std::string nodeSerial = node.second.get<std::string>("Serial", "");
        if (nodeSerial != serial)
            continue;
        // markDevice is passed to record only when the device is a ZuntDevice whose serial equals
        // the node's; otherwise it is nullptr.
        auto* zunt = dynamic_cast<ZuntDevice*>(device.get());
        ZuntDevice* markDevice = zunt && zunt->getSerialNumber() == nodeSerial ? zunt : nullptr;
        for (const auto& child : *logs) {
            const ptree& entry = child.second;
            const std::string logTime = entry.get<std::string>("LogTime", "");
            ptree moveTree;
            // A log that cannot be loaded is neither uploaded nor recorded.
            if (!library.loadLog(nodeSerial, logTime, moveTree)) {
                DBG_ERROR("LegacySync::syncMovesFromLibrary: %s", "failed to load log file");
                result = {Vivoda::ServiceInternalServerError, "failed to load log file"};
                continue;
            }
            moveTree.put_child("device", MoveUpload::deviceSubtree(library, nodeSerial, entry));
            DBG_DEBUG("LegacySync::syncMovesFromLibrary: syncing pending move %s from device %s...",
                      logTime.c_str(), nodeSerial.c_str());
            // A content error and a non-OK code are checked separately; when both occur, the
            // code's message wins because it is assigned later.
            std::string contentError;
            const Vivoda::ServiceCode code = MoveUpload::upload(*webService, moveTree, nullptr, contentError);
            if (!contentError.empty()) {
                const std::string message =
                    "Move content error - Exception catched while syncing with QV: " + contentError;
                DBG_ERROR("LegacySync::syncMovesFromLibrary: %s", message.c_str());
                result = {Vivoda::ServiceInvalidData, message};
            }
            // count includes only uploads that returned ServiceOk.
            if (code == Vivoda::ServiceOk) {
                ++count;
            } else {
                const std::string message =
                    "syncing pending move failed for " + logTime + ", error code: " + serviceCodeName(code);
                DBG_ERROR("LegacySync::syncMovesFromLibrary: %s", message.c_str());
                result = {code, message};
            }
            // Every loaded move is recorded whatever the upload's outcome, here with the flag true
            // where syncUnsyncedMoves passes false.
            MoveUpload::record(library, nodeSerial, logTime, entry.get<std::string>("ContentStatus", ""),
                               code, moveTree, user, *webService, markDevice, true, SyncStep::localNow());
        }
    }
    return result;
}

} // namespace

namespace SyncStep
{

// Three paths are tried in fixed order: tml.DeviceLog, then logs.Log, then the root. The first one
// present as an integer wins, and 0 is returned when none is.
int getQvStatusCode(const ptree& tree)
{
    if (auto code = tree.get_optional<int>("tml.DeviceLog.QVStatusCode"))
        return *code;
    if (auto code = tree.get_optional<int>("logs.Log.QVStatusCode"))
        return *code;
    return tree.get_optional<int>("QVStatusCode").value_or(0);
}

// Keeps children named "Log" without QVSyncTime whose ContentStatus is not "invalid", in library
// order. From entries A (synced), B (invalid), C (suspicious) and D, it returns C and D.
std::vector<ptree> selectUnsyncedMoves(const ptree& logs)
{
    std::vector<ptree> selection;
    for (const auto& child : logs) {
        if (child.first != "Log" || child.second.count("QVSyncTime") != 0)
            continue;
        if (child.second.get<std::string>("ContentStatus", "") == "invalid")
            continue;
        selection.push_back(child.second);
    }
    return selection;
}

Result syncUnsyncedMoves(const DevicePtr& device, const WebServicePtr& webService, const std::string& user,
                         LogLibrary* library, const SyncProgressCallback& progress)
{
    // The serial is read before the try, so a null device gives an empty serial. The check inside
    // the try then throws, and the catch turns that into ServiceInternalServerError.
    const std::string serial = device ? device->getSerialNumber() : std::string();
    Result result;
    float position = 1.0f;
    float step = 1.0f;
    int total = 0;
    int synced = 0;
    int attempted = 0;
    int unreadable = 0;
    try {
        if (!device || !webService || !library)
            throw std::invalid_argument("the moves step needs a device, a web service and a log library");
        const std::vector<ptree> selection =
            selectUnsyncedMoves(library->getDeviceLogs(device->getDeviceInfoTree()));
        total = static_cast<int>(selection.size());
        if (total > 0) {
            position = 0.0f;
            // With 4 moves, step is 0.25, so reports of 0, 25, 50 and 75 come before the moves and
            // 100 after the loop.
            step = 1.0f / static_cast<float>(total);
        }
        auto* zunt = dynamic_cast<ZuntDevice*>(device.get());
        for (const ptree& entry : selection) {
            if (progress) {
                // Suspicious moves also advance the percentage, while SyncedMoves counts only
                // successful uploads.
                const SyncProgressMap values = {{"SyncedMoves", synced}, {"TotalMoves", total}};
                progress(MOVES, static_cast<unsigned>(position * 100.0f), &values);
            }
            DBG_DEBUG("LegacySync: syncUnsyncedMoves progress %.0f%%",
                      static_cast<double>(position * 100.0f));
            position += step;

            const std::string contentStatus = entry.get<std::string>("ContentStatus", "");
            // Suspicious moves are skipped here and are resent from the library only when this run
            // synced at least one move.
            if (contentStatus == "suspicious")
                continue;
            const std::string logTime = entry.get<std::string>("LogTime", "");
            ptree moveTree;
            if (!library->loadLog(serial, logTime, moveTree)) {
                DBG_ERROR("LegacySync: reading of log failed, skipping.");
                result = {Vivoda::ServiceInternalServerError, "reading log failed"};
                // An unreadable log counts as unreadable, not as attempted.
                ++unreadable;
                continue;
            }
            DBG_DEBUG("LegacySync: syncing move %s...", logTime.c_str());
            moveTree.put_child("device", MoveUpload::deviceSubtree(*library, serial, entry));

            ++attempted;
            std::int32_t counter = 0;
            std::string contentError;
            const Vivoda::ServiceCode code =
                MoveUpload::upload(*webService, moveTree, &counter, contentError);
            if (!contentError.empty())
                DBG_ERROR(
                    "SyncServiceImplementation: Move content error - Exception catched while syncing with "
                    "QV: %s",
                    contentError.c_str());
            if (code == Vivoda::ServiceOk) {
                ++synced;
            } else {
                const std::string message = "syncMove failed for move " +
                                            entry.get<std::string>("LogTime", "unknown") + ": error code " +
                                            serviceCodeName(code);
                DBG_ERROR("LegacySync: %s", message.c_str());
                result = {code, message};
            }
            MoveUpload::record(*library, serial, logTime, contentStatus, code, moveTree, user, *webService,
                               zunt, false, localNow());
        }

        // With an empty selection or only suspicious moves, attempted and unreadable are both 0,
        // and the status is set to success.
        if (attempted == 0) {
            // Selected moves that could not even be read are a failed Move sync, not a success.
            library->setLastSyncStatus(serial, LogLibrary::SYNC_GROUP_MOVE, unreadable == 0, "");
        }
        // The resent moves are added to synced, and a failing resend replaces the result.
        if (synced > 0) {
            int pending = 0;
            Result retried = resendMovesFromLibrary(*library, LogLibrary::LOG_STATUS_SUSPICIOUS, pending,
                                                    webService, serial, user, device);
            synced += pending;
            if (retried.code != Vivoda::ServiceOk)
                result = std::move(retried);
        }
    } catch (const std::exception& e) {
        DBG_ERROR("LegacySync: exception while syncing moves: %s", e.what());
        result = {Vivoda::ServiceInternalServerError, e.what()};
    }

    // The final report is sent only when something was selected, and it carries ErrorMessage after
    // an exception too.
    if (progress && total != 0) {
        SyncProgressMap values = {{"SyncedMoves", synced}, {"TotalMoves", total}};
        if (!result.message.empty())
            values["ErrorMessage"] = result.message;
        progress(MOVES, 100, &values);
    }
    return result;
}

} // namespace SyncStep

// Deletes the stored files of moves whose QVSyncTime plus retention lies before now, then updates
// each such entry. Returns how many moves had a file deleted.
int deleteExpiredMoveFiles(LogLibrary& library, const boost::posix_time::ptime& now,
                           const boost::posix_time::time_duration& retention)
{
    int cleaned = 0;
    const ptree devices = library.getDeviceLogs();
    for (const auto& node : devices) {
        const auto logs = node.second.get_child_optional("Logs");
        if (!logs)
            continue;
        const std::string serial = node.second.get<std::string>("Serial", "");
        for (const auto& child : *logs) {
            if (child.first != "Log")
                continue;
            const ptree& entry = child.second;
            const std::string tml = entry.get<std::string>("TmlFilename", "");
            const std::string binary = entry.get<std::string>("Filename", "");
            // TmlFilename decides whenever the key exists, even when it is empty. In that case the
            // entry is skipped even if Filename is set.
            const std::string file = entry.count("TmlFilename") ? tml : binary;
            if (!entry.count("QVSyncTime") || file.empty())
                continue;
            const std::string syncTime = entry.get<std::string>("QVSyncTime", "");
            boost::posix_time::ptime synced;
            try {
                synced = Util::StringToTime(syncTime);
            } catch (const std::exception&) {
                // A failed parse becomes the default ptime, which is not_a_date_time, so both this
                // and a special parse result are skipped.
                synced = boost::posix_time::ptime();
            }
            if (synced.is_special()) {
                DBG_ERROR("SyncServiceImplementation: unreadable QVSyncTime '%s' of move %s, skipped",
                          syncTime.c_str(), entry.get<std::string>("LogTime", "").c_str());
                continue;
            }
            // The comparison is strict. A move synced at 10:00 with a 24-hour retention is kept at
            // 10:00 the next day and deleted one second later.
            if (!(synced + retention < now))
                continue;
            // Both stored files go: the binary log and its markup copy. deleteLog refuses any
            // name that leads out of the data directory.
            bool deleted = false;
            if (!binary.empty())
                deleted = library.deleteLog(binary, "") || deleted;
            // The markup file is deleted only when its name differs from the binary's, so one name
            // is never deleted twice.
            if (!tml.empty() && tml != binary)
                deleted = library.deleteLog(tml, "") || deleted;
            // When neither deletion succeeds, the entry is left unchanged and considered again on
            // the next run.
            if (!deleted)
                continue;
            ptree removal;
            removal.put("Filename", "");
            removal.put("TmlFilename", "");
            library.updateDeviceLogInfo(serial, entry.get<std::string>("LogTime", ""), ptree(), removal,
                                        true);
            // cleaned counts moves, not files: a move with both files deleted adds one.
            ++cleaned;
        }
    }
    return cleaned;
}

} // namespace Vermila
