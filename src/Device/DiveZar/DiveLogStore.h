// Where the dive computers store their dives: the process-wide log library, reached through
// this small interface because the library lies above the device layer. Library start-up
// installs the implementation over the log library; tests install their own.
//
// Threading: setDiveLogStore is meant for start-up; the store's operations are called on the
// thread that reads a device and must do their own locking.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>

class DiveLogStore
{
  public:
    virtual ~DiveLogStore() = default;
    // True when the device with that serial text has an entry whose "LogTime" is the time.
    virtual bool hasLog(const std::string& serial, const std::string& logTime) = 0;
    // That entry (an empty tree when there is none).
    virtual boost::property_tree::ptree getLog(const std::string& serial, const std::string& logTime) = 0;
    // The data directory, where log files are written.
    virtual std::filesystem::path getDataPath() = 0;
    // Records a new log of the device (its "serial" and "version.software" are required).
    virtual void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                              const boost::property_tree::ptree& entry) = 0;
    // Writes the index; false when it was not written.
    virtual bool save() = 0;
};

// Null before one is installed.
void setDiveLogStore(std::shared_ptr<DiveLogStore> store);
std::shared_ptr<DiveLogStore> diveLogStore();
