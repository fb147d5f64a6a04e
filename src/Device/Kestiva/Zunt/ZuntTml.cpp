// ZuntDevice: the TML path constants, the status keys, the TML settings stream, the log book
// and its sync state, and the timeline and TML tree reads.
#include "Device/Kestiva/Zunt/ZuntCredentials.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Device/Kestiva/Zunt/ZuntTmlPaths.h"

#include "Common/DateTime.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <sstream>

namespace pt = boost::property_tree;

namespace Zunt
{

// Each key is a dotted path below the root element tml. The keys built from others concatenate
// constants defined earlier in this file, so they depend on this file's top-to-bottom
// initialisation order.
const std::string kDeviceSettingsKey = "tml.DeviceSettings";
const std::string kCustomizationsKey = kDeviceSettingsKey + ".Customizations";
const std::string kSettingsStatusKey = kDeviceSettingsKey + ".Status";
const std::string kIsQvSyncedKey = kSettingsStatusKey + ".IsQvSynced";
const std::string kQvSyncTimestampKey = kSettingsStatusKey + ".Timestamp";
// The points-of-interest keys are spelled out in full; kPoisSyncStatusKey is the parent element of
// the other two.
const std::string kPoisQvSyncedKey = "tml.Navigation.PointsOfInterest.Status.IsQvSynced";
const std::string kPoisSyncStatusKey = "tml.Navigation.PointsOfInterest.Status";
const std::string kPoisSyncTimestampKey = "tml.Navigation.PointsOfInterest.Status.Timestamp";
const std::string kLogBookKey = "tml.DeviceLogBook";
const std::string kLogBookSummaryKey = kLogBookKey + ".Summary";
const std::string kLogBookEntriesKey = kLogBookSummaryKey + ".Entries";
const std::string kUnSyncedLogCountKey = kLogBookSummaryKey + ".UnsyncedQvLogCount";
const std::string kLogBookEntriesEntryKey = kLogBookEntriesKey + ".Entry";
const std::string kLogBookEntriesEntryTimeKey = kLogBookEntriesEntryKey + ".Time";
const std::string kLogBookEntriesEntryIsQvSyncedKey = kLogBookEntriesEntryKey + ".IsQvSynced";
const std::string kTimelinePartKey = "tml.TimelinePart";
const std::string kTimelineSamplesKey = kTimelinePartKey + ".Samples";
const std::string kQvUserNameKey = "tml.DeviceSettings.Personal.QoveloCredentials.UserName";
const std::string kQvUserKeyKey = "tml.DeviceSettings.Personal.QoveloCredentials.UserKey";
const std::string kWayPointsKey = "tml.WayPoints";

const std::string kTimeKey = "tml.DeviceSettings.Time.TimeISO8601";
const std::string kBinaryDataAreasKey = "tml.BinaryDataAreas";
const std::string kPlansKey = "tml.Plans";
// Already a complete read element, the same text that completeElement(kLogBookKey) yields.
const std::string kLogBookQuery = "<tml.DeviceLogBook/>";

const std::string& deviceSettingsRulesKey()
{
    // Built on the first call rather than at static initialisation, and every later call returns
    // the same string.
    static const std::string key = kDeviceSettingsKey + ".Rules";
    return key;
}

// For example, startingElement("tml.WayPoints") gives "<tml.WayPoints>". The path is inserted as
// given and is not escaped.
std::string startingElement(const std::string& path)
{
    return "<" + path + ">";
}

std::string closingElement(const std::string& path)
{
    return "</" + path + ">";
}

// The self-closing form is what a read request sends, for example "<tml.Plans/>".
std::string completeElement(const std::string& path)
{
    return "<" + path + "/>";
}

std::string boolString(bool value)
{
    // Lowercase text is the form in which TML boolean values are written.
    return value ? "true" : "false";
}

} // namespace Zunt

namespace
{

pt::ptree::path_type dotted(const std::string& path)
{
    // With '.' as separator, "tml.DeviceLogBook.Summary" addresses three nested children rather
    // than one child whose name contains dots.
    return pt::ptree::path_type(path, '.');
}

} // namespace

// ---- single values ----

DeviceResult ZuntDevice::readPath(const std::string& path, pt::ptree& answer)
{
    // Requests the whole element at `path` and parses the XML text of the answer into `answer`. A
    // transport failure is returned unchanged, and text that does not parse becomes
    // DEVICE_RESULT_NOT_VALID_DATA.
    std::string text;
    const DeviceResult result = getTmlData(Zunt::completeElement(path), text);
    if (result != DEVICE_RESULT_OK)
        return result;
    try {
        std::istringstream in(text);
        Util::readXml(in, answer);
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice: the answer to %s is no TML: %s", path.c_str(), e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

namespace
{

// The value at `valuePath` of the answer to `requestPath`; the output changes only on success.
template <class T>
DeviceResult readValue(ZuntDevice& device, DeviceResult (ZuntDevice::*read)(const std::string&, pt::ptree&),
                       const std::string& requestPath, const std::string& valuePath, T& out)
{
    // The answer tree is local, so `out` keeps its old value when the read fails or the value is
    // missing or does not convert to T. The reader is a member pointer, so any method with
    // readPath's signature can supply the tree.
    pt::ptree answer;
    const DeviceResult result = (device.*read)(requestPath, answer);
    if (result != DEVICE_RESULT_OK)
        return result;
    try {
        out = answer.get<T>(dotted(valuePath));
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice: no value at %s: %s", valuePath.c_str(), e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

} // namespace

DeviceResult ZuntDevice::getSettingsSyncTimestamp(std::string& timestamp)
{
    // Requests the parent Status element but reads its Timestamp child, so the answer tree must
    // carry the full dotted path from tml down.
    return readValue(*this, &ZuntDevice::readPath, Zunt::kSettingsStatusKey, Zunt::kQvSyncTimestampKey,
                     timestamp);
}

DeviceResult ZuntDevice::setSettingsSyncTimestamp(const std::string& timestamp)
{
    // Sent as one set request whose value is escaped, for example
    // "<tml.DeviceSettings.Status.Timestamp>T</tml.DeviceSettings.Status.Timestamp>".
    return setTmlData(Zunt::startingElement(Zunt::kQvSyncTimestampKey) + Zunt::xmlEscaped(timestamp) +
                      Zunt::closingElement(Zunt::kQvSyncTimestampKey));
}

DeviceResult ZuntDevice::getPoisSyncTimestamp(std::string& timestamp)
{
    return readValue(*this, &ZuntDevice::readPath, Zunt::kPoisSyncStatusKey, Zunt::kPoisSyncTimestampKey,
                     timestamp);
}

DeviceResult ZuntDevice::setPoisSyncTimestamp(const std::string& timestamp)
{
    return setTmlData(Zunt::startingElement(Zunt::kPoisSyncTimestampKey) + Zunt::xmlEscaped(timestamp) +
                      Zunt::closingElement(Zunt::kPoisSyncTimestampKey));
}

std::uint32_t ZuntDevice::getLogBookInfoUnSyncedQvLogCount()
{
    // The same key serves as request and value path. Any failure, including a missing or
    // non-numeric count, returns 0, the same as a watch that reports zero unsynced logs.
    std::uint32_t count = 0;
    if (readValue(*this, &ZuntDevice::readPath, Zunt::kUnSyncedLogCountKey, Zunt::kUnSyncedLogCountKey,
                  count) != DEVICE_RESULT_OK)
        return 0;
    return count;
}

DeviceResult ZuntDevice::setSettingsQvSyncedStatus(bool& synced)
{
    // `synced` is only read here; the watch receives "true" or "false".
    return setTmlData(Zunt::startingElement(Zunt::kIsQvSyncedKey) + Zunt::boolString(synced) +
                      Zunt::closingElement(Zunt::kIsQvSyncedKey));
}

DeviceResult ZuntDevice::getSettingsQvSyncedStatus(bool& synced)
{
    return readValue(*this, &ZuntDevice::readPath, Zunt::kIsQvSyncedKey, Zunt::kIsQvSyncedKey, synced);
}

DeviceResult ZuntDevice::setPoisQvSyncedStatus(bool& synced)
{
    return setTmlData(Zunt::startingElement(Zunt::kPoisQvSyncedKey) + Zunt::boolString(synced) +
                      Zunt::closingElement(Zunt::kPoisQvSyncedKey));
}

DeviceResult ZuntDevice::getPoisQvSyncedStatus(bool& synced)
{
    return readValue(*this, &ZuntDevice::readPath, Zunt::kPoisQvSyncedKey, Zunt::kPoisQvSyncedKey, synced);
}

// ---- TML settings ----

DeviceResult ZuntDevice::loadTmlSettings(pt::ptree& tree)
{
    DBG_DEBUG("ZuntDevice: use TML settings loading");
    // Reads the whole settings blob in one load task, with progress reported through
    // mProgressHandler. It is then decoded with the current descriptors, which may set
    // mCustomizations.
    Task::NSP::SettingsLoad task(this);
    task.setProgressCallback(&ProgressHandler::progressCB, &mProgressHandler);
    const Task::TaskResult taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadTmlSettings: Failed to read settings");
        return taskResultToDeviceResult(taskResult);
    }
    return decodeTmlSettings(getDescriptors(), task.getData(), task.getDataSize(), tree, mCustomizations);
}

DeviceResult ZuntDevice::decodeTmlSettings(std::shared_ptr<BTML::TmlDescriptor> descriptors,
                                           const std::uint8_t* data, std::size_t size, pt::ptree& tree,
                                           bool& customizations)
{
    try {
        BTML::TmlParser parser(std::move(descriptors));
        // `size` is narrowed to 32 bits for the parser.
        pt::ptree decoded = parser.decode(data, static_cast<std::uint32_t>(size));
        // The web-service credentials never enter a settings tree: device trees are stored
        // (settings backups) and handed on; the credentials have their own operations.
        Zunt::ZuntCredentials::stripCredentials(decoded);
        // Only the DeviceSettings subtree reaches `tree`, replacing any settings already there.
        // Other parts of the decoded message are dropped.
        if (const auto settings = decoded.get_child_optional(dotted(Zunt::kDeviceSettingsKey)))
            tree.put_child(dotted(Zunt::kDeviceSettingsKey), *settings);
        // The flag is only ever set to true here and never reset, so a caller that reuses it must
        // clear it first.
        if (decoded.get_child_optional(dotted(Zunt::kCustomizationsKey)))
            customizations = true;
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::loadTmlSettings: Failed to decode");
        DBG_DEBUG("ZuntDevice::loadTmlSettings: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntDevice::saveTmlSettings(const pt::ptree& tree)
{
    DBG_DEBUG("ZuntDevice: use TML settings saving");
    // A tree without DeviceSettings counts as nothing to save. The call reports success without
    // contacting the watch.
    if (!tree.get_child_optional(dotted(Zunt::kDeviceSettingsKey))) {
        DBG_DEBUG("ZuntDevice::saveSettings: No settings available.");
        return DEVICE_RESULT_OK;
    }
    // Works on a copy, so the caller's tree keeps its empty Rules element.
    pt::ptree copy = tree;
    const auto rules = tree.get_child_optional(dotted(Zunt::deviceSettingsRulesKey()));
    // An empty Rules element is encoded as a Rules element holding Id 0, not as an empty one.
    if (rules && rules->empty()) {
        pt::ptree idZero;
        idZero.put("Id", "0");
        copy.put_child(dotted(Zunt::deviceSettingsRulesKey()), idZero);
    }
    BTML::TmlParser parser(getDescriptors());
    const std::uint32_t length = getMaxPacketDataLength();
    const std::uint32_t overhead = Task::NSP::SettingsSave::getDataOverheadSize();
    // The encoded settings must fit one packet less the save task's overhead. For example, a
    // 1000-byte data limit with 16 bytes of overhead leaves 984. A limit not above the overhead
    // gives 0, which fails before encoding is tried.
    const std::size_t limit = length > overhead ? length - overhead : 0;
    // A zero return from encode and an empty encoded result both count as failure.
    if (limit == 0 || parser.encode(copy, Zunt::kDeviceSettingsKey, limit) == 0 ||
        parser.getEncodedSize() == 0) {
        DBG_ERROR("ZuntDevice::saveSettings: could not encode settings");
        return DEVICE_RESULT_ERROR;
    }
    Task::NSP::SettingsSave task(parser.getEncodedData(), parser.getEncodedSize(), this);
    task.setProgressCallback(&ProgressHandler::progressCB, &mProgressHandler);
    const Task::TaskResult taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::saveSettings: Failed to save");
        return taskResultToDeviceResult(taskResult);
    }
    return DEVICE_RESULT_OK;
}

// ---- log book ----

DeviceResult ZuntDevice::encodeQueryWithReload(BTML::TmlParser& parser, const char* query)
{
    // Tries the held descriptors first. Only after a failure does it force a reload and encode
    // once more, so there are at most two attempts.
    if (encodeTmlQuery(parser, query) == DEVICE_RESULT_OK)
        return DEVICE_RESULT_OK;
    // Stale descriptors: the same parser shares the set that the reload refills.
    const DeviceResult reload = loadDescriptor(true);
    if (reload != DEVICE_RESULT_OK)
        return reload;
    return encodeTmlQuery(parser, query);
}

DeviceResult ZuntDevice::loadTmlLogBookInfo(pt::ptree& tree)
{
    DBG_DEBUG("ZuntDevice::loadLogBookInfo");
    // Encodes the log-book query, runs it as one path-get and decodes the answer with the same
    // parser. Only the DeviceLogBook subtree is copied into `tree`, and an answer without it
    // leaves `tree` as it was.
    BTML::TmlParser parser(getDescriptors());
    const DeviceResult encoded = encodeQueryWithReload(parser, Zunt::kLogBookQuery.c_str());
    if (encoded != DEVICE_RESULT_OK)
        return encoded;
    Task::NSP::PathGet task(parser.getEncodedData(), parser.getEncodedSize(), this);
    task.setProgressCallback(&ProgressHandler::progressCB, &mProgressHandler);
    const Task::TaskResult taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadLogBookInfo: Failed to read");
        return taskResultToDeviceResult(taskResult);
    }
    try {
        const pt::ptree decoded = parser.decode(task.getData(), task.getDataSize());
        if (const auto logBook = decoded.get_child_optional(dotted(Zunt::kLogBookKey)))
            tree.put_child(dotted(Zunt::kLogBookKey), *logBook);
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::loadLogBookInfo: Failed to decode");
        DBG_DEBUG("ZuntDevice::loadLogBookInfo: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntDevice::loadLogBookInfo(pt::ptree& tree)
{
    // Loads descriptors without forcing, so a set that is already held is kept.
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    return loadTmlLogBookInfo(tree);
}

bool ZuntDevice::logExists(const std::string& time)
{
    // The device tree works as a cache: the log book is loaded into it only when its Entries are
    // absent. If that load fails, no Entries exist and the answer is false.
    pt::ptree& cache = getDeviceTree();
    if (!cache.get_child_optional(dotted(Zunt::kLogBookEntriesKey)))
        loadLogBookInfo(cache);
    const auto entries = cache.get_child_optional(dotted(Zunt::kLogBookEntriesKey));
    if (!entries)
        return false;
    // Only children named Entry count. The match is an exact string comparison, so two spellings
    // of the same instant do not match.
    for (const auto& [key, entry] : *entries)
        if (key == "Entry" && entry.get<std::string>("Time", "") == time)
            return true;
    return false;
}

std::string ZuntDevice::getLatestUnsyncedLogTime(const pt::ptree& entries)
{
    // Only times strictly later than `latest` replace it. Entries at or before the start of 2000
    // therefore never win, and among equal times the first one met is kept. Example: unsynced
    // entries for May and June 2016, both absent from the library, return the June text.
    boost::posix_time::ptime latest(boost::gregorian::date(2000, 1, 1));
    std::string result;
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    for (const auto& [key, entry] : entries) {
        if (key != "Entry")
            continue;
        try {
            // An entry without IsQvSynced counts as synced and is skipped. A flag that does not
            // read as bool throws, and the catch below passes over that entry.
            if (entry.get<bool>("IsQvSynced", true))
                continue;
            const std::string time = entry.get<std::string>("Time", "");
            // An entry without a time cannot be loaded or told apart: it never wins.
            if (time.empty())
                continue;
            // A log that the library reports for this serial and time is skipped, even while the
            // watch still lists it as unsynced.
            if (library->hasLog(serial, time))
                continue;
            const boost::posix_time::ptime when = Util::StringToTime(time);
            if (when > latest) {
                latest = when;
                result = time;
            }
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::getLatestUnsyncedLogTime: entry passed over: %s", e.what());
        }
    }
    return result;
}

DeviceResult ZuntDevice::markLogSyncState(const std::string& time, bool synced)
{
    pt::ptree syncInfo;
    // The one-entry tree names the log by its Time, next to the new IsQvSynced text. It is encoded
    // whole and sent as one path-set with no progress callback attached.
    syncInfo.put(dotted(Zunt::kLogBookEntriesEntryTimeKey), time);
    syncInfo.put(dotted(Zunt::kLogBookEntriesEntryIsQvSyncedKey), Zunt::boolString(synced));
    BTML::TmlParser parser(getDescriptors());
    if (parser.encode(syncInfo, "", 0) == 0 || parser.getEncodedSize() == 0) {
        DBG_ERROR("ZuntDevice::markLogSyncState: could not encode syncInfo");
        return DEVICE_RESULT_ERROR;
    }
    Task::NSP::PathSet task(parser.getEncodedData(), parser.getEncodedSize(), this);
    const Task::TaskResult taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(taskResult);
    return DEVICE_RESULT_OK;
}

void ZuntDevice::markTransferredLogsSynced(pt::ptree& tree)
{
    // Only a tree that holds a log book is walked.
    if (!tree.get_child_optional(dotted(Zunt::kLogBookKey)))
        return;
    const auto entries = tree.get_child_optional(dotted(Zunt::kLogBookEntriesKey));
    if (!entries)
        return;
    for (auto& [key, entry] : *entries) {
        if (key != "Entry")
            continue;
        try {
            // An entry is written back only when it is flagged synced (a missing flag counts as
            // not synced) and has a FileName.
            if (!entry.get<bool>("IsQvSynced", false) || entry.get<std::string>("FileName", "").empty())
                continue;
            // A failed write records MarkedToDevice false on the entry in `tree`. Success adds
            // nothing to the entry.
            if (markLogSyncState(entry.get<std::string>("Time", ""), true) != DEVICE_RESULT_OK)
                entry.put("MarkedToDevice", "false");
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::markTransferredLogsSynced: %s", e.what());
        }
    }
}

void ZuntDevice::writePendingMoveStatus()
{
    // Goes through the library's logs for this watch that have a QVSyncTime and MarkedToDevice
    // false. A missing MarkedToDevice counts as true, so such a log is skipped.
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    const pt::ptree logs = library->getDeviceLogs(serial);
    for (const auto& [key, log] : logs) {
        if (key != "Log")
            continue;
        try {
            if (!log.count("QVSyncTime") || log.get<bool>("MarkedToDevice", true))
                continue;
            const std::string logTime = log.get<std::string>("LogTime", "");
            pt::ptree update;
            // A log still in the watch's log book is marked done only after its synced state is
            // written, so a failed write leaves it pending for the next call. A log no longer on
            // the watch is marked done at once.
            if (logExists(logTime)) {
                if (markLogSyncState(logTime, true) == DEVICE_RESULT_OK)
                    update.put("MarkedToDevice", true);
            } else {
                update.put("MarkedToDevice", true);
            }
            // The update is empty only after a failed write, and then the library is left
            // untouched.
            if (!update.empty())
                library->updateDeviceLogInfo(serial, logTime, update, pt::ptree(), true);
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::writePendingMoveStatus: %s", e.what());
        }
    }
}

// ---- timeline and TML trees ----

DeviceResult ZuntDevice::loadTmlTree(const std::string& query, pt::ptree& tree)
{
    DBG_DEBUG("ZuntDevice::loadTmlTree");
    // Same sequence as the log-book read, but `tree` is replaced by the whole decoded answer
    // instead of receiving one subtree.
    BTML::TmlParser parser(getDescriptors());
    const DeviceResult encoded = encodeQueryWithReload(parser, query.c_str());
    if (encoded != DEVICE_RESULT_OK)
        return encoded;
    Task::NSP::PathGet task(parser.getEncodedData(), parser.getEncodedSize(), this);
    task.setProgressCallback(&ProgressHandler::progressCB, &mProgressHandler);
    const Task::TaskResult taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadTmlTree: Failed to read");
        return taskResultToDeviceResult(taskResult);
    }
    try {
        tree = parser.decode(task.getData(), task.getDataSize());
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::loadTmlTree: Failed to decode");
        DBG_DEBUG("ZuntDevice::loadTmlTree: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

namespace
{

// An ISO-8601 text as a point in time, read in its compact form ("20160501T102030").
boost::posix_time::ptime timelineTime(const std::string& text)
{
    return boost::posix_time::from_iso_string(Util::ISO8601NonDashed(text));
}

} // namespace

DeviceResult ZuntDevice::loadTimeline(pt::ptree& tree, const std::string& since)
{
    // Reads the whole TimelinePart into `tree`, then filters its Samples in place.
    const DeviceResult result = loadTmlTree(Zunt::completeElement(Zunt::kTimelinePartKey), tree);
    if (result != DEVICE_RESULT_OK)
        return result;
    // An empty answer, or one without Samples, is returned unchanged as success.
    if (tree.empty())
        return DEVICE_RESULT_OK;
    const auto samples = tree.get_child_optional(dotted(Zunt::kTimelineSamplesKey));
    if (!samples)
        return DEVICE_RESULT_OK;
    // `from` stays not-a-date-time when `since` is empty, and it is then never compared. An
    // unreadable `since` fails the call after `tree` has already been overwritten with the read.
    boost::posix_time::ptime from;
    if (!since.empty()) {
        try {
            from = timelineTime(since);
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::loadTimeline: unreadable time %s", e.what());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    }
    // Erasing through the iterator that erase returns keeps the loop valid. A sample is kept when
    // its TimeISO8601 is non-empty and, if `since` is set, not earlier than it. With since
    // 20160501T000000, a sample at that exact time stays and one at 20160430T235959 is erased.
    for (auto it = samples->begin(); it != samples->end();) {
        const std::string time = it->second.get<std::string>("TimeISO8601", "");
        bool keep = !time.empty();
        if (keep && !since.empty()) {
            try {
                keep = !(timelineTime(time) < from);
            } catch (const std::exception&) {
                // A time that is no date and time is as malformed as a missing one.
                keep = false;
                DBG_ERROR("ZuntDevice::loadTimeline: skipping malformed sample");
                it = samples->erase(it);
                continue;
            }
        } else if (!keep) {
            DBG_ERROR("ZuntDevice::loadTimeline: skipping malformed sample");
        }
        it = keep ? std::next(it) : samples->erase(it);
    }
    return DEVICE_RESULT_OK;
}
