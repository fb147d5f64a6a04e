/*
 * Sends one move in three steps. It chooses the device data that goes with the move, then uploads
 * the move and turns a malformed move tree into an invalid-data code. Last, it writes the outcome
 * into the log library's index entry and into the device's Move sync status.
 */
#include "SyncService/MoveUpload.h"

#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Storage/LogLibrary.h"
#include "SyncService/SyncStep.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>

namespace Vermila::MoveUpload
{

using boost::property_tree::ptree;

namespace
{

// "%Y-%m-%dT%H:%M:%S.mmm": the milliseconds always written, so a time from the whole-second
// clock ends in ".000" (the house TimeToString leaves out a zero fraction).
std::string syncTimeText(const boost::posix_time::ptime& now)
{
    // Rebuilds the time from whole seconds, then takes the milliseconds from the rest:
    // 14:03:07.250 gives 14:03:07 and ".250".
    const boost::posix_time::time_duration day = now.time_of_day();
    const boost::posix_time::ptime whole(now.date(), boost::posix_time::hours(day.hours()) +
                                                         boost::posix_time::minutes(day.minutes()) +
                                                         boost::posix_time::seconds(day.seconds()));
    const auto millis = (day - (whole - boost::posix_time::ptime(now.date()))).total_milliseconds();
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis % 1000));
    return Util::TimeToString(whole, false) + fraction;
}

} // namespace

ptree deviceSubtree(LogLibrary& library, const std::string& serial, const ptree& entry)
{
    if (auto device = entry.get_child_optional("device"))
        return *device;
    // An entry without LogTime is looked up with an empty time.
    return library.getDeviceInfoForLog(serial, entry.get<std::string>("LogTime", ""));
}

Vivoda::ServiceCode upload(Vivoda::WebService& webService, ptree& moveTree, std::int32_t* counter,
                           std::string& contentError)
{
    try {
        return webService.syncDeviceMoves(moveTree, counter, false);
    } catch (const boost::property_tree::ptree_error& e) {
        contentError = e.what();
        return Vivoda::ServiceInvalidData;
    }
}

void record(LogLibrary& library, const std::string& serial, const std::string& logTime,
            const std::string& contentStatus, Vivoda::ServiceCode code, const ptree& moveTree,
            const std::string& user, const Vivoda::WebService& webService, ZuntDevice* markDevice,
            bool escalate, const boost::posix_time::ptime& now)
{
    ptree put;
    ptree removal;
    put.put("QVSyncUser", user);
    put.put("QVStatusCode", SyncStep::getQvStatusCode(moveTree));
    if (code == Vivoda::ServiceOk) {
        put.put("QVSyncTime", syncTimeText(now));
        put.put("QVType", webService.getServiceTypeStr());
        put.put("QVUrl", webService.getServerUrl());
        // The MarkedToDevice key is removed only when the device confirms the mark; with no device
        // or a failed mark it stays.
        if (markDevice && markDevice->markLogSyncState(logTime, true) == DEVICE_RESULT_OK)
            removal.put("MarkedToDevice", "");
    } else if (code == Vivoda::ServiceInvalidData) {
        // With escalate set, an entry already marked suspicious becomes invalid, so a repeated
        // failing upload of the same move escalates. A code other than 200 and 400 adds only the
        // user and the status code.
        put.put("ContentStatus", escalate && contentStatus == "suspicious" ? "invalid" : "suspicious");
    }
    library.updateDeviceLogInfo(serial, logTime, put, removal, false);
    // The success flag is true only for 200; a 400 counts as a failed Move sync like any other
    // error.
    library.setLastSyncStatus(serial, LogLibrary::SYNC_GROUP_MOVE, code == Vivoda::ServiceOk, "");
}

} // namespace Vermila::MoveUpload
