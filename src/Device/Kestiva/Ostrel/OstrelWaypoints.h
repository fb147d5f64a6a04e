// The Ostrel watch's waypoint records, their tree form and the load and save of a watch's
// waypoint list through OstrelWatchLink.
//
// Current and 1.1+ firmware: 51 bytes, packed, little-endian:
//   0 name[16] (ISO-8859, byte 15 always 0)   16 route name[16] (byte 31 always 0)
//   32 u8 route index   33 u8 minute   34 u8 hour   35 u8 day   36 u8 month   37 u16 year
//   39 s32 latitude, 43 s32 longitude (1e-7 degree)   47 u8 type   48 u8 subtype
//   49 u8 type index   50 u8 flags (bit 0 new, bit 1 marked for deletion by the watch)
// Firmware 1.0: 34 bytes, no route:
//   0 u8 minute  1 u8 hour  2 u8 day  3 u8 month  4 u16 year  6 name[16] (no terminator when
//   full)  22 s32 latitude  26 s32 longitude  30 u8 type  31 u8 subtype  32 u8 type index
//   33 u8 flags
// The commands carry a record behind a u32 (count, index or 0): 55 and 38 bytes.
//
// The tree holds one child per waypoint: "name" (UTF-8), "latitude" and "longitude" (radians),
// "type" (generic type), "subtype", "flags", "routename" and "routeindex" (only for a waypoint
// of a route), "timestamp" (ISO 8601) and "action" ("delete" or "new" from the flags).
#pragma once

#include "Common/DateTime.h"
#include "Device/DeviceResult.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Duraridev
{
namespace Ostrel
{

class OstrelWatchLink;

constexpr std::size_t kWaypointSize = 51;
constexpr std::size_t kWaypointDataSize = 55;
constexpr std::size_t kLegacyWaypointSize = 34;
constexpr std::size_t kLegacyWaypointDataSize = 38;
// Indices travel as u16: a watch never holds more waypoints than that.
constexpr std::uint32_t kMaxWaypointIndices = 65536;

// 6 rows each and the end row: name, latitude, longitude, type, subtype, flags.
extern const Serialization::StructMap ostrelWaypoint[7];
extern const Serialization::StructMap legacy10Waypoint[7];

struct Waypoint {
    std::array<std::uint8_t, kWaypointSize> raw{};

    Date toDate() const;
    TimeHM toTime() const;
    void fromDate(const Date& date);
    void fromTime(const TimeHM& time);
    // Route name ascending, route index ascending, name DESCENDING, then year, month, day,
    // hour and minute ascending (texts compared as unsigned bytes up to their zero byte).
    bool operator<(const Waypoint& other) const;
};

namespace Legacy_1_0
{
struct Waypoint {
    std::array<std::uint8_t, kLegacyWaypointSize> raw{};

    Date toDate() const;
    TimeHM toTime() const;
    void fromDate(const Date& date);
    void fromTime(const TimeHM& time);
    // Oldest first (year, month, day, hour, minute), then name ascending.
    bool operator<(const Waypoint& other) const;
};
} // namespace Legacy_1_0

// One waypoint child from a record.
boost::property_tree::ptree waypointToTree(const Waypoint& record);
boost::property_tree::ptree waypointToTree(const Legacy_1_0::Waypoint& record);

// One record from a waypoint child. A child without "name" or "timestamp" throws the tree's
// ptree_bad_path; a route index that fits no byte throws DeviceException "Failed to convert
// waypoints".
Waypoint waypointFromTree(const boost::property_tree::ptree& child);
Legacy_1_0::Waypoint legacyWaypointFromTree(const boost::property_tree::ptree& child);

// Reads every waypoint of the watch (51-byte records, or 34-byte ones when `legacy10`). A
// failing count command throws DeviceException "Failed to get waypoint amount"; a record that
// cannot be read is left out.
boost::property_tree::ptree loadWaypoints(OstrelWatchLink& link, bool legacy10);

// Replaces the watch's waypoints with the tree's children (any key). Every child is converted
// first: a child that cannot be converted throws before anything is sent, so the watch keeps
// its waypoints. Then the erase command, `clearRoutes` (when given; its result is ignored) and
// one store command per record in the records' order (a stable sort). The first failing command
// ends the save with its mapped result.
DeviceResult saveWaypoints(OstrelWatchLink& link, const boost::property_tree::ptree& waypoints,
                           const std::function<DeviceResult()>& clearRoutes);
DeviceResult saveLegacyWaypoints(OstrelWatchLink& link, const boost::property_tree::ptree& waypoints);

} // namespace Ostrel
} // namespace Duraridev
