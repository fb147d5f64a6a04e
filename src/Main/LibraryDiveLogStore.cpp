/*
 * Forwards the dive-log store calls to LogLibrary. Unlike the device-log store, it also hands out
 * the library's recursive mutex, so a caller can hold it across hasLog and addDeviceLog.
 */
#include "Main/LibraryDiveLogStore.h"

#include "Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

std::filesystem::path LibraryDiveLogStore::logDirectory()
{
    return std::filesystem::path(mLibrary.getDataPath().string());
}

std::unique_lock<std::recursive_mutex> LibraryDiveLogStore::lock()
{
    // The returned lock holds the mutex until it is destroyed; because the mutex is recursive, the
    // same thread may lock it again meanwhile.
    return std::unique_lock<std::recursive_mutex>(mLibrary.getMutex());
}

bool LibraryDiveLogStore::hasLog(const std::string& serial, const std::string& logTime)
{
    return mLibrary.hasLog(serial, logTime);
}

boost::property_tree::ptree LibraryDiveLogStore::getLog(const std::string& serial, const std::string& logTime)
{
    // getLog maps to the library's lookup of one log by serial and log time.
    return mLibrary.getDeviceLog(serial, logTime);
}

void LibraryDiveLogStore::addDeviceLog(const boost::property_tree::ptree& deviceInfo,
                                       const boost::property_tree::ptree& logInfo)
{
    mLibrary.addDeviceLog(deviceInfo, logInfo);
}

bool LibraryDiveLogStore::save()
{
    return mLibrary.save();
}

} // namespace Vermila
