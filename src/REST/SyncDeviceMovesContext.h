// The upload contexts: one move (SyncDeviceMoves) and the timeline upload (PostTimeline) and
// download (GetTimeline); each runs its one step and ends with its code.
#pragma once

#include "REST/DataActivityContext.h"

namespace Vivoda
{

VIVODA_DATA_CONTEXT(SyncDeviceMovesContext)
VIVODA_DATA_CONTEXT(TimelinePostServiceContext)
VIVODA_DATA_CONTEXT(TimelineGetServiceContext)

} // namespace Vivoda
