// The moves that wait in the local store.
#include "SyncService/SyncServiceImplementation.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::syncPendingMoves()
{
    return SyncResultFailed;
}

int SyncServiceImplementation::getNumberOfPendingMoves()
{
    return 0;
}

void SyncServiceImplementation::createPendingDevices() {}

SyncResultCode SyncServiceImplementation::syncMovesFromLibrary(LogLibrary::LogStatus, int& count, bool)
{
    count = 0;
    return SyncResultFailed;
}

int SyncServiceImplementation::getQvStatusCode(const boost::property_tree::ptree&)
{
    return 0;
}

} // namespace Vermila
