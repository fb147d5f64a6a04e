// Device recovery: diagnosis, the recovery ladder and the device reset.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::deviceRecoveryCheck()
{
    return SyncResultFailed;
}

SyncResultCode SyncServiceImplementation::resetCurrentDevice()
{
    return SyncResultFailed;
}

int SyncServiceImplementation::deviceRecoveryMeasure(const std::string&)
{
    return SyncResultFailed;
}

bool SyncServiceImplementation::restartDevice()
{
    return false;
}

} // namespace Vermila
