// Device sync, timeline exchange and the settings check.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::syncDevice()
{
    return SyncResultFailed;
}

SyncResultCode SyncServiceImplementation::syncTimeline(const std::string&)
{
    return SyncResultFailed;
}

void SyncServiceImplementation::checkSettingsChangedInServer(const std::string&, const std::string&,
                                                             const std::string&)
{
}

} // namespace Vermila
