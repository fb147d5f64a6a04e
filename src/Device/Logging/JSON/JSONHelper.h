// Logging::JSONHelper: a device log tree as the web service's move JSON document.
//
// The move is one JSON object: the header in the service's names and types (the "move" tree
// adapter of the service "Qovelo"), "DisplayedRuleIDs"/"LoggedRuleIDs" from the apps header,
// "UTCStartTime", "Marks" (events), "Samples.CompressedSampleSets" (one object per sample, by the
// "Sample" adapter, plus "RuleOutputs" and event members), "Track.CompressedTrackPoints" (GPS
// fixes with local times) and "IBIData.CompressedValues" (R-R intervals). A compressed member is
// the compact JSON text of an array, gzip-compressed (deflate level 6, 32 KiB window) and
// Base64-encoded (standard alphabet, one line).
//
// Sample times lie on a 10-millisecond grid after the start time; a sample that would not come
// after the last sample set and the last marks is moved to just after them.
//
// Texts are written by the compact writer of Common/Json.h: members in byte order of their
// names, reals with 17 significant digits (a float attribute such as minvalue is written as the
// float's exact double value).
//
// The caller's log tree is never changed: the conversion runs on a copy.
//
// Threading: stateless; a conversion runs on the caller's thread. The JSON text writer takes
// the adapters' process-wide JSON mutex.
#pragma once

#include "Common/Json.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class TreeAdapter;

namespace Logging
{

// Orders track points by their "LocalTime" text (byte-wise). A point without it throws
// Util::Json::TypeError.
struct TrackSampleTimeOrder {
    bool operator()(const Util::Json::Value& a, const Util::Json::Value& b) const;
};
// Whether two track points have the same "LocalTime" (asserts that both have one).
bool TrackSampleTimeMatch(const Util::Json::Value& a, const Util::Json::Value& b);

class JSONHelper
{
  public:
    using ptree = boost::property_tree::ptree;
    using Object = Util::Json::Object;
    using Array = Util::Json::Array;
    using AppSlots = std::map<std::uint8_t, std::uint8_t>;
    using DataDirectoryProvider = std::function<boost::filesystem::path()>;

    JSONHelper();
    ~JSONHelper();

    // The data directory used by saveAsJson and the labelled move names; library start-up
    // installs it (default: none, so saveAsJson writes nothing).
    static void setDataDirectoryProvider(DataDirectoryProvider provider);
    static boost::filesystem::path dataDirectory();

    // The move's JSON text of a log node ("Header" when `tmlForm`, else "header"). `name`
    // receives the move's name: the start time with '_' for ':' (empty label), else "log-" and
    // that, behind the data directory and '/'. Throws on a log it cannot convert (no header, no
    // or bad "DateTime", a bad R-R value, missing adapters, non-numeric values).
    std::string serializeMove(const ptree& log, std::string& name, const std::string& deviceName,
                              const std::string& serialNumber, const std::string& label, bool pauseFlag,
                              bool tmlForm);
    // Writes the move of `log` ("tml.DeviceLog", else "logs.Log", else the tree itself) to
    // <data>/<serial>/moves/<start time>.json (folders 0700, file 0600, temporary file and
    // rename) and returns the file name in `name`. False, with nothing written, when the move
    // cannot be built, the device has no serial, there is no data directory or the file cannot
    // be written. `entry` is not read.
    bool saveAsJson(std::string& name, const ptree& deviceInfo, const ptree& entry, const ptree& log);

    // "DisplayedRuleIDs"/"LoggedRuleIDs" of the apps header; appSlots gets app number -> slot.
    void handleAppsHeader(Object& members, const ptree& apps, AppSlots& appSlots, const std::string& label);
    // Sample sets, marks and track of `log` into `members`; empties the "Samples" of `log`.
    bool handleSamples(TreeAdapter* sampleAdapter, Object& members, ptree& log, const AppSlots& appSlots,
                       boost::posix_time::ptime& startTime, const std::string& label, bool& pauseFlag);
    // One track point per sample with Latitude, Longitude and Time.
    void formatTrackPoints(const std::string& label, const boost::posix_time::ptime& startTime,
                           const ptree& samples, Array& trackPoints, std::string& utcStartTime);

    // The marks of one sample's "Events"; true when a mark was appended.
    bool handleEvents(const ptree& events, const boost::posix_time::ptime& eventTime, Array& marks,
                      Object& sample, double& previousLapTime, double sampleTime, const std::string& label,
                      bool& pauseFlag);
    bool handleSwimmingMarks(const ptree& event, Object& mark, const std::string& label);
    bool handleLapMarks(const ptree& event, Object& mark, Object& resumeMark, double& previousLapTime,
                        double sampleTime, bool isLap, const std::string& label, bool& pauseFlag);
    bool handleAppRuleIntervalMarks(const ptree& event, Object& mark);
    // False when "PerformanceLevel" or "AvgPerformanceLevel" is no number (the mark is dropped).
    bool handlePerformanceSportMarks(const ptree& event, Object& mark);
    bool handleShotMarks(const ptree& event, Object& mark);
    bool handleCatchMarks(const ptree& event, Object& mark);
    // Appends "latitude" and "longitude" (degrees) when both are there; throws when one is no
    // number, before appending anything.
    void parseLocation(const ptree& location, Array& attributes);

    // gzip (level 6, 32 KiB window) and Base64 of a text.
    static std::string compress(const std::string& text);
};

} // namespace Logging
