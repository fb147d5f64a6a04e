/*
 * Forwards each DeviceLogStore call to the LogLibrary method of the same name, so device classes
 * read and add logs in the library through the interface alone.
 */
#include "Main/LibraryDeviceLogStore.h"

#include "Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

std::filesystem::path LibraryDeviceLogStore::getDataPath()
{
    // The library's path is rebuilt as a std::filesystem path from its string form.
    return std::filesystem::path(mLibrary.getDataPath().string());
}

boost::property_tree::ptree LibraryDeviceLogStore::getDeviceLogs(const std::string& serial)
{
    return mLibrary.getDeviceLogs(serial);
}

bool LibraryDeviceLogStore::hasLog(const std::string& serial, const std::string& logTime)
{
    return mLibrary.hasLog(serial, logTime);
}

void LibraryDeviceLogStore::addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                                         const boost::property_tree::ptree& logInfo)
{
    mLibrary.addDeviceLog(deviceInfo, logInfo);
}

bool LibraryDeviceLogStore::save()
{
    return mLibrary.save();
}

} // namespace Vermila
