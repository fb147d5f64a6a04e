#include "Main/LibraryDiveLogStore.h"

#include "Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

bool LibraryDiveLogStore::hasLog(const std::string& serial, const std::string& logTime)
{
    return mLibrary.hasLog(serial, logTime);
}

boost::property_tree::ptree LibraryDiveLogStore::getLog(const std::string& serial, const std::string& logTime)
{
    return mLibrary.getDeviceLog(serial, logTime);
}

std::filesystem::path LibraryDiveLogStore::getDataPath()
{
    return std::filesystem::path(mLibrary.getDataPath().string());
}

void LibraryDiveLogStore::addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                                       const boost::property_tree::ptree& entry)
{
    mLibrary.addDeviceLog(deviceInfo, entry);
}

bool LibraryDiveLogStore::save()
{
    return mLibrary.save();
}

} // namespace Vermila
