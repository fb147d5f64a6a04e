// TalvoDevice: the log directories and the settings messages.
#include "Device/Talvo/TalvoDevice.h"
#include "Device/Talvo/TalvoLogReader.h"

#include "Common/AtomicFile.h"
#include "Common/DateTime.h"
#include "Common/SafePath.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/DeviceLogStore.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <memory>

namespace pt = boost::property_tree;

namespace
{

// One log directory on the device, bound to the name its logs are stored under and the element
// that must hold each decoded log.
struct LogDirectory {
    const char* dir;
    const char* type;    // first part of the stored file's name, "LogType" of its entry
    const char* logName; // the element below "tml" that holds the decoded log
};

constexpr LogDirectory kEventLogs{"0:/taevlog", "event", "DeviceDebugLog"};
constexpr LogDirectory kRndLogs{"0:/rndlogs", "rnd", "RnDLog"};
constexpr LogDirectory kDiveLogs{"0:/dives", "dive", "DeviceLog"};

// Maps a log type back to its element name. An unknown type gives null, which
// `processLogDirectory` refuses.
const char* logNameOf(const std::string& type)
{
    for (const LogDirectory& d : {kEventLogs, kRndLogs, kDiveLogs})
        if (type == d.type)
            return d.logName;
    return nullptr;
}

// Stored logs hold the owner's dives and positions: readable by the owner alone.
constexpr mode_t kLogFileMode = 0600;

} // namespace

namespace Talvo
{

std::optional<DecodedLog> decodeLog(const std::uint8_t* data, std::uint32_t size, const std::string& logName,
                                    const std::string& fileName)
{
    DBG_DEBUG("Talvo: parsing log %s", fileName.c_str());
    // All later lookups are made under this path, e.g. "tml.DeviceLog.Header" for dive logs.
    const std::string logPath = "tml." + logName;
    DecodedLog log;
    try {
        BTML::TmlParser parser;
        // Any exception from the decoder becomes "nothing" with an error line, so one bad file
        // never stops its caller.
        log.tree = parser.decode(data, size);
    } catch (const std::exception& e) {
        DBG_ERROR("Talvo: Failed to parse log %s (%s)", fileName.c_str(), e.what());
        return std::nullopt;
    }
    if (!log.tree.get_child_optional(logPath + ".Header")) {
        DBG_ERROR("Talvo: Log is missing header, skipping it");
        return std::nullopt;
    }
    const auto dateTime = log.tree.get_optional<std::string>(logPath + ".Header.DateTime");
    const auto serial = log.tree.get_optional<std::string>(logPath + ".Device.SerialNumber");
    // When both keys are missing, the message names "Header.DateTime".
    if (!dateTime || !serial) {
        DBG_ERROR("Talvo: log %s has no %s, skipping it", fileName.c_str(),
                  dateTime ? "Device.SerialNumber" : "Header.DateTime");
        return std::nullopt;
    }
    try {
        // A DateTime that does not parse is refused here, so every returned log has a usable
        // `logTime` for its stored name.
        log.logTime = Util::StringToTime(*dateTime);
    } catch (const std::exception& e) {
        DBG_ERROR("Talvo: log %s has an unreadable DateTime (%s), skipping it", fileName.c_str(), e.what());
        return std::nullopt;
    }
    // The fields are filled only once every check has passed.
    log.dateTime = *dateTime;
    log.serial = *serial;
    return log;
}

std::string storedFileName(const std::string& type, const std::string& serial,
                           const std::string& deviceFileName, const boost::posix_time::ptime& logTime)
{
    // The last '.' is the one used, so "LOG.0001.BIN" gives the base name "LOG.0001".
    const auto dot = deviceFileName.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string time = Util::TimeToString(logTime, false);
    // For example, "2016-05-01T10:20:30" becomes "2016-05-01T10_20_30", keeping ':' out of the
    // file name.
    std::replace(time.begin(), time.end(), ':', '_');
    // Each part made safe by itself, so that none of them can add a '/' or hide a '.'.
    return Util::safeFileName(type) + "-" + Util::safeFileName(serial) + "-" +
           Util::safeFileName(deviceFileName.substr(0, dot)) + "-" + Util::safeFileName(time) + ".tml";
}

void writeLogXml(std::ostream& out, const pt::ptree& tree)
{
    // The depth is checked before anything is written, so a tree that is too deep leaves `out`
    // untouched.
    if (Util::xmlTreeDepth(tree) > Util::kMaxXmlDepth)
        throw std::runtime_error("log nested deeper than an XML file may be");
    // Indents with one tab per level.
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1));
}

} // namespace Talvo

DeviceResult TalvoDevice::loadEventLogs()
{
    return processLogDirectory(kEventLogs.dir, kEventLogs.type);
}

DeviceResult TalvoDevice::loadRndLogs()
{
    return processLogDirectory(kRndLogs.dir, kRndLogs.type);
}

DeviceResult TalvoDevice::loadDiveLogs()
{
    return processLogDirectory(kDiveLogs.dir, kDiveLogs.type);
}

DeviceResult TalvoDevice::loadDevice()
{
    // All three directories are read whatever the earlier ones returned, in the order event, R&D,
    // dive.
    const DeviceResult events = loadEventLogs();
    const DeviceResult rnd = loadRndLogs();
    const DeviceResult dives = loadDiveLogs();
    const bool any = events == DEVICE_RESULT_OK || rnd == DEVICE_RESULT_OK || dives == DEVICE_RESULT_OK;
    return any ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
}

bool TalvoDevice::isLogRead(const std::string& name)
{
    // With no store nothing counts as read. `processLogDirectory` refuses to run without a store,
    // so it never reaches this case.
    const auto store = getDeviceLogStore();
    if (!store)
        return false;
    const pt::ptree logs = store->getDeviceLogs(getSerialNumber());
    return std::any_of(logs.begin(), logs.end(), [&](const pt::ptree::value_type& log) {
        // Only "Log" children of this device's entries are compared, and a missing
        // "DeviceFilename" compares as empty.
        return log.first == "Log" && boost::iequals(log.second.get<std::string>("DeviceFilename", ""), name);
    });
}

DeviceResult TalvoDevice::processLogDirectory(const std::string& dir, const std::string& type)
{
    const char* logName = logNameOf(type);
    if (!logName)
        return DEVICE_RESULT_ERROR;

    // The device tree is rebuilt on every call from the current device info, which is also the
    // info each new store entry is added with.
    mDeviceTree.clear();
    const pt::ptree deviceInfo = getDeviceInfoTree();
    mDeviceTree.put_child("device", deviceInfo);

    const auto store = getDeviceLogStore();
    if (!store) {
        DBG_ERROR("Talvo: no log store, not reading %s", dir.c_str());
        return DEVICE_RESULT_ERROR;
    }

    std::vector<DirEntry> entries;
    const DeviceResult listed = getDirectoryEntries(dir, entries);
    // A listing failure is returned as it is, before any progress is reported.
    if (listed != DEVICE_RESULT_OK)
        return listed;
    // `count` is raised for every entry, skipped ones included, so the fraction follows the
    // position in the listing: the third of 4 entries reports 0.75.
    const float total = static_cast<float>(entries.size());
    float count = 0;

    for (const DirEntry& entry : entries) {
        count += 1;
        const std::string& name = entry.name;
        // In live mode the attributes are the device's word, and any entry with bit 2 set is taken
        // for a directory.
        if (name == "FILECNT.DAT" || (entry.attributes & kEntryDirectory))
            continue;
        const std::string path = dir + "/" + name;
        DBG_DEBUG("Talvo: reading log file %s", path.c_str());
        // Each entry stands alone: whatever goes wrong with one is logged and the next is read.
        try {
            // Checked before the transfer, so a file already stored by name costs no reads.
            if (isLogRead(name))
                continue;
            std::uint8_t* raw = nullptr;
            std::uint32_t size = 0;
            const DeviceResult read = loadFile(path.c_str(), &raw, &size);
            // Wrapped at once, because `loadFile` may hand out a buffer and still fail.
            const std::unique_ptr<std::uint8_t[]> buffer(raw);
            if (read != DEVICE_RESULT_OK) {
                DBG_ERROR("Talvo: reading of log %s failed", name.c_str());
                continue;
            }
            if (size == 0)
                continue;

            const auto log = Talvo::decodeLog(buffer.get(), size, logName, name);
            if (!log)
                continue;
            // A second check, by DateTime, catches a log already stored under another device file
            // name.
            if (store->hasLog(getSerialNumber(), log->dateTime)) {
                DBG_DEBUG("LogStore: log already in store, skipping");
            } else {
                const std::string fileName = Talvo::storedFileName(type, log->serial, name, log->logTime);
                if (fileName.empty()) {
                    DBG_ERROR("Talvo: Unexcpected log filename -> skiping file");
                    continue;
                }
                // `confinedPath` keeps the target inside the store's data directory.
                const std::filesystem::path target = Util::confinedPath(store->getDataPath(), fileName);
                DBG_DEBUG("LogStore: saving log to %s", target.string().c_str());
                Util::AtomicFile file(target, kLogFileMode);
                Talvo::writeLogXml(file.stream(), log->tree);
                // The store entry is added only after the commit, so no entry can name a file that
                // was never committed.
                file.commit();

                pt::ptree logEntry;
                logEntry.put("LogTime", Util::TimeToString(log->logTime, true));
                logEntry.put("SyncedTime",
                             Util::TimeToString(boost::posix_time::second_clock::local_time(), true));
                logEntry.put("Filename", fileName);
                logEntry.put("DeviceFilename", name);
                logEntry.put("LogType", type);
                store->addDeviceLog(deviceInfo, logEntry);
            }
        } catch (const std::exception& e) {
            DBG_ERROR("Talvo: log %s not stored (%s)", name.c_str(), e.what());
            continue;
        }
        // Progress is reported only for entries that reached the end of the try block.
        if (mProgressCallback)
            mProgressCallback(mpProgressContext, nullptr, count / total);
    }

    if (mProgressCallback)
        mProgressCallback(mpProgressContext, nullptr, 1.0f);
    // The store is saved whenever the directory listed anything, even if no new log was added.
    if (!entries.empty())
        store->save();
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::loadSettings(pt::ptree& settings)
{
    DBG_DEBUG("TalvoDevice::loadSettings");
    // The descriptors are loaded and decoded on the same parser before the settings are decoded.
    // Their own tree is discarded.
    Task::NSP::DescriptorLoad descriptors(this);
    if (descriptors.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(descriptors.taskResult());
    Task::NSP::SettingsLoad load(this);
    if (load.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(load.taskResult());

    BTML::TmlParser parser;
    try {
        parser.decode(descriptors.getData(), descriptors.getDataSize());
    } catch (const std::exception&) {
        DBG_ERROR("TalvoDevice::loadSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    pt::ptree tree;
    try {
        tree = parser.decode(load.getData(), load.getDataSize());
    } catch (const std::exception&) {
        DBG_ERROR("TalvoDevice::loadSettings: Failed to decode content");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Only a message with "tml.DeviceSettings" is taken, and it replaces the whole "tml" child of
    // `settings`.
    if (tree.get_child_optional("tml.DeviceSettings"))
        settings.put_child("tml", tree.get_child("tml"));
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::saveSettings(const pt::ptree& settings)
{
    DBG_DEBUG("TalvoDevice::saveSettings");
    Task::NSP::DescriptorLoad descriptors(this);
    if (descriptors.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(descriptors.taskResult());
    BTML::TmlParser parser;
    try {
        parser.decode(descriptors.getData(), descriptors.getDataSize());
    } catch (const std::exception&) {
        DBG_ERROR("TalvoDevice::saveSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }

    const char* failure = nullptr;
    // Only the message is chosen here: `encode` below is given the whole `settings` tree.
    if (settings.get_child_optional("tml.DeviceSettings")) {
        failure = "TalvoDevice::saveSettings: could not encode settings";
    } else if (settings.get_child_optional("tml.Plans")) {
        failure = "TalvoDevice::saveSettings: could not encode plans";
    } else {
        DBG_DEBUG("TalvoDevice::saveSettings: Not saving settings to device because they are not available.");
        return DEVICE_RESULT_OK;
    }
    // A message of its 8-byte header alone names nothing the device describes: nothing would
    // be written, so it is a failure as much as no message at all.
    std::uint32_t size = 0;
    try {
        size = parser.encode(settings, "", 0);
    } catch (const std::exception& e) {
        DBG_ERROR("TalvoDevice::saveSettings: encoding failed (%s)", e.what());
        // An exception is folded into size 0, so a throwing encode and an empty one both log the
        // chosen message and return `DEVICE_RESULT_NOT_VALID_DATA`.
        size = 0;
    }
    if (size <= 8) {
        DBG_ERROR("%s", failure);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // The message sent is the one the parser kept from `encode`, and the task's result is passed
    // back after conversion.
    Task::NSP::SettingsSave save(parser.getEncodedData(), parser.getEncodedSize(), this);
    return taskResultToDeviceResult(save.runTask());
}
