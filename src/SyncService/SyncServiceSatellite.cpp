// Satellite-data files: scheduled download and writing to the device.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::updateSgeeToDevice()
{
    // Returns SyncResultFailed without touching the device or the network.
    return SyncResultFailed;
}

SyncResultCode SyncServiceImplementation::downloadSgee()
{
    return SyncResultFailed;
}

// Leaves the time and count out-parameters exactly as the caller passed them.
void SyncServiceImplementation::checkSgeeDownload(const std::string&, const boost::filesystem::path&,
                                                  boost::posix_time::ptime&, int&)
{
}

int SyncServiceImplementation::downloadSgeeFile(const std::string&, const boost::filesystem::path&)
{
    // Returns SyncResultFailed as a plain int.
    return SyncResultFailed;
}

int SyncServiceImplementation::updateSgeeFileToDevice(const std::string&, const boost::filesystem::path&,
                                                      LogLibrary::SyncGroup)
{
    // Returns SyncResultFailed as a plain int, whatever sync group is given.
    return SyncResultFailed;
}

} // namespace Vermila
