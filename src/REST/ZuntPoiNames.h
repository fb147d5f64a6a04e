// The point-of-interest name rule of the Zunt watches as the waypoint merge names it: the
// watches' own rule (Device/WatchRules.h), so that the service and the device agree.
#pragma once

#include "Device/WatchRules.h"

namespace Vivoda
{
namespace ZuntPoiNames
{

using WatchRules::getShortPoiName;
using WatchRules::poiBufferSize;

} // namespace ZuntPoiNames
} // namespace Vivoda
