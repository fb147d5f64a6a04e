// The firmware contexts: the chain GetFirmwareVersion -> GetFirmwareInfo -> DownloadFirmwareImage
// (each step goes on only on 200), and each step alone.
#pragma once

#include "REST/DataActivityContext.h"

namespace Vivoda
{

VIVODA_DATA_CONTEXT(FirmwareServiceContext)
VIVODA_DATA_CONTEXT(FirmwareVersionServiceContext)
VIVODA_DATA_CONTEXT(FirmwareInfoServiceContext)
VIVODA_DATA_CONTEXT(FirmwareImageServiceContext)

} // namespace Vivoda
