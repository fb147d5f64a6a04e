// The pieces of one move upload that the device sync's moves step and the engine's pending-moves
// job share: the device subtree sent with a move, the upload with its content error, and the
// recording of the outcome in the move's index entry and the device's Move sync times.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "REST/WebService.h"

class ZuntDevice;

namespace Vermila
{

class LogLibrary;

namespace MoveUpload
{

// The entry's "device" child when it has one, else the library's device info for the log.
boost::property_tree::ptree deviceSubtree(LogLibrary& library, const std::string& serial,
                                          const boost::property_tree::ptree& entry);

// WebService::syncDeviceMoves with the flag false. A move tree that lacks what the upload needs
// (the tree library's path or data error) gives ServiceInvalidData with the error's text in
// `contentError`; every other exception passes.
Vivoda::ServiceCode upload(Vivoda::WebService& webService, boost::property_tree::ptree& moveTree,
                           std::int32_t* counter, std::string& contentError);

// Records one upload: "QVSyncUser" and "QVStatusCode" always; on 200 "QVSyncTime" (`now`, the
// local time, written with milliseconds), "QVType" and "QVUrl", and "MarkedToDevice" removed when
// `markDevice` (may be null) confirms the mark; on 400 "ContentStatus" "suspicious", or "invalid" when
// `escalate` is set and the entry was "suspicious" already. The entry is updated without saving; the Move
// sync time that follows saves the index once.
void record(LogLibrary& library, const std::string& serial, const std::string& logTime,
            const std::string& contentStatus, Vivoda::ServiceCode code,
            const boost::property_tree::ptree& moveTree, const std::string& user,
            const Vivoda::WebService& webService, ZuntDevice* markDevice, bool escalate,
            const boost::posix_time::ptime& now);

} // namespace MoveUpload
} // namespace Vermila
