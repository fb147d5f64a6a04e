// ACWDevice::loadDevice: the device's new dives as XML files in the data directory and as
// entries of the log library's index.
//
// A dive's entry: "LogTime" (its start, "%Y-%m-%dT%H:%M:%S.mmm"), "SyncedTime", "Filename",
// "LogType" "dive", "NumberInSeries", "Duration", then "device" (the device-information tree).
// Its file: "log-<serial>-<start with '_' for ':'>.xml", the dive tree under the root element
// "log". Two different dives may start at the
// same second (a device whose clock was never set, or dates that fell back to 1980-01-01): the
// later ones are told apart by their number in series and duration and get the milliseconds
// 001, 002 ... in "LogTime" and "-2", "-3" ... at the end of the file name.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/AtomicFile.h"
#include "Common/DateTime.h"
#include "Common/Exceptions.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveLogStore.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace
{

using ptree = boost::property_tree::ptree;

// How many dives starting at the same second are kept apart.
constexpr int kMaxSameStart = 1000;

bool sameDive(const ptree& entry, const std::string& number, const std::string& duration)
{
    const auto storedNumber = entry.get_optional<std::string>("NumberInSeries");
    const auto storedDuration = entry.get_optional<std::string>("Duration");
    // An entry that does not say which dive it is counts as this one.
    if (!storedNumber && !storedDuration)
        return true;
    return storedNumber.value_or("") == number && storedDuration.value_or("") == duration;
}

// The declaration, then the dive under one root element "log" (its children in tree order), so
// that the file is one well-formed XML document.
std::string xmlText(const ptree& log)
{
    ptree document;
    document.add_child("log", log);
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, document, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

void storeLog(DiveLogStore& store, const ptree& info, const std::string& serial, const ptree& log)
{
    const std::string timeText = log.get<std::string>("header.DateTime");
    const boost::posix_time::ptime start = Util::StringToTime(timeText);
    const std::string number = log.get<std::string>("header.Diving.NumberInSeries", "");
    const std::string duration = log.get<std::string>("header.Duration", "");
    // Whole seconds: the fraction is what tells same-second dives apart.
    const boost::posix_time::ptime second(start.date(),
                                          boost::posix_time::seconds(start.time_of_day().total_seconds()));
    const std::string base = Util::TimeToString(second, false);

    // The look-up and the record are one step against other loads of the library.
    const std::unique_lock<std::recursive_mutex> guard = store.lock();
    for (int n = 0; n < kMaxSameStart; ++n) {
        char millis[16];
        std::snprintf(millis, sizeof(millis), ".%03d", n);
        const std::string logTime = base + millis;
        if (store.hasLog(serial, logTime)) {
            if (sameDive(store.getLog(serial, logTime), number, duration)) {
                DBG_DEBUG("LogStore: log already in store, skipping");
                return;
            }
            continue;
        }
        std::string stamp = base;
        std::replace(stamp.begin(), stamp.end(), ':', '_');
        const std::string fileName = "log-" + Util::safeFileName(serial) + "-" + stamp +
                                     (n == 0 ? std::string() : "-" + std::to_string(n + 1)) + ".xml";
        const std::filesystem::path path = Util::confinedPath(store.logDirectory(), fileName);
        DBG_DEBUG("LogStore: saving log to %s", path.string().c_str());
        Util::writeFileAtomically(path, xmlText(log));

        ptree entry;
        entry.put("LogTime", logTime);
        entry.put("SyncedTime",
                  acwTimeText(Util::TimeToString(boost::posix_time::second_clock::local_time(), true)));
        entry.put("Filename", fileName);
        entry.put("LogType", "dive");
        entry.put("NumberInSeries", number);
        entry.put("Duration", duration);
        entry.add_child("device", info);
        // A file is never left without its entry.
        try {
            store.addDeviceLog(info, entry);
            if (!store.hasLog(serial, logTime))
                throw DeviceException("the log library did not take " + fileName);
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            throw;
        }
        return;
    }
    DBG_ERROR("LogStore: more than %d dives start at %s, skipping", kMaxSameStart, base.c_str());
}

} // namespace

DeviceResult ACWDevice::loadDevice()
{
    ptree& deviceTree = getDeviceTree();
    const ptree info = getDeviceInfoTree();
    deviceTree.clear();
    deviceTree.put_child("device", info);
    const std::string serial = getSerialNumber();
    const std::shared_ptr<DiveLogStore> store = diveLogStore();
    try {
        if (!store)
            throw DeviceException("no log store is installed");
        ptree logs;
        getProfileCount(logs);
        const auto n = static_cast<float>(logs.count("log"));
        unsigned k = 0;
        for (const auto& child : logs) {
            if (child.first != "log")
                continue;
            ++k;
            if (k % 2 == 0)
                reportProgress(static_cast<float>(k) / n);
            storeLog(*store, info, serial, child.second);
        }
        if (!store->save())
            throw DeviceException("the log library index was not written");
        return DEVICE_RESULT_OK;
    } catch (const std::exception& e) {
        DBG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
    } catch (...) {
        DBG_ERROR("loadExerciseLogs: failed with exception: %s", "unknown");
    }
    // What was stored before the failure has its file and its entry; keep the index with them.
    if (store) {
        try {
            store->save();
        } catch (...) {
        }
    }
    return DEVICE_RESULT_ERROR;
}

DeviceResult ACWDevice::loadDiveLogs()
{
    return loadDevice();
}
