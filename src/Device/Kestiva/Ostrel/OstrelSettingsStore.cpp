/*
 * Reads and writes an Ostrel settings record and keeps the tree's "settings", "waypoints" and
 * "routes" children in step with it. Loading fills a zeroed buffer from the watch, converts it
 * with settingsToTree and then asks the load hook for waypoints. Saving runs treeToSettings first,
 * so a refused value stops before anything is sent. It then writes the record through the link and
 * passes the tree's waypoints and routes to the save hooks in that order.
 */
#include "Device/Kestiva/Ostrel/OstrelSettingsStore.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Ostrel/OstrelWatchLink.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <vector>

namespace Duraridev
{
namespace Ostrel
{

DeviceResult loadSettingsRecord(OstrelWatchLink& link, const SettingsLayout& layout, bool tmlSettings,
                                boost::property_tree::ptree& tree, const SettingsHooks& hooks)
{
    const bool current = layout.kind == SettingsSetKind::Current;
    // Zero-filled: a short answer leaves zeros, never stale bytes.
    std::vector<std::uint8_t> record(layout.size, 0);
    Task::TaskResult result = Task::TASK_RESULT_OK;
    if (current && tmlSettings) {
        DBG_DEBUG("OstrelDevice: use TML settings loading");
        std::vector<std::uint8_t> stream;
        result = link.readSettingsStream(stream);
        // A stream longer than the record is cut to layout.size bytes; a shorter one leaves the
        // rest of the record zero.
        if (result == Task::TASK_RESULT_OK)
            std::copy_n(stream.begin(), std::min(stream.size(), record.size()), record.begin());
    } else {
        if (current)
            DBG_DEBUG("OstrelDevice: use legacay settings loading");
        result = link.readSettings(record);
    }
    if (result != Task::TASK_RESULT_OK)
        return EndDevice::taskResultToDeviceResult(result);

    // The record is exactly layout.size bytes, so settingsToTree's short-record exception cannot
    // arise here.
    tree.put_child("settings", settingsToTree(layout, record));
    try {
        // Without a loadWaypoints hook, "waypoints" still becomes an empty child, which replaces
        // any older one.
        tree.put_child("waypoints",
                       hooks.loadWaypoints ? hooks.loadWaypoints() : boost::property_tree::ptree());
    } catch (const DeviceException& e) {
        DBG_ERROR("Ostrel: loadwaypoints exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult saveSettingsRecord(OstrelWatchLink& link, const SettingsLayout& layout, bool tmlSettings,
                                const boost::property_tree::ptree& tree, std::span<std::uint8_t> record,
                                bool write, const SettingsHooks& hooks)
{
    const bool current = layout.kind == SettingsSetKind::Current;
    // get_child throws ptree_bad_path when "settings" is missing. treeToSettings writes only the
    // first layout.size bytes of `record`.
    if (!treeToSettings(layout, tree.get_child("settings"), record))
        return DEVICE_RESULT_ERROR;
    if (!write)
        return DEVICE_RESULT_OK;
    // Only the layout's bytes are sent, even when the caller's span is longer.
    const std::span<const std::uint8_t> set = record.first(layout.size);
    if (current && tmlSettings) {
        DBG_DEBUG("OstrelDevice: use TML settings saving");
        if (settingsToTree(layout, set).empty()) {
            DBG_ERROR("OstrelDevice: failed to generate settings tree for syncing");
            return DEVICE_RESULT_ERROR;
        }
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    if (current)
        DBG_DEBUG("OstrelDevice: use legacy settings saving");
    const Task::TaskResult result = link.writeSettings(set);
    if (result != Task::TASK_RESULT_OK)
        return EndDevice::taskResultToDeviceResult(result);
    // A missing child or a missing hook skips that step. A waypoint failure returns before routes
    // are tried.
    if (const auto waypoints = tree.get_child_optional("waypoints"); waypoints && hooks.saveWaypoints) {
        const DeviceResult saved = hooks.saveWaypoints(*waypoints);
        if (saved != DEVICE_RESULT_OK)
            return saved;
    }
    if (const auto routes = tree.get_child_optional("routes"); routes && hooks.saveRoutes)
        return hooks.saveRoutes(*routes);
    return DEVICE_RESULT_OK;
}

} // namespace Ostrel
} // namespace Duraridev
