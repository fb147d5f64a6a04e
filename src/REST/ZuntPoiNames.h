// The point-of-interest name rule of the Zunt watches, as the waypoint merge needs it: the watch
// keeps a waypoint name in a fixed field, so two names are the same waypoint on the watch when
// they agree in the bytes that fit.
#pragma once

#include <cstddef>
#include <string>

namespace Vivoda
{
namespace ZuntPoiNames
{

// Size of the watch's name field, terminator included: 16 for every software version.
std::size_t poiBufferSize(const std::string& softwareVersion);
// The first poiBufferSize(softwareVersion) - 1 bytes of `name` (the whole name when shorter).
std::string getShortPoiName(const std::string& softwareVersion, const std::string& name);

} // namespace ZuntPoiNames
} // namespace Vivoda
