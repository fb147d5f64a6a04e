// The steps of the step-wise device sync: the watch's IM-sync flag, loading the device state,
// the settings and waypoint exchanges, the timeline step and the moves step, each returning a
// SyncStep::Result. They run on the caller's thread and keep no state of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "SyncService/LegacySyncResult.h"

class EndDevice;

namespace Vivoda
{
class WebService;
}

namespace Vermila
{

class LogLibrary;

namespace SyncStep
{

using DevicePtr = std::shared_ptr<EndDevice>;
using WebServicePtr = std::shared_ptr<Vivoda::WebService>;

// Bit 0 of the watch's run-time flag word (11/25 read, 11/26 write); the other bits are written
// back as read.
Result setImSync(const DevicePtr& device, bool flag);
// Needs a log library (the sequence only calls it with one).
Result loadDeviceState(const DevicePtr& device, LogLibrary* logLibrary);
Result syncSettings(const DevicePtr& device, const WebServicePtr& webService, LogLibrary* logLibrary);
Result syncWaypoints(const DevicePtr& device, const WebServicePtr& webService, LogLibrary* logLibrary);
// Touches neither the device nor the service: the engine exchanges timeline data itself.
Result syncTimeline(const DevicePtr& device, const WebServicePtr& webService);

// Sends the device's unsynced moves one by one, records each outcome in the log index and the
// device's Move sync times, reports MOVES progress, then sends the device's suspicious moves once
// more when at least one move was accepted.
Result syncUnsyncedMoves(const DevicePtr& device, const WebServicePtr& webService, const std::string& user,
                         LogLibrary* library, const SyncProgressCallback& progress);

// The status that the move upload left in a move tree: "tml.DeviceLog.QVStatusCode", else
// "logs.Log.QVStatusCode", else "QVStatusCode"; 0 when none holds an integer.
int getQvStatusCode(const boost::property_tree::ptree& tree);

// The entries of a device's "Logs" list that the moves step takes, in list order: "Log" children
// without any "QVSyncTime" child whose "ContentStatus" is not "invalid".
std::vector<boost::property_tree::ptree> selectUnsyncedMoves(const boost::property_tree::ptree& logs);

// The local wall clock (whole seconds) that stamps "QVSyncTime" and that the clean-up of synced
// move files compares with. An empty function restores the system clock. Tests replace it.
using LocalClock = std::function<boost::posix_time::ptime()>;
void setLocalClock(LocalClock clock);
boost::posix_time::ptime localNow();

} // namespace SyncStep

// Stored files of moves synced longer than `retention` before `now` are deleted: for each "Log"
// entry with a "QVSyncTime" that names a file ("TmlFilename", else "Filename"), both stored files
// go (through LogLibrary::deleteLog, which never touches a path outside the data directory) and
// the entry loses both file keys; its sync keys stay. An entry whose "QVSyncTime" does not read as
// a time is skipped with an ERROR line. Returns the number of entries cleaned.
int deleteExpiredMoveFiles(LogLibrary& library, const boost::posix_time::ptime& now,
                           const boost::posix_time::time_duration& retention);

} // namespace Vermila
