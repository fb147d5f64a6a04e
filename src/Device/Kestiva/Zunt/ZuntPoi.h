// The Zunt watch's points of interest: the TML list that travels with the POI commands
// (11/2 count, 11/36 read, 11/4 erase, 11/37 write) and the binary Waypoints image that the
// settings save writes into the watch's "Waypoints" area.
//
// Host tree: "tml.WayPoints" with one child "WayPoint" per point ("Name", "Type", "SubType",
// "Timestamp", "Altitude", "Flags", "TypeIndex", ... as the watch's descriptors declare them,
// plus "action" on the host side). The watch's message holds the same points one level up,
// directly under "tml".
//
// Everything runs on the calling thread; nothing is kept between calls.
#pragma once

#include "Common/DateTime.h"
#include "Device/DeviceResult.h"
#include "Device/Kestiva/Zunt/ZuntWatchLink.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Zunt
{

// One record of the Waypoints image. Wire layout, little-endian (offsets for the 52-byte
// record; the 54-byte record has an i16 altitude at 8 and everything after it 2 bytes later):
//   0 i32 latitude   (degrees * 1e7, truncated toward zero)
//   4 i32 longitude
//   8 char[16] name       NUL-terminated, at most 15 bytes, NUL-padded
//  24 char[16] routeName  all NUL when the point is in no route
//  40 u16 year, 42 u8 month, 43 u8 day, 44 u8 hour, 45 u8 minute, 46 u8 second
//  47 u8 routeIndex, 48 u8 type, 49 u8 subType, 50 u8 typeIndex, 51 u8 reserved (0)
struct Waypoint {
    std::int32_t latitude = 0;
    std::int32_t longitude = 0;
    char name[16] = {};
    char routeName[16] = {};
    Date date{1980, 1, 1};
    TimeHMS time{0, 0, 0};
    std::uint8_t routeIndex = 0;
    std::uint8_t type = 0;
    std::uint8_t subType = 0;
    std::uint8_t typeIndex = 0;
    std::uint8_t reserved = 0;

    // Route name, route index ascending; name descending; then year, month, day, hour, minute
    // ascending. The second, position, types and typeIndex take no part.
    bool operator<(const Waypoint& other) const;
};

// True when the first record orders before the second; the altitude takes no part.
bool compareWaypointAltitudePairs(const std::pair<Waypoint, short>& a, const std::pair<Waypoint, short>& b);

class ZuntPoi
{
  public:
    static constexpr const char* kWayPointsKey = "tml.WayPoints";
    // The Waypoints image: header {u16 format 0x0300 + record size, u16 count, u16 CRC-16/
    // CCITT-FALSE of the records (0xFFFF for none), 26 bytes 0xFF}, records from 32, 0xFF after.
    static constexpr std::uint32_t kImageSize = 16384;
    static constexpr std::uint32_t kRecordsOffset = 32;
    static constexpr std::int16_t kNoAltitude = 30000;

    // Bytes the device keeps for a name, its NUL included: 16 for every version.
    static unsigned poiBufferSize(const std::string& version);
    // The first poiBufferSize(version) - 1 bytes of `name` (cut by bytes).
    static std::string getShortPoiName(const std::string& version, const std::string& name);

    // Builds the Waypoints image from the web service's waypoint tree (children with
    // "latitude", "longitude" in radians, "altitude", "name", "routename", "routeindex",
    // "timestamp", "type"). Points beyond what the image holds (314 or 302 records) are left
    // out with an ERROR line; the image never grows past kImageSize bytes.
    static std::vector<std::uint8_t> waypointsTreeToBinArray(const boost::property_tree::ptree& waypoints,
                                                             const std::string& model,
                                                             const std::string& version);
    // The same, handing out a new[] image of kImageSize bytes that the caller frees.
    static void waypointsTreeToBinArray(const boost::property_tree::ptree& waypoints, std::uint8_t** image,
                                        std::uint32_t& imageSize, const std::string& model,
                                        const std::string& version);

    // Every point under the parent of `path` ("tml" for "tml.WayPoint") rebuilt with exactly
    // the fields that the watch's descriptors declare for `path`, in descriptor order. Throws
    // the time parser's error for a "Timestamp" that does not parse.
    static boost::property_tree::ptree addMissingTags(ZuntWatchLink& link, const std::string& path,
                                                      const boost::property_tree::ptree& tree);

    // Reads the watch's points into "tml.WayPoints" of `tree`.
    static DeviceResult loadTmlPOIs(ZuntWatchLink& link, boost::property_tree::ptree& tree);
    // Replaces the watch's points by "tml.WayPoints" of `tree`. The new list is built and
    // encoded before the watch's list is erased: a list that cannot be built or encoded leaves
    // the watch's points in place.
    static DeviceResult saveTmlPOIs(ZuntWatchLink& link, const boost::property_tree::ptree& tree);
};

} // namespace Zunt
