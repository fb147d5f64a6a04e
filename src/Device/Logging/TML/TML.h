// Logging::TML: device log trees written as TML log files.
//
// A TML log file is an XML document (declaration version "1.0", encoding "utf-8", one tab per
// level) whose root "tml" carries, in this order, the attributes SdkVersion, Modified (always
// kTmlModified), xmlns:xsi, xmlns:xsd and xmlns, and holds one "DeviceLog": "Header", "Device",
// "Apps", "Samples", "R-R", then everything else.
//
// Two inputs:
//  - a logs tree: "device" (serial, name, version.software/hardware/bsl), "logs" (one child per
//    raw log, any key) and optionally "settings.personal";
//  - a raw log: "header" (with "DateTime"), optional "Device", "Apps", "Samples", "IBI", "Laps";
//    or a TML log, a tree with "tml.DeviceLog", which is completed in place.
//
// Texts that are no valid UTF-8 (device names, activity and app names) are repaired before
// writing (each ill-formed sequence becomes U+FFFD) and characters XML cannot carry are left
// out, so every file written reads back.
//
// Results: true when every file was written. False, with an ERROR message, when a file could
// not be written (no serial, no start time, a write error); files written before stay. Files are
// written to a temporary file beside the target and renamed, with mode 0600 (they hold personal
// and position data).
//
// Threading: stateless; every call stands alone on the caller's thread.
#pragma once

#include "Common/version.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Logging
{

// Orders children of "DeviceLog": Header, Device, Apps, Samples, R-R, then the rest (equal
// among themselves, so a stable sort keeps their order). Keys compare exactly.
struct LogNodeOrder {
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const;
};

class TML
{
  public:
    using ptree = boost::property_tree::ptree;

    TML();
    ~TML();

    // One file per raw log under "logs" into `directory`, named
    // "<serial>-<DateTime with '_' for ':'>-<n>.tml" (n counts the logs written, from 0), the
    // name made safe as one file-name component. No "logs": true, nothing written.
    bool saveLogs(const ptree& logs, const boost::filesystem::path& directory);
    // `deviceInfo` holds the device under "device". A raw log goes through saveLogs (number 0);
    // a TML log is completed in place and written as `directory`/`fileName` (the name is used
    // as given and must stay inside the directory). No "device": true, nothing written.
    bool saveLog(const std::string& fileName, const ptree& deviceInfo, ptree& log,
                 const boost::filesystem::path& directory);

    // The "Device" block from a device tree and a log node (its "Device.Info.SW" and
    // "Device.Info.SWBuildDateTime" win or add).
    static ptree compileLogDeviceInfo(const ptree& device, const ptree& log);
    // Copies the value at `sourceKey` (empty: `targetKey`) of `source` to `targetKey` of
    // `target`; nothing when `source` has no such node.
    static void mergeValueNode(ptree& target, const ptree& source, std::string targetKey,
                               std::string sourceKey);

    // The file name saveLogs gives a log: safe component of "<serial>-<date>-<number>" plus ".tml".
    static std::string logFileName(const std::string& serial, const std::string& dateTime, unsigned number);
};

// The "Modified" attribute of every TML file.
inline constexpr const char* kTmlModified = "2012-09-22T10:39:51";
// The TML schema namespace (the "xmlns" attribute).
inline constexpr const char* kTmlNamespace = Vermila::kTmlNamespace;

} // namespace Logging
