// The device dump of the external flash.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::takeDeviceDump(const std::string&, bool)
{
    return SyncResultFailed;
}

} // namespace Vermila
