// The log library as the store of the dive computers' dives.
#pragma once

#include "Device/DiveZar/DiveLogStore.h"

namespace Vermila
{

class LogLibrary;

class LibraryDiveLogStore : public DiveLogStore
{
  public:
    explicit LibraryDiveLogStore(LogLibrary& library) : mLibrary(library) {}

    bool hasLog(const std::string& serial, const std::string& logTime) override;
    boost::property_tree::ptree getLog(const std::string& serial, const std::string& logTime) override;
    std::filesystem::path getDataPath() override;
    void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                      const boost::property_tree::ptree& entry) override;
    bool save() override;

  private:
    LogLibrary& mLibrary;
};

} // namespace Vermila
