// Log entries under a device record's "Logs": recording, lookup, status classes, pending logs
// and deletion of log files.
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

fs::path LogLibrary::buildLogFilename(const std::string& name) const
{
    if (name.empty())
        return {};
    return StorageFiles::confine(mDataPath, fs::path(name));
}

fs::path LogLibrary::buildJsonFilename(const std::string& folder, const std::string& name) const
{
    if (folder.empty() || name.empty())
        return {};
    return StorageFiles::confine(mDataPath, fs::path(StorageFiles::safeName(folder)) / "moves" / name);
}

void LogLibrary::addDeviceLog(const ptree& deviceInfo, const ptree& logInfo)
{
    const std::string serial = deviceInfo.get<std::string>("serial");
    const std::string swVersion = deviceInfo.get<std::string>("version.software");
    if (!StorageFiles::isWritable(logInfo)) {
        DBG_ERROR("LogLibrary::addDeviceLog: log info cannot be stored in the index");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* list = deviceList(deviceInfo, serial, "Logs");
    if (!list) {
        DBG_ERROR("LogLibrary::addDeviceLog: failed to add device node");
        return;
    }
    ptree& entry = list->push_back(ptree::value_type("Log", logInfo))->second;
    entry.put("SwVersion", swVersion);
    storeTmlLog(deviceInfo, entry);
}

void LogLibrary::storeTmlLog(const ptree& /*deviceInfo*/, ptree& entry)
{
    if ((mOptions & LIBRARY_NO_TML_CONVERSION) || !entry.count("Filename") || entry.count("TmlFilename"))
        return;
    const std::string fileName = entry.get<std::string>("Filename");
    const std::string ext = fs::path(fileName).extension().string();
    if (ext == ".tml") {
        entry.put("TmlFilename", fileName);
    } else if (ext == ".xml" || ext == ".bin") {
        // Markup and binary logs are converted by the log loader and the TML writer; until
        // they are linked in, the entry keeps its source file unconverted.
        DBG_DEBUG("LogLibrary::storeTmlLog: %s stays unconverted", fileName.c_str());
    }
}

ptree* LogLibrary::findLogNode(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return nullptr;
    auto logs = node->get_child_optional("Logs");
    if (!logs)
        return nullptr;
    for (auto& log : *logs)
        if (log.second.get<std::string>("LogTime", "") == logTime)
            return &log.second;
    return nullptr;
}

ptree LogLibrary::getDeviceLogs(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return {};
    auto logs = node->get_child_optional("Logs");
    return logs ? *logs : ptree();
}

ptree LogLibrary::getDeviceLog(const std::string& serial, const std::string& logTime)
{
    // Searched in place under the lock and only the match copied: copying the whole list per
    // lookup made looking up every log of a device quadratic.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return {};
    auto logs = node->get_child_optional("Logs");
    if (!logs)
        return {};
    for (const auto& log : *logs) {
        auto time = log.second.get_child_optional("LogTime");
        if (!time) {
            DBG_DEBUG("LogLibrary: no logtime in log");
            continue;
        }
        if (time->data() == logTime)
            return log.second;
    }
    return {};
}

bool LogLibrary::hasLog(const std::string& serial, const std::string& logTime)
{
    return !getDeviceLog(serial, logTime).empty();
}

namespace
{

// The one status class of a log, 0 when its "ContentStatus" is none of the known texts.
int statusClass(const ptree& log)
{
    if (log.count("QVSyncTime"))
        return LogLibrary::LOG_STATUS_SYNCED;
    const std::string content = log.get<std::string>("ContentStatus", "");
    if (content.empty() || content == "valid")
        return LogLibrary::LOG_STATUS_PENDING;
    if (content == "suspicious")
        return LogLibrary::LOG_STATUS_SUSPICIOUS;
    if (content == "invalid")
        return LogLibrary::LOG_STATUS_INVALID;
    return 0;
}

} // namespace

int LogLibrary::getNumberOfLogsByStatus(int status)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    int count = 0;
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return 0;
    for (const auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        for (const auto& log : *logs)
            if (log.first == "Log" && (statusClass(log.second) & status))
                ++count;
    }
    return count;
}

int LogLibrary::getNumberOfPendingLogs()
{
    return getNumberOfLogsByStatus(LOG_STATUS_PENDING);
}

ptree LogLibrary::getDeviceLogsByStatus(int status)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree result;
    bool any = false;
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return result;
    for (const auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        ptree entry;
        if (auto serial = device.second.get_child_optional("Serial"))
            entry.add_child("Serial", *serial);
        if (auto model = device.second.get_child_optional("Model"))
            entry.add_child("Model", *model);
        ptree& matching = entry.push_back(ptree::value_type("Logs", ptree()))->second;
        for (const auto& log : *logs) {
            if (log.first == "Log" && (statusClass(log.second) & status)) {
                matching.push_back(ptree::value_type("Log", log.second));
                any = true;
            }
        }
        result.push_back(ptree::value_type("Device", entry));
    }
    return any ? result : ptree();
}

ptree LogLibrary::getPendingDeviceLogs()
{
    return getDeviceLogsByStatus(LOG_STATUS_PENDING);
}

bool LogLibrary::deleteLog(const std::string& fileName, const std::string& serial)
{
    bool removed = false;
    try {
        const fs::path file = buildLogFilename(fileName);
        if (file.empty()) {
            if (!fileName.empty())
                DBG_ERROR("LogLibrary::deleteLog: refusing a path outside the data directory: %s",
                          fileName.c_str());
            return false;
        }
        if (!fs::exists(file))
            return false;
        removed = fs::remove(file);

        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto devices = mIndex.get_child_optional("Devices");
        if (!devices)
            return removed;
        for (auto& device : *devices) {
            auto logs = device.second.get_child_optional("Logs");
            if (!logs)
                continue;
            for (auto& log : *logs) {
                ptree& entry = log.second;
                if (entry.get<std::string>("Filename", "") != fileName &&
                    entry.get<std::string>("TmlFilename", "") != fileName)
                    continue;
                if (entry.count("TmlFilename")) {
                    const fs::path tml = buildLogFilename(entry.get<std::string>("TmlFilename"));
                    if (!tml.empty() && fs::exists(tml))
                        fs::remove(tml);
                    entry.erase("TmlFilename");
                }
                if (entry.count("JsonFilename") && !serial.empty()) {
                    const fs::path json = buildJsonFilename(serial, entry.get<std::string>("JsonFilename"));
                    if (!json.empty() && fs::exists(json))
                        fs::remove(json);
                    entry.erase("JsonFilename");
                }
                save();
                return removed;
            }
        }
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::deleteLog: Exception %s", e.what());
        return false;
    }
    return removed;
}

void LogLibrary::removeDeviceLog(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return;
    auto logs = node->get_child_optional("Logs");
    if (!logs)
        return;
    for (auto it = logs->begin(); it != logs->end(); ++it) {
        if (it->second.get<std::string>("LogTime", "") != logTime)
            continue;
        const std::string file = it->second.count("TmlFilename")
                                     ? it->second.get<std::string>("TmlFilename")
                                     : it->second.get<std::string>("Filename", "");
        if (!file.empty())
            deleteLog(file, "");
        // deleteLog may have changed the entry but never the list, so `it` is still valid.
        logs->erase(it);
        save();
        return;
    }
}

void LogLibrary::deleteSyncedLogFiles(int hours)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return;
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        for (auto& log : *logs) {
            ptree& entry = log.second;
            if (log.first != "Log" || !entry.count("QVSyncTime") || !entry.count("Filename"))
                continue;
            const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
            const std::string syncTime = entry.get<std::string>("QVSyncTime");
            const auto synced = StorageFiles::parseIsoTime(syncTime);
            if (!synced) {
                // Skip this entry rather than stop half-way with files already deleted.
                DBG_ERROR("LogLibrary::deleteSyncedLogFiles: unreadable QVSyncTime '%s', log skipped",
                          syncTime.c_str());
                continue;
            }
            if (*synced + boost::posix_time::hours(hours) < now) {
                if (deleteLog(entry.get<std::string>("Filename"), ""))
                    entry.erase("Filename");
            }
        }
    }
    save();
}

} // namespace Vermila
