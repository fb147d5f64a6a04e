// Where the dive computer models store the dives they read: the log library, seen from the
// device layer through this small interface (the library lives in a higher module, which
// installs its adapter at start-up with setDiveLogStore).
//
// Threading: every member may be called from any thread; lock() returns the store's own
// (recursive) lock, which the models hold across "is it stored yet?" and "record it" so that
// two loads of the same device cannot both store one dive.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

class DiveLogStore
{
  public:
    virtual ~DiveLogStore() = default;
    // The directory of the stored log files.
    virtual std::filesystem::path logDirectory() = 0;
    // The data directory, where memory dumps go.
    virtual std::filesystem::path dataDirectory() = 0;
    virtual std::unique_lock<std::recursive_mutex> lock() = 0;
    // Whether a log of that device serial with that start time ("%Y-%m-%dT%H:%M:%S") is stored.
    virtual bool hasLog(const std::string& serial, const std::string& logTime) = 0;
    // That log's index entry (an empty tree when there is none).
    virtual boost::property_tree::ptree getLog(const std::string& serial, const std::string& logTime) = 0;
    // Records a stored log file (logInfo: LogTime, SyncedTime, Filename, LogType, device).
    virtual void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                              const boost::property_tree::ptree& logInfo) = 0;
    // Writes the index; false when it could not be written.
    virtual bool save() = 0;
};

// The installed store; null until one is installed (a load then fails with a DeviceException).
std::shared_ptr<DiveLogStore> diveLogStore();
void setDiveLogStore(std::shared_ptr<DiveLogStore> store);
