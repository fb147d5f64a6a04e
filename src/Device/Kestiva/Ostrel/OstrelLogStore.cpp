#include "Device/Kestiva/Ostrel/OstrelLogStore.h"

#include "Common/AtomicFile.h"
#include "Common/DateTime.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace Kestiva
{

namespace
{

// "%Y-%m-%dT%H:%M:%S.mmm" (always three digits of milliseconds).
std::string logTimeText(const boost::posix_time::ptime& time)
{
    const long ms = static_cast<long>(time.time_of_day().fractional_seconds() * 1000 /
                                      boost::posix_time::time_duration::ticks_per_second());
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03ld", ms % 1000);
    return Util::TimeToString(boost::posix_time::ptime(time.date(), boost::posix_time::seconds(
                                                                        time.time_of_day().total_seconds())),
                              false) +
           fraction;
}

// "log-<serial>-<YYYY-MM-DD>T<HH>_<MM>_<SS>", made safe as one file-name component.
std::string logFileStem(const std::string& serial, const boost::posix_time::ptime& time)
{
    std::string stamp = Util::TimeToString(
        boost::posix_time::ptime(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds())),
        false);
    const auto t = stamp.find('T');
    if (t != std::string::npos)
        std::replace(stamp.begin() + static_cast<std::ptrdiff_t>(t), stamp.end(), ':', '_');
    return Util::safeFileName("log-" + serial + "-" + stamp);
}

// The first free name of "<stem>.xml", "<stem>-2.xml", ... in `directory` that no log of this
// load took either: two logs starting within one second keep a file each.
fs::path uniqueLogPath(const fs::path& directory, const std::string& stem, const std::vector<fs::path>& taken)
{
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? stem + ".xml" : stem + "-" + std::to_string(n) + ".xml";
        const fs::path path = Util::confinedPath(directory, name);
        if (!fs::exists(path) && std::find(taken.begin(), taken.end(), path) == taken.end())
            return path;
    }
}

void removeAll(pt::ptree& node, const char* key)
{
    node.erase(key);
}

} // namespace

LogIndexSaver::~LogIndexSaver()
{
    // May run while an exception unwinds: nothing may leave it.
    try {
        save();
    } catch (const std::exception& e) {
        DBG_ERROR("LogStore: library index not saved: %s", e.what());
    }
}

void LogIndexSaver::save()
{
    if (mSaved)
        return;
    mSaved = true;
    Vermila::LogLibrary::appInstance()->save();
}

std::size_t storeWatchLogs(KestivaDevice& device, pt::ptree& logs, bool stripClimb)
{
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    const pt::ptree deviceInfo = device.getDeviceInfoTree();
    const std::string serial =
        device.getDeviceTree().get<std::string>("device.serial", deviceInfo.get("serial", ""));
    const fs::path directory = library->getDataPath().string();
    std::vector<fs::path> written;
    std::size_t stored = 0;
    for (auto& [key, log] : logs) {
        if (key != "log")
            continue;
        boost::posix_time::ptime start;
        try {
            std::string text = log.get<std::string>("header.DateTime");
            if (stripClimb) {
                if (auto header = log.get_child_optional("header"))
                    for (const char* climb : {"Ascent", "Descent", "AscentTime", "DescentTime"})
                        removeAll(*header, climb);
            }
            std::replace(text.begin(), text.end(), 'T', ' ');
            start = boost::posix_time::time_from_string(text);
            if (start.is_special())
                throw std::out_of_range("not a time");
        } catch (const std::exception& e) {
            // A log whose start is unknown cannot be named or told apart: left out, the rest
            // is still stored.
            DBG_ERROR("%s::loadDevice: log without a readable start time left out (%s)",
                      device.getClassName().c_str(), e.what());
            continue;
        }
        if (library->hasLog(deviceInfo, start)) {
            DBG_DEBUG("LogStore: log already in store, skipping");
            continue;
        }
        fs::path path;
        try {
            path = uniqueLogPath(directory, logFileStem(serial, start), written);
            DBG_DEBUG("LogStore: saving log to %s", path.string().c_str());
            std::ostringstream xml;
            // One root element "log" around the log's children: a log holds several top-level
            // children (header, samples, ...), and a document has one root. The log library
            // reads such a file's tree out of that root.
            pt::ptree document;
            document.add_child("log", log);
            pt::write_xml(xml, document, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
            Util::writeFileAtomically(path, xml.str());
        } catch (const std::exception& e) {
            DBG_ERROR("%s::loadDevice: log file %s not written, log left out (%s)",
                      device.getClassName().c_str(), path.string().c_str(), e.what());
            continue;
        }
        written.push_back(path);
        pt::ptree info;
        info.put("LogTime", logTimeText(start));
        info.put("SyncedTime", logTimeText(boost::posix_time::microsec_clock::local_time()));
        info.put("Filename", path.filename().string());
        info.put_child("device", deviceInfo);
        library->addDeviceLog(deviceInfo, info);
        ++stored;
    }
    return stored;
}

} // namespace Kestiva
