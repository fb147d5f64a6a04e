// The firmware update job.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::updateFirmware(bool)
{
    return SyncResultFailed;
}

} // namespace Vermila
