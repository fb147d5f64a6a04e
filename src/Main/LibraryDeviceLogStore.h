// The log library as the store of the device classes that write their own log files.
#pragma once

#include "Device/DeviceLogStore.h"

namespace Vermila
{

class LogLibrary;

class LibraryDeviceLogStore : public DeviceLogStore
{
  public:
    explicit LibraryDeviceLogStore(LogLibrary& library) : mLibrary(library) {}

    std::filesystem::path getDataPath() override;
    boost::property_tree::ptree getDeviceLogs(const std::string& serial) override;
    bool hasLog(const std::string& serial, const std::string& logTime) override;
    void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                      const boost::property_tree::ptree& logInfo) override;
    bool save() override;

  private:
    LogLibrary& mLibrary;
};

} // namespace Vermila
