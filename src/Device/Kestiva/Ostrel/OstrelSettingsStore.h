// Loading and saving an Ostrel watch's settings record together with its waypoints and routes.
//
// The record layout decides which firmware this serves (OstrelSettingsSet.h). The waypoint and
// route steps are the device's own operations (a firmware variant overrides them), handed in
// as hooks. Runs on the caller's thread; the commands go through OstrelWatchLink.
#pragma once

#include "Device/DeviceResult.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace Duraridev
{
namespace Ostrel
{

class OstrelWatchLink;

struct SettingsHooks {
    // Reads the watch's waypoints; may throw DeviceException.
    std::function<boost::property_tree::ptree()> loadWaypoints;
    std::function<DeviceResult(const boost::property_tree::ptree&)> saveWaypoints;
    std::function<DeviceResult(const boost::property_tree::ptree&)> saveRoutes;
};

// Reads the record (the current block through the settings stream when `tmlSettings`; legacy
// records always through the settings command) and sets the tree's children "settings" and
// "waypoints", replacing any there. A failing read leaves the tree unchanged; a DeviceException
// from the waypoints gives DEVICE_RESULT_ERROR with "settings" in place.
DeviceResult loadSettingsRecord(OstrelWatchLink& link, const SettingsLayout& layout, bool tmlSettings,
                                boost::property_tree::ptree& tree, const SettingsHooks& hooks);

// Fills `record` (layout.size bytes) from the tree's child "settings" (which must exist); a
// refused value gives DEVICE_RESULT_ERROR. With `write`, sends it (current block with
// `tmlSettings`: nothing is sent and the result is DEVICE_RESULT_NOT_SUPPORTED), then the
// tree's "waypoints" and "routes" through the hooks; the first failure ends the save.
DeviceResult saveSettingsRecord(OstrelWatchLink& link, const SettingsLayout& layout, bool tmlSettings,
                                const boost::property_tree::ptree& tree, std::span<std::uint8_t> record,
                                bool write, const SettingsHooks& hooks);

} // namespace Ostrel
} // namespace Duraridev
