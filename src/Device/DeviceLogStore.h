// Where device classes that store logs themselves keep them: the log library's data directory
// and index. The device layer sits below the library, so library start-up installs an
// implementation (Main); without one such devices store nothing and say so.
//
// Threading: install before devices run; every call runs on the device's thread and the
// implementation locks what it shares (each call by itself, no lock across calls).
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>

class DeviceLogStore
{
  public:
    virtual ~DeviceLogStore() = default;

    // The directory stored log files go into.
    virtual std::filesystem::path getDataPath() = 0;
    // A copy of the device's "Logs" subtree (one "Log" child per stored log); empty for an
    // unknown serial.
    virtual boost::property_tree::ptree getDeviceLogs(const std::string& serial) = 0;
    // Whether a log of that device serial with that log time (ISO-8601 text) is stored.
    virtual bool hasLog(const std::string& serial, const std::string& logTime) = 0;
    // Adds the device record when missing ("serial", "name", "model", "version.*" of
    // `deviceInfo`) and appends a "Log" entry made from `logInfo`.
    virtual void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                              const boost::property_tree::ptree& logInfo) = 0;
    // Writes the index; false when it could not be written.
    virtual bool save() = 0;
};

// Installs the store; an empty pointer removes it.
void setDeviceLogStore(std::shared_ptr<DeviceLogStore> store);
std::shared_ptr<DeviceLogStore> getDeviceLogStore();
