// The Ostrel route store: one 130000-byte area at persistent-memory address 270000 that the
// host always rewrites whole, built from a routes tree.
//
// Image (little-endian), plain form / altitude-graph form:
//   0     header, 32 bytes:
//           u8 point size (8 / 12), u8 route size (48 / 52), u8 0, u8 1,
//           u32 route count, u32 point count,
//           u16 CRC-16 (poly 0x1021, init 0xFFFF, no reflection, no final XOR) over the route
//               records followed by the points, 0 when both counts are 0,
//           18 bytes 0
//   32    route records, at most 50, sorted by name in DESCENDING byte order
//   2432 / 2632  points of all routes, at most 10000 (at most 1000 in one route)
//   rest  0xFF
// Route record (48 bytes; the graph form adds u16 ascent and u16 descent at 48 and 50):
//   0 name[16] (ISO-8859, byte 15 always 0)  16 u32 first point index  20 u16 point count
//   22 u32 distance  26 s32 centre latitude, 30 s32 centre longitude (1e-7 degree)
//   34 s32 largest |x|, 38 s32 largest |y| (metres)  42 u8 type, 43 u8 subtype of the first
//   point  44 u8 type, 45 u8 subtype of the last point  46 u8 0  47 u8 flags (bit 0: the
//   route was shifted by half a turn because it straddles the 180-degree meridian)
// Point: s32 x, s32 y in metres from the route's centre (flat projection, one minute of arc
// 1852 m, x scaled by the cosine of the centre's latitude); the graph form adds s16 altitude
// in metres (30000: none, filled from the neighbours) and u16 share of the route's length
// covered at the point (0..65535).
//
// The builders work on their arguments only; the writer runs the commands on the caller's
// thread through OstrelWatchLink.
#pragma once

#include "Device/DeviceResult.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Duraridev
{
namespace Ostrel
{

class OstrelWatchLink;

constexpr std::size_t kRouteStoreSize = 130000;
constexpr std::uint32_t kRouteStoreAddress = 270000;
constexpr std::size_t kRouteHeaderSize = 32;
constexpr std::size_t kMaxRoutes = 50;
constexpr std::size_t kMaxPointsPerRoute = 1000;
constexpr std::size_t kMaxRoutePoints = 10000;
constexpr std::int16_t kNoAltitude = 30000;

enum class RouteForm { Plain, AltiGraph };

struct RouteFormat {
    std::size_t pointSize;   // 8, 12
    std::size_t routeSize;   // 48, 52
    std::size_t pointOffset; // 2432, 2632
};
const RouteFormat& routeFormat(RouteForm form);

// Route point rows: "longitude" at 0 and "latitude" at 4 (s32, 1e-7 degree); the graph form
// adds "altitude" at 8 (s16, metres).
extern const Serialization::StructMap ostrelRoutepoint[3];
extern const Serialization::StructMap altigraphRoutepoint[4];

struct gpsLocation {
    std::int32_t latitude;
    std::int32_t longitude;
};
struct LocationXY {
    std::int32_t x;
    std::int32_t y;
};

// The flat projection of `position` onto `origin`, in single-precision steps where the watch's
// firmware takes them (see OstrelRoutes.cpp).
void coordinateToXY(const gpsLocation* position, const gpsLocation* origin, LocationXY* out);
// The corners of the points' bounding box; an empty list leaves both as they were. A point the
// record walk rejects throws DeviceException "Failed to convert routepoint".
void findCornerCoordinates(const boost::property_tree::ptree& routepoints, gpsLocation& min,
                           gpsLocation& max);
// Every point's longitude moved by half a turn toward the 0 meridian, in single precision.
void wrapCoordinatesAround180(boost::property_tree::ptree& routepoints);

struct RouteImage {
    std::vector<std::uint8_t> bytes; // kRouteStoreSize bytes
    std::uint32_t routeCount = 0;
    std::uint32_t pointCount = 0;
};

// Builds the store image. More than 50 routes, 1000 points in a route or 10000 points in all
// give DEVICE_RESULT_NOT_VALID_DATA with an ERROR line, as does a number that fits no field
// ("distance", "ascent", "descent"); `image` is then untouched. A route without "name",
// "distance" or "routepoints" (graph form: "ascent", "descent") throws the tree's
// ptree_bad_path. `mapTypes` says whether the watch takes device waypoint types (mapped) or
// the generic ones. A route's point count is the number of its points, whatever its
// "pointcount" says (a difference is logged).
DeviceResult buildRouteImage(const boost::property_tree::ptree& routes, RouteForm form, bool mapTypes,
                             RouteImage& image);

// Writes an image: header and routes, then the points, then the finalize command. A failing
// command ends it with its mapped result and an ERROR line; the finalize is sent only after
// both writes succeeded.
DeviceResult writeRouteImage(OstrelWatchLink& link, RouteForm form, const RouteImage& image);

// The empty store's header, plain form: 08 30 00 01 and 28 zero bytes at 270000, no finalize.
DeviceResult clearRouteStore(OstrelWatchLink& link);

} // namespace Ostrel
} // namespace Duraridev
