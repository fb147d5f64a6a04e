// Sync status under a device record's "QvSync": last success and failure per sync group, and
// the settings and points-of-interest sync timestamps.
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"

namespace Vermila
{

using boost::property_tree::ptree;

namespace
{

// Pairs a sync group's bit with the name used in its status path.
struct GroupName {
    int group;
    const char* name;
};
// In the order the bits are applied.
constexpr GroupName kGroups[] = {
    {LogLibrary::SYNC_GROUP_MOVE, "Move"},         {LogLibrary::SYNC_GROUP_SETTINGS, "Settings"},
    {LogLibrary::SYNC_GROUP_SGEE, "Sgee"},         {LogLibrary::SYNC_GROUP_GLONASS, "Glonass"},
    {LogLibrary::SYNC_GROUP_TIMELINE, "Timeline"},
};

// Builds the tree path of one status value; for example, group "Sgee" with success false gives
// "QvSync.Sgee.LastFailedTime".
std::string statusPath(const char* group, bool success)
{
    return std::string("QvSync.") + group + ".Last" + (success ? "Successful" : "Failed") + "Time";
}

} // namespace

// Writes one timestamp under every group whose bit is set in syncGroups: SYNC_GROUP_MOVE |
// SYNC_GROUP_SGEE writes the same value under Move and under Sgee. Bits outside kGroups are
// ignored, and an empty time stands for the current UTC time. An unknown serial writes nothing,
// but the index is saved either way.
void LogLibrary::setLastSyncStatus(const std::string& serial, int syncGroups, bool success,
                                   const std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* node = findDeviceNode(serial)) {
        const std::string value = time.empty() ? StorageFiles::nowUtcText() : time;
        for (const auto& g : kGroups)
            if (syncGroups & g.group)
                node->put(statusPath(g.name, success), value);
    }
    save();
}

void LogLibrary::setLastSyncStatus(const std::string& serial, const std::string& groupName, bool success,
                                   const std::string& time)
{
    // Only these three names are recorded by name; "Glonass" and "Timeline" are not.
    int group = 0;
    if (groupName == "Move")
        group = SYNC_GROUP_MOVE;
    else if (groupName == "Settings")
        group = SYNC_GROUP_SETTINGS;
    else if (groupName == "Sgee")
        group = SYNC_GROUP_SGEE;
    else
        return;
    // Forwards as a single-bit mask to the mask overload, which takes the lock.
    setLastSyncStatus(serial, group, success, time);
}

// Matches the group by equality, so syncGroup must be exactly one group's value: a combined mask
// matches no entry and is logged as unknown. `time` is left untouched for an unknown serial or
// group, and set to empty when the record has no such status yet.
void LogLibrary::getLastSyncStatus(const std::string& serial, int syncGroup, bool success, std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return;
    for (const auto& g : kGroups) {
        if (g.group == syncGroup) {
            time = node->get<std::string>(statusPath(g.name, success), "");
            return;
        }
    }
    DBG_ERROR("LogLibrary::getLastSyncStatus: unknown syncGroup (%d)", syncGroup);
}

namespace
{
const char* const kSettingsTimestamp = "QvSync.Settings.SettingsSyncTimestamp";
const char* const kPoisTimestamp = "QvSync.PointsOfInterest.PoisSyncTimestamp";
} // namespace

// An empty time is replaced by the current UTC time; as with the sync status, save() runs even
// when the serial has no record.
void LogLibrary::setSettingsSyncTimestamp(const std::string& serial, const std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* node = findDeviceNode(serial))
        node->put(kSettingsTimestamp, time.empty() ? StorageFiles::nowUtcText() : time);
    save();
}

// Leaves `time` untouched when the serial has no record, and sets it to empty when the record has
// no timestamp.
void LogLibrary::getSettingsSyncTimestamp(const std::string& serial, std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (const ptree* node = findDeviceNode(serial))
        time = node->get<std::string>(kSettingsTimestamp, "");
}

// Follows the same rules as setSettingsSyncTimestamp, under the points-of-interest path.
void LogLibrary::setPoisSyncTimestamp(const std::string& serial, const std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* node = findDeviceNode(serial))
        node->put(kPoisTimestamp, time.empty() ? StorageFiles::nowUtcText() : time);
    save();
}

void LogLibrary::getPoisSyncTimestamp(const std::string& serial, std::string& time)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (const ptree* node = findDeviceNode(serial))
        time = node->get<std::string>(kPoisTimestamp, "");
}

} // namespace Vermila
