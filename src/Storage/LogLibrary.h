// Vermila::LogLibrary: the process-wide store of devices and their data in the data directory.
//
// The index is a property tree held in memory and written to "library.xml" in the data
// directory after every change. Its layout:
//
//   Devices
//     Device                       one record per device, keyed by Serial (lookup also by RealSerial)
//       Name, Serial, RealSerial?, Model, HwVersion
//       Descriptors                SwVersion, DescriptorsFilename (descriptor cache)
//       QvSync                     <group>.LastSuccessfulTime / .LastFailedTime, timestamps
//       Logs.Log*                  LogTime, Filename, TmlFilename, JsonFilename, SwVersion, ...
//       TimelineParts.TimelinePart* SyncedTime, Filename, SwVersion
//       FirmwareUpdateSavings      DeviceSettings, <node>: paths of settings backups
//   Firmwares.Firmware*
//
// "library.xml" has two top-level elements ("Devices", "Firmwares") after the XML declaration.
//
// Threading: every public operation that reads or changes the index holds the recursive library
// mutex (getMutex()); operations call one another while holding it. setDataPath, getDataPath,
// setOptions and the locator setters take no lock and are meant for start-up, before other
// threads use the library. A node returned by findDeviceNode/findLogNode belongs to the index
// and may only be used while the caller holds the mutex; a caller that changes it saves the
// index itself under the same lock.
//
// Files: every file the library writes is written to a temporary file in the same directory and
// renamed into place. Names built from device data (serials, versions, node names) pass through
// one safe-component helper, and every path, also one read back from the index, is confined to
// the data directory before it is opened or removed. A file that XML cannot hold is never
// written: data whose keys are no XML names is refused (logged at ERROR), NUL characters of texts
// are left out, and XML nested deeper than 128 levels is refused when read.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Singleton.h"

namespace boost::posix_time
{
class ptime;
}

namespace Vermila
{

class LogLibrary : public Util::Singleton<LogLibrary>
{
  public:
    using ptree = boost::property_tree::ptree;

    // Option bits (may be combined); the front end sets LIBRARY_KEEP_BINARY_LOGS.
    enum LibraryOptions : std::uint32_t {
        LIBRARY_NO_TML_CONVERSION = 1,  // storing a log does not convert its binary file
        LIBRARY_KEEP_BINARY_LOGS = 2,   // a converted binary log file is kept
        LIBRARY_NO_DESCRIPTOR_CACHE = 4 // descriptors are neither stored nor returned
    };

    // Sync groups; the setter takes a bit set, the getter exactly one value.
    enum SyncGroup : int {
        SYNC_GROUP_MOVE = 1,
        SYNC_GROUP_SETTINGS = 2,
        SYNC_GROUP_SGEE = 4,
        SYNC_GROUP_GLONASS = 8,
        SYNC_GROUP_TIMELINE = 16
    };

    // Status classes of a log; a status argument is a mask of these bits.
    enum LogStatus : int {
        LOG_STATUS_PENDING = 1,
        LOG_STATUS_SYNCED = 2,
        LOG_STATUS_SUSPICIOUS = 4,
        LOG_STATUS_INVALID = 8
    };

    // Where "Devices.xml" lies; start-up sets it to the configuration directory's file.
    // Default: "Devices.xml" in the current directory.
    using DevicesFileLocator = std::function<boost::filesystem::path()>;
    // Whether a model with a software version takes UTF-8 text (the watch family's rule);
    // default: never.
    using Utf8SupportCheck = std::function<bool(const std::string& model, const std::string& swVersion)>;

    static LogLibrary* appInstance() { return instance(); }

    LogLibrary();
    LogLibrary(const LogLibrary&) = delete;
    LogLibrary& operator=(const LogLibrary&) = delete;
    virtual ~LogLibrary();

    // ---- library, index and device records --------------------------------------------------
    void setDataPath(const boost::filesystem::path& dataPath);
    boost::filesystem::path getDataPath() const;
    void setOptions(std::uint32_t options);

    // Replaces the index with "library.xml". A file that cannot be read or parsed is moved
    // aside as "library.xml.corrupt-<UTC time>" before anything can overwrite it.
    void load();
    // Writes the whole index (temporary file + rename); a failure is logged at ERROR and the
    // in-memory index stays as it is. Returns whether the file was written.
    bool save();

    std::recursive_mutex& getMutex() { return mMutex; }

    // The record whose "Serial", or else "RealSerial", equals the serial (first in index order);
    // nullptr when none. Valid only while the caller holds getMutex().
    ptree* findDeviceNode(const std::string& serial);
    bool hasDevice(const std::string& serial);
    // info: "serial", "realserial", "name", "model", "version.hardware". A known serial is not
    // updated.
    void addDevice(const ptree& deviceInfo);
    // Renews the identity of a device's record in place (Name, RealSerial, Model, HwVersion)
    // and keeps everything else it holds (logs, sync status, timeline parts, backups); adds the
    // record when the device is unknown. This is what descriptor loading uses after a cache miss.
    void updateDeviceInfo(const ptree& deviceInfo);
    void removeDevice(const std::string& serial);
    std::vector<std::string> getDevices();
    ptree getDevicesTree();
    ptree getDeviceInfo(const std::string& serial);
    ptree getDeviceData(const std::string& serial);
    bool updateDeviceData(const std::string& serial, const ptree& data);
    void updateOrAddDevice(const ptree& record);

    // ---- sync status ------------------------------------------------------------------------
    // An empty time text stores the current UTC time "%Y-%m-%dT%H:%M:%S".
    void setLastSyncStatus(const std::string& serial, int syncGroups, bool success, const std::string& time);
    void setLastSyncStatus(const std::string& serial, const std::string& groupName, bool success,
                           const std::string& time);
    void getLastSyncStatus(const std::string& serial, int syncGroup, bool success, std::string& time);
    void setSettingsSyncTimestamp(const std::string& serial, const std::string& time);
    void getSettingsSyncTimestamp(const std::string& serial, std::string& time);
    void setPoisSyncTimestamp(const std::string& serial, const std::string& time);
    void getPoisSyncTimestamp(const std::string& serial, std::string& time);

    // ---- descriptor cache ("descr+<serial>+<version>") ----------------------------------------
    // On true, data holds a new buffer of size bytes.
    bool getDeviceDescriptors(const std::string& serial, const std::string& version, std::size_t& size,
                              std::unique_ptr<unsigned char[]>& data);
    void setDeviceDescriptors(const std::string& serial, const std::string& version, std::size_t size,
                              const unsigned char* data);
    std::string getDescriptorsFilename(const std::string& serial);

    // ---- log options of stored binary logs ("options.log" in "Devices.xml") -------------------
    void setDevicesFileLocator(DevicesFileLocator locator);
    void setUtf8SupportCheck(Utf8SupportCheck check);
    // Throws the XML reader's error when the mapping file cannot be read or parsed.
    bool readLogOptions(const std::string& model, const std::string& swVersion, ptree& options);

    // ---- log entries --------------------------------------------------------------------------
    // The data directory joined with a stored name; empty path when the result would leave the
    // data directory.
    boost::filesystem::path buildLogFilename(const std::string& name) const;
    // <data>/<folder>/moves/<name>, confined the same way.
    boost::filesystem::path buildJsonFilename(const std::string& folder, const std::string& name) const;
    // Records a stored log under its device (added when unknown) and converts a ".xml" or ".bin"
    // log to TML (unless LIBRARY_NO_TML_CONVERSION). A log whose time is already recorded for
    // the device is not recorded again. Throws the tree's missing-path error when the device info
    // lacks "serial" or "version.software". Does not save the index itself.
    void addDeviceLog(const ptree& deviceInfo, const ptree& logInfo);
    // Log times are compared as points in time where both read as one ("...T10:20:30.000" is
    // "...T10:20:30"), else as exact texts; this is the one rule of every lookup by log time.
    static bool sameLogTime(const std::string& a, const std::string& b);
    // The first entry with that log time of the device found by the record lookup
    // (Serial or RealSerial); nullptr when none. Valid only while the caller holds getMutex().
    ptree* findLogNode(const std::string& serial, const std::string& logTime);
    // Writes the loaded log as a TML file in the data directory and records it as
    // "TmlFilename"; false when it was not written.
    bool saveAsTml(const ptree& deviceInfo, const ptree& entry, ptree& log);
    // Writes the move JSON of a ".bin" log into <data>/<serial>/moves and records its name as
    // "JsonFilename"; false when nothing was written.
    bool storeJsonLog(const ptree& deviceInfo, const ptree& entry, bool keepBinary);
    // Puts the updates' top-level values (not "LogTime") into the entry and erases the removals'
    // keys; a stored "QVSyncTime" makes a non-valid "ContentStatus" "valid". False when the
    // entry is unknown.
    bool updateDeviceLogInfo(const std::string& serial, const std::string& logTime, const ptree& updates,
                             const ptree& removals, bool saveIndex);
    bool updateDeviceLogInfo(const ptree& deviceInfo, const ptree& log, bool saveIndex);
    // name, model, serial, version.software (the version the log was recorded with) and
    // version.hardware of the log's device; empty when the log is unknown.
    ptree getDeviceInfoForLog(const std::string& serial, const std::string& logTime);
    // The whole "Devices" subtree.
    ptree getDeviceLogs();
    virtual ptree getDeviceLogs(const ptree& deviceInfo);
    ptree getDeviceLogs(const std::string& serial);
    ptree getDeviceLog(const std::string& serial, const std::string& logTime);
    bool hasLog(const std::string& serial, const std::string& logTime);
    bool hasLog(const ptree& deviceInfo, const std::string& logTime);
    bool hasLog(const ptree& deviceInfo, const boost::posix_time::ptime& time);

    // ---- loading stored logs ----------------------------------------------------------------
    enum NodeType : int { DEVICE_NODE = 0, LOG_NODE = 1 };
    // The entry (or its device record) whose "Filename" or "TmlFilename" is the name; nullptr
    // when none. Valid only while the caller holds getMutex().
    ptree* findNodeForFile(const std::string& fileName, NodeType type);
    // Document form ("tml.DeviceLog"); a failed load of a known entry marks its "ContentStatus"
    // (suspicious, then invalid, alternating) and saves the index.
    bool loadLog(const ptree& deviceInfo, const std::string& logTime, ptree& result);
    virtual bool loadLog(const std::string& serial, const std::string& logTime, ptree& result);
    // Log form ("header", "Samples", "Apps", "R-R") of a stored file by name; marks nothing.
    bool loadLog(const std::string& fileName, ptree& result);
    bool loadBinLog(const boost::filesystem::path& path, ptree& result, bool asDocument);
    // A stored binary log: optional 12-byte slice header (magic "PMEM" or "PM\0\0"), then
    // u16-length-prefixed records, parsed with the given log options as schema.
    bool readBinaryLogFile(const ptree& options, const boost::filesystem::path& path, ptree& result,
                           bool asDocument);
    bool loadTmlLog(const boost::filesystem::path& path, ptree& result, bool asDocument);
    // The XML file into result (replaced); with streamSamples the "Samples" element is read one
    // "Sample" at a time. Errors are logged and give false.
    bool loadRawLog(const boost::filesystem::path& path, ptree& result, bool streamSamples);

    // ---- log status, pending logs and deletion ---------------------------------------------
    int getNumberOfLogsByStatus(int status);
    int getNumberOfPendingLogs();
    virtual ptree getDeviceLogsByStatus(int status);
    ptree getPendingDeviceLogs();
    bool deleteLog(const std::string& fileName, const std::string& serial);
    void removeDeviceLog(const std::string& serial, const std::string& logTime);
    void deleteSyncedLogFiles(int hours);

    // ---- timeline parts ("timeline-<serial>-<local time>.xml") --------------------------------
    // Throws the tree's missing-path error when the device info lacks "serial" or
    // "version.software".
    void saveTimelinePart(const ptree& timelinePart, const ptree& deviceInfo);
    std::string getTimelineFilename(const std::string& serial);
    // Writes the part, or merges its samples into the file there and sorts them by time.
    // Serialised per library, so concurrent merges into one file lose nothing.
    bool saveTimelinePartInFile(const std::string& path, const ptree& timelinePart);
    bool loadTimelinePartFromFile(const std::string& fileName, ptree& timelinePart);
    bool updateTimelinePartInfo(const std::string& serial, const ptree& info);
    ptree getTimelinePartInfo(const std::string& serial);

    // ---- settings backups ----------------------------------------------------------------------
    enum SettingsSourceType : int { SETTINGS_SOURCE_DEVICE = 1, SETTINGS_SOURCE_SERVER = 2 };
    bool setFirmwareSettingsData(const std::string& serial, const ptree& settings);
    bool getFirmwareSettingsData(const std::string& serial, ptree& settings);
    bool setFirmwareSettingsNode(const std::string& serial, const std::string& node, const std::string& data);
    bool getFirmwareSettingsNode(std::string serial, const std::string& node, std::string& data);
    bool saveSettings(const std::string& serial, const ptree& settings, int settingsSourceType);
    ptree loadSettings(const std::string& serial, int settingsSourceType);

    // ---- firmware files ("Firmwares.Firmware*") ----------------------------------------------
    // Entries: Model, HwVersion, SwVersion, Filename, Endpoint, then Size and SHA256 (upper-case
    // hexadecimal) of the bytes stored. Saving appends; nothing replaces or removes an entry.
    // What the web service states about an image it offers.
    struct FirmwareDigest {
        std::uint64_t size = 0;
        std::string sha256; // hexadecimal, either case
    };
    // Writes the image (temporary file + rename) under the name its URL gives (a base name) or
    // else the legacy name, lists it and saves the index; true when both succeeded.
    bool saveFirmware(const std::string& endpointUrl, const std::string& model, const std::string& hwVersion,
                      const std::string& swVersion, const unsigned char* data, unsigned int size,
                      const std::string& fileUrl);
    // The same, but bytes that differ from the service's size or SHA-256 are refused: false,
    // nothing written or listed.
    bool saveFirmware(const std::string& endpointUrl, const std::string& model, const std::string& hwVersion,
                      const std::string& swVersion, const unsigned char* data, unsigned int size,
                      const std::string& fileUrl, const FirmwareDigest& expected);
    bool getFirmwareInfo(const std::string& endpointUrl, const std::string& model,
                         const std::string& hwVersion, const std::string& swVersion, ptree& info);
    // The first matching entry; valid only while the caller holds getMutex().
    ptree* findFirmwareNode(const std::string& endpointUrl, const std::string& model,
                            const std::string& hwVersion, const std::string& swVersion);
    // The highest stored image for the device above its software version (any version with
    // force; at most maxVersion when given, which implies force). Only an image whose file still
    // has the size and SHA-256 it was stored with and whose header names its version, hardware
    // and target (checkFirmwareImage) is offered. fileUrl is "file://" + its absolute path.
    bool isNewFirmwareAvailable(const std::string& endpointUrl, const std::string& serial,
                                std::string& fileUrl, std::string& swVersion, const std::string& maxVersion,
                                bool force);
    std::string resolveServiceFilename(std::string url) const;
    // The last part of the URL when it contains "zip" and a "/"; empty otherwise, and for a last
    // part that is "." or "..".
    std::string resolveFirmwareFilename(std::string fileUrl) const;
    std::string resolveLegacyFirmwareFilename(const std::string& endpoint, const std::string& model,
                                              const std::string& hwVersion,
                                              const std::string& swVersion) const;
    // Whether a stored image may be offered for its entry: a zip archive (checked when it is
    // unpacked), or a TFI image whose header reads and, unless enciphered, carries the entry's
    // software version, its hardware version (unless any hardware is allowed) and the model as
    // target (unless any device is allowed; letter case ignored). reason says why not.
    static bool checkFirmwareImage(const unsigned char* data, std::size_t size, const ptree& entry,
                                   std::string& reason);

  private:
    // Resolves a file name read from the index or given by a caller: a bare name lies in the data
    // directory, a path is used as it is; empty when it is not inside the data directory.
    boost::filesystem::path confinedPath(const std::string& name) const;
    void storeTmlLog(const ptree& deviceInfo, ptree& entry);
    // Whether the entry's file has its recorded size and SHA-256 and passes checkFirmwareImage;
    // sets path to the file. The caller holds mMutex.
    bool verifyStoredFirmware(const ptree& entry, boost::filesystem::path& path, std::string& reason) const;
    // The list `name` in the record of `serial`, the record (from deviceInfo) and the list added
    // when missing; nullptr when the record cannot be added. The caller holds mMutex.
    ptree* deviceList(const ptree& deviceInfo, const std::string& serial, const char* name);

    boost::filesystem::path mDataPath;
    mutable std::recursive_mutex mMutex;
    // The index and the log-options cache live behind one pointer, so that this header needs
    // only the tree's forward declarations; mIndex and mLogOptionsCache name them.
    struct Trees;
    std::unique_ptr<Trees> mpTrees;
    ptree& mIndex;
    ptree& mLogOptionsCache;
    std::uint32_t mOptions = 0;

    DevicesFileLocator mDevicesFileLocator;
    Utf8SupportCheck mUtf8SupportCheck;
    // Serialises read-merge-write cycles on timeline files (they run outside mMutex).
    std::mutex mTimelineFileMutex;
};

// Version condition of a "swVersion" match rule: "lt", "lte", "eq", "gte", "gt", "ne";
// any other operator is never true. V orders by major, minor, patch (NspVersion does).
template <class V> bool versionMatch(const std::string& op, const V& a, const V& b)
{
    if (op == "lt")
        return a < b;
    if (op == "lte")
        return a < b || a == b;
    if (op == "eq")
        return a == b;
    if (op == "gte")
        return a > b || a == b;
    if (op == "gt")
        return a > b;
    if (op == "ne")
        return a != b;
    return false;
}

} // namespace Vermila
