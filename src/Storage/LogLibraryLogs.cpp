// Log entries under a device record's "Logs": recording, lookup, status classes, pending logs
// and deletion of log files.
#include "Storage/LogLibrary.h"

#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include "Device/Logging/TML/TML.h"
#include "Storage/LibraryFiles.h"
#include "Storage/LibraryTrees.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

namespace
{

// fs::path(name).extension() without building a path: from the last '.' of the last component;
// none for "." and "..".
std::string extensionOf(const std::string& name)
{
    // Examples: "logs/a.b.bin" gives ".bin", "a.d/name" gives "" because only the last component
    // is read, and "name." gives ".".
    const std::size_t slash = name.find_last_of('/');
    const std::string_view base = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.empty() || base == "." || base == "..")
        return {};
    const std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// The children appended with every log, made once on first use and only ever copied from.
struct EmptyChildren {
    ptree::value_type log{"Log", ptree()};
    ptree::value_type swVersion{"SwVersion", ptree()};
    ptree::value_type tmlFilename{"TmlFilename", ptree()};
};

const EmptyChildren& emptyChildren()
{
    // A function-local static: it is built once, on the first call, in a thread-safe way, and
    // never changed afterwards.
    static const EmptyChildren children;
    return children;
}

} // namespace

fs::path LogLibrary::buildLogFilename(const std::string& name) const
{
    // An empty name gives an empty path. deleteLog reads an empty result for a non-empty name as a
    // path outside the data directory.
    if (name.empty())
        return {};
    return StorageFiles::confine(mDataPath, fs::path(name));
}

fs::path LogLibrary::buildJsonFilename(const std::string& folder, const std::string& name) const
{
    if (folder.empty() || name.empty())
        return {};
    // The folder passes through safeName, and the file sits under <data>/<folder>/moves/, confined
    // like log files.
    return StorageFiles::confine(mDataPath, fs::path(StorageFiles::safeName(folder)) / "moves" / name);
}

bool LogLibrary::sameLogTime(const std::string& a, const std::string& b)
{
    // Identical texts match at once; otherwise both are parsed to ticks. If `a` does not parse the
    // answer is false, and if only `b` fails, its empty optional never equals a value.
    if (a == b)
        return true;
    const auto first = StorageFiles::logTimeTicks(a);
    return first && first == StorageFiles::logTimeTicks(b);
}

void LogLibrary::addDeviceLog(const ptree& deviceInfo, const ptree& logInfo)
{
    // Both keys are read without defaults, so a device info lacking either throws before anything
    // is locked or changed.
    const std::string serial = deviceInfo.get<std::string>("serial");
    const std::string swVersion = deviceInfo.get<std::string>("version.software");
    if (!StorageFiles::isWritable(logInfo)) {
        DBG_ERROR("LogLibrary::addDeviceLog: log info cannot be stored in the index");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Returns the device's Logs list in the index. Null means the device record could not be had,
    // and nothing is added.
    ptree* list = deviceList(deviceInfo, serial, "Logs");
    if (!list) {
        DBG_ERROR("LogLibrary::addDeviceLog: failed to add device node");
        return;
    }
    // A log read again (a repeated sync, a retried download) stays one entry.
    StorageFiles::LogTimeIndex& logTimes = mpTrees->logTimes;
    // Duplicates are caught only by LogTime, through the log-time index. A log without LogTime is
    // always appended.
    if (auto time = logInfo.get_child_optional("LogTime")) {
        if (logTimes.find(*list, time->data()) != list->end()) {
            DBG_DEBUG("LogLibrary::addDeviceLog: log %s of %s is already stored", time->data().c_str(),
                      serial.c_str());
            return;
        }
    }
    // Appended empty and filled child by child: one copy of the log's tree, not one into the pair
    // and one into the list.
    const auto added = list->push_back(emptyChildren().log);
    ptree& entry = added->second;
    entry.data() = logInfo.data();
    for (const auto& child : logInfo)
        entry.push_back(child);
    // Keeps the log-time index in step with the list. This call must follow the push_back before
    // any other lookup in this list.
    logTimes.appended(*list, added);
    // Every entry records the software version the device had when the log was added;
    // getDeviceInfoForLog reads it back from here.
    StorageFiles::putFirst(entry, emptyChildren().swVersion, swVersion);
    // Conversion runs while the lock is held. The mutex is recursive, so loadLog, saveAsTml and
    // findLogNode can lock it again.
    storeTmlLog(deviceInfo, entry);
}

void LogLibrary::storeTmlLog(const ptree& deviceInfo, ptree& entry)
{
    // Nothing is done when conversion is switched off, the entry has no file, or the log was
    // already converted.
    if ((mOptions & LIBRARY_NO_TML_CONVERSION) || !entry.count("Filename") || entry.count("TmlFilename"))
        return;
    const std::string fileName = entry.get<std::string>("Filename");
    const std::string ext = extensionOf(fileName);
    if (ext == ".tml") {
        // A log that arrived as TML is only recorded as its own TML file; nothing is converted or
        // removed.
        StorageFiles::putFirst(entry, emptyChildren().tmlFilename, fileName);
        return;
    }
    if (ext != ".xml" && ext != ".bin")
        return;
    // Confining resolves the path on disk (a look-up per component): only for a file to convert.
    const fs::path source = buildLogFilename(fileName);

    const std::string serial = deviceInfo.get<std::string>("serial", "");
    const std::string logTime = entry.get<std::string>("LogTime", "");
    ptree loaded;
    // The entry has no TmlFilename yet, so loadLog reads its Filename, and a .bin file is parsed
    // as a whole document. On failure, loadLog itself marks ContentStatus and the binary file
    // stays.
    if (!loadLog(deviceInfo, logTime, loaded))
        return;
    // loadLog already takes a dive file's tree out of its one "log" root element.
    constexpr std::uint32_t kNoResume = 4294967295u;
    entry.add("binarySize", loaded.get<std::uint32_t>("tml.DeviceLog.parsingResume.binarySize", kNoResume));
    entry.add("parsedSize", loaded.get<std::uint32_t>("tml.DeviceLog.parsingResume.parsedSize", kNoResume));
    // On a failed write, the binary file and its Filename are kept.
    if (!saveAsTml(deviceInfo, entry, loaded))
        return;
    if (mOptions & LIBRARY_KEEP_BINARY_LOGS)
        return;
    // File-system errors here are logged and do not stop the index update below.
    try {
        if (!source.empty() && fs::exists(source))
            fs::remove(source);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::storeTmlLog: Exception %s", e.what());
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The entry is looked up again under the lock. Dropping Filename leaves TmlFilename as the
    // entry's only file, so later loads read the TML file.
    if (ptree* node = findLogNode(serial, logTime)) {
        node->erase("Filename");
        save();
    }
}

namespace
{

// The TML file name of a converted log: from its stored file ("binlog_A1B2.bin" -> "A1B2-0.tml")
// when the loaded tree is a TML document, else the TML writer's own name for the serial and the
// log's start time with the running number 0.
std::string tmlNameFor(const ptree& deviceInfo, const std::string& fileName, const ptree& log)
{
    if (!fileName.empty() && log.get_child_optional("tml.DeviceLog")) {
        std::string stem = fileName;
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string::npos)
            stem.erase(dot);
        if (stem.rfind("binlog_", 0) == 0)
            stem.erase(0, 7);
        return stem + "-0.tml";
    }
    // Without a TML document, the date comes from the parsed log's own header; "unknown" is used
    // when neither has one.
    const std::string date = log.get_child_optional("tml.DeviceLog")
                                 ? log.get<std::string>("tml.DeviceLog.Header.DateTime", "unknown")
                                 : log.get<std::string>("header.DateTime", "unknown");
    return Logging::TML::logFileName(deviceInfo.get<std::string>("serial", "unknown"), date, 0);
}

} // namespace

bool LogLibrary::saveAsTml(const ptree& deviceInfo, const ptree& entry, ptree& log)
{
    // The TML writer gets the device info under a "device" key. Filename is read without a
    // default, and storeTmlLog has already checked that it is present.
    ptree wrapper;
    wrapper.put_child("device", deviceInfo);
    const std::string fileName = entry.get<std::string>("Filename");
    const std::string name = tmlNameFor(deviceInfo, fileName, log);
    // The file is written under the data path with the name above. Only a successful write is
    // recorded as TmlFilename and saved.
    const bool written = Logging::TML().saveLog(name, wrapper, log, mDataPath);
    if (written) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (ptree* node = findLogNode(deviceInfo.get<std::string>("serial", ""),
                                      entry.get<std::string>("LogTime", ""))) {
            node->put("TmlFilename", name);
            save();
        }
    }
    return written;
}

bool LogLibrary::storeJsonLog(const ptree& deviceInfo, const ptree& entry, bool keepBinary)
{
    // Only a .bin log not yet converted to JSON qualifies; the extension is checked on the
    // confined path.
    if (!entry.count("Filename") || entry.count("JsonFilename"))
        return false;
    const fs::path source = buildLogFilename(entry.get<std::string>("Filename"));
    if (source.extension() != ".bin")
        return false;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string serial = deviceInfo.get<std::string>("serial", "");
    const std::string logTime = entry.get<std::string>("LogTime", "");
    ptree loaded;
    if (!loadLog(deviceInfo, logTime, loaded))
        return false;
    std::string name;
    // saveAsJson fills `name`. When it fails, nothing is removed and the entry is left as it was.
    if (!Logging::JSONHelper().saveAsJson(name, deviceInfo, entry, loaded))
        return false;
    // With keepBinary false the source file is removed, but the entry keeps its Filename here.
    if (!keepBinary) {
        try {
            if (fs::exists(source))
                fs::remove(source);
        } catch (const std::exception& e) {
            DBG_ERROR("LogLibrary::storeJsonLog: Exception %s", e.what());
        }
    }
    // Records the JSON name; deleteLog removes that file later only when it is given a serial.
    if (ptree* node = findLogNode(serial, logTime)) {
        node->put("JsonFilename", name);
        save();
    }
    return true;
}

// The match comes from the log-time index. The returned pointer points into mIndex and is valid
// only while that Logs list is unchanged.
ptree* LogLibrary::findLogNode(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return nullptr;
    auto logs = node->get_child_optional("Logs");
    if (!logs)
        return nullptr;
    const auto entry = mpTrees->logTimes.find(*logs, logTime);
    return entry == logs->end() ? nullptr : &entry->second;
}

bool LogLibrary::updateDeviceLogInfo(const std::string& serial, const std::string& logTime,
                                     const ptree& updates, const ptree& removals, bool saveIndex)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* entry = findLogNode(serial, logTime);
    if (!entry)
        return false;
    // Each update sets only the value of the first child with that key, or appends a new child;
    // the update's own children are not copied. LogTime is never changed, because the log-time
    // index finds entries by it.
    for (const auto& update : updates) {
        if (update.first == "LogTime")
            continue;
        auto it = entry->find(update.first);
        if (it == entry->not_found())
            entry->push_back(ptree::value_type(update.first, ptree(update.second.data())));
        else
            it->second.put_value(update.second.data());
        // A non-empty QVSyncTime marks a flagged entry "valid" again. An entry without
        // ContentStatus gets none added.
        if (update.first == "QVSyncTime" && !entry->get<std::string>("QVSyncTime", "").empty() &&
            entry->get<std::string>("ContentStatus", "valid") != "valid")
            entry->put("ContentStatus", "valid");
    }
    // erase(key) drops every child with that key, not just the first.
    for (const auto& removal : removals)
        if (removal.first != "LogTime")
            entry->erase(removal.first);
    // saveIndex false lets a caller apply several updates and save once.
    if (saveIndex)
        save();
    return true;
}

bool LogLibrary::updateDeviceLogInfo(const ptree& deviceInfo, const ptree& log, bool saveIndex)
{
    auto time = log.get_child_optional("LogTime");
    if (!time)
        return false;
    // The whole log tree serves as the update list, so each of its top-level values is written
    // into the entry.
    return updateDeviceLogInfo(deviceInfo.get<std::string>("serial", ""), time->data(), log, ptree(),
                               saveIndex);
}

// Builds info shaped like the device info that addDeviceLog and loadLog read (serial,
// version.software), taking the software version from the log entry rather than from the device
// record. An unknown device or log gives an empty tree.
ptree LogLibrary::getDeviceInfoForLog(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    const ptree* entry = findLogNode(serial, logTime);
    if (!device || !entry)
        return {};
    ptree info;
    info.put("name", device->get<std::string>("Name", ""));
    info.put("model", device->get<std::string>("Model", ""));
    info.put("serial", device->get<std::string>("Serial", ""));
    info.put("version.software", entry->get<std::string>("SwVersion", ""));
    info.put("version.hardware", device->get<std::string>("HwVersion", ""));
    return info;
}

ptree LogLibrary::getDeviceLogs()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Returns a full copy of every device record; an index without Devices gives an empty tree.
    return mIndex.get_child("Devices", ptree());
}

ptree LogLibrary::getDeviceLogs(const ptree& deviceInfo)
{
    return getDeviceLogs(deviceInfo.get<std::string>("serial", ""));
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
    // Only the match is copied: copying the whole list per look-up made looking up every log of a
    // device quadratic.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return {};
    auto logs = node->get_child_optional("Logs");
    if (!logs)
        return {};
    const auto entry = mpTrees->logTimes.find(*logs, logTime, true);
    return entry == logs->end() ? ptree() : entry->second;
}

bool LogLibrary::hasLog(const std::string& serial, const std::string& logTime)
{
    // Entries added by addDeviceLog always have at least SwVersion, so only a missing entry reads
    // as empty here.
    return !getDeviceLog(serial, logTime).empty();
}

bool LogLibrary::hasLog(const ptree& deviceInfo, const std::string& logTime)
{
    return hasLog(deviceInfo.get<std::string>("serial", ""), logTime);
}

bool LogLibrary::hasLog(const ptree& deviceInfo, const boost::posix_time::ptime& time)
{
    return hasLog(deviceInfo, Util::TimeToString(time, true));
}

namespace
{

// The one status class of a log, 0 when its "ContentStatus" is none of the known texts.
int statusClass(const ptree& log)
{
    // QVSyncTime outranks ContentStatus: a log with QVSyncTime counts as synced whatever its
    // status. A missing or "valid" status counts as pending.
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

// A log counts when its class shares a bit with `status`, so classes may be OR-ed together, and
// class 0 never counts. Only "Log" children are looked at.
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

// Every device with a Logs list appears with its Serial, Model and matching logs, even when none
// of its logs match. When no log matches anywhere, the result is empty. Example: two devices with
// one pending log on the second give two Device entries, the first with an empty Logs.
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
        // A name that confines to an empty path ends here with false and no index change; so does
        // a file that no longer exists.
        const fs::path file = buildLogFilename(fileName);
        if (file.empty()) {
            if (!fileName.empty())
                DBG_ERROR("LogLibrary::deleteLog: refusing a path outside the data directory: %s",
                          fileName.c_str());
            return false;
        }
        if (!fs::exists(file))
            return false;
        // `removed` is what is returned from here on, even after the index is cleaned.
        removed = fs::remove(file);

        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto devices = mIndex.get_child_optional("Devices");
        if (!devices)
            return removed;
        for (auto& device : *devices) {
            auto logs = device.second.get_child_optional("Logs");
            if (!logs)
                continue;
            // Only the first entry naming this file, as Filename or TmlFilename, is cleaned. Its
            // TML file and, when a serial is given, its JSON file are removed and their names
            // erased. Filename itself stays, for callers to drop.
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
        // Any file-system error, even one after the file was removed, is reported as false.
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
    const auto it = mpTrees->logTimes.find(*logs, logTime);
    if (it == logs->end())
        return;
    // The TML name is preferred as the file handed to deleteLog. The empty serial means deleteLog
    // leaves any JSON file in place.
    const std::string file = it->second.count("TmlFilename") ? it->second.get<std::string>("TmlFilename")
                                                             : it->second.get<std::string>("Filename", "");
    if (!file.empty())
        deleteLog(file, "");
    // deleteLog may have changed the entry but never the list, so `it` is still valid.
    mpTrees->logTimes.erasing(*logs, it);
    logs->erase(it);
    save();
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
            // Only synced logs that still have a file are considered.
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
            // A file is removed once `hours` have passed since its sync, measured against local
            // time. Example: a log synced at 10:00 with hours 24 is removed at the first call
            // after 10:00 the next day.
            if (*synced + boost::posix_time::hours(hours) < now) {
                // Filename is dropped only when the file was actually removed, so a failed removal
                // is tried again on a later call.
                if (deleteLog(entry.get<std::string>("Filename"), ""))
                    entry.erase("Filename");
            }
        }
    }
    // The index is saved once after the walk, whether or not anything changed.
    save();
}

} // namespace Vermila
