// The log library as the store of the dive computers' dives: the log files go to the library's
// data path, memory dumps to the data directory, and the dive computers hold the library's own
// lock across the lookup and the record of one dive.
#pragma once

#include "Device/DiveZar/DiveLogStore.h"

#include <functional>

namespace Vermila
{

class LogLibrary;

class LibraryDiveLogStore : public DiveLogStore
{
  public:
    LibraryDiveLogStore(LogLibrary& library, std::function<std::filesystem::path()> dataDirectory)
        : mLibrary(library), mDataDirectory(std::move(dataDirectory))
    {
    }

    std::filesystem::path logDirectory() override;
    std::filesystem::path dataDirectory() override { return mDataDirectory(); }
    std::unique_lock<std::recursive_mutex> lock() override;
    bool hasLog(const std::string& serial, const std::string& logTime) override;
    boost::property_tree::ptree getLog(const std::string& serial, const std::string& logTime) override;
    void addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                      const boost::property_tree::ptree& logInfo) override;
    bool save() override;

  private:
    LogLibrary& mLibrary;
    std::function<std::filesystem::path()> mDataDirectory;
};

} // namespace Vermila
