// The waypoint job: SyncPOIsContext (GetUserDevice, ConvertAndMergeDevicePOIs, AutogenPOIsUpdate
// on 202, UpdatePOIs, UpdateUserDevice), then on 200 SyncRoutesContext (GetUserDevice,
// GetRoutes, GetRoutePoints, ProcessRouteUriToDeviceTree). The outer context's response resumes
// its own activity; its async_response only logs.
#pragma once

#include "REST/DataActivityContext.h"

namespace Vivoda
{

VIVODA_DATA_CONTEXT(SyncDeviceWaypointsContext)
VIVODA_DATA_CONTEXT(SyncPOIsContext)
VIVODA_DATA_CONTEXT(SyncRoutesContext)

} // namespace Vivoda
