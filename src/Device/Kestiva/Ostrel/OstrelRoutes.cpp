/*
 * Turns a tree of routes into the watch's fixed-size route store image and sends it over an
 * OstrelWatchLink. buildRouteImage converts the routes one at a time: putRouteHead fills each
 * record's head, routeCentre picks a centre (shifting routes that cross the 180 degrees meridian),
 * and appendRoutePoints stores every point as truncated plane offsets around that centre.
 * packRouteStore then sorts the records and lays them out with the points and a checksummed
 * header. writeRouteImage sends that image as up to two raw writes followed by a finalize, and
 * clearRouteStore writes only an empty header. The plain form keeps x and y per point; the
 * AltiGraph form adds altitude and the point's share of the route length.
 */
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"

#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"
#include "Device/Kestiva/Ostrel/OstrelWatchLink.h"
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"

#include <boost/crc.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Duraridev
{
namespace Ostrel
{

using Serialization::STRUCT_END;
using Serialization::STRUCT_S16;
using Serialization::STRUCT_S32;

// Longitude sits at offset 0 and latitude at offset 4. appendRoutePoints later overwrites these
// same bytes with x and y.
const Serialization::StructMap ostrelRoutepoint[3] = {
    {"latitude", 4, STRUCT_S32, 4, Unit::DEGREE_E7},
    {"longitude", 0, STRUCT_S32, 4, Unit::DEGREE_E7},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// Same layout as ostrelRoutepoint plus a 16-bit altitude at offset 8. Bytes 10..11 stay free for
// the length share that appendRoutePoints writes.
const Serialization::StructMap altigraphRoutepoint[4] = {
    {"latitude", 4, STRUCT_S32, 4, Unit::DEGREE_E7},
    {"longitude", 0, STRUCT_S32, 4, Unit::DEGREE_E7},
    {"altitude", 8, STRUCT_S16, 2, Unit::METER},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

namespace
{

// Point size, route record size and point area offset, matching their use in packRouteStore and
// clearRouteStore. The graph form's 12-byte points and 52-byte records hold the altitude, the
// share, the ascent and the descent.
constexpr RouteFormat kPlain{8, 48, 2432};
constexpr RouteFormat kGraph{12, 52, 2632};

// The watch's firmware works with the single-precision pi.
constexpr float kPiF = 3.14159265358979f;

// Sized for the larger graph record, so one array type serves both forms. The plain form copies
// out only its first 48 bytes.
constexpr std::size_t kMaxRouteSize = 52;
using RouteRecord = std::array<std::uint8_t, kMaxRouteSize>;

// Little-endian, as are putU32 and getS32. For example, 0x1234 is stored as 0x34, 0x12.
void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::int32_t getS32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(Util::ByteReader(p, 4).i32le());
}

// Reads up to the first zero among the first 16 bytes. putRouteHead copies at most 15 name bytes
// into a zeroed record, so byte 15 always ends the name.
std::string recordName(const RouteRecord& route)
{
    const auto end = std::find(route.begin(), route.begin() + 16, std::uint8_t{0});
    return std::string(route.begin(), end);
}

// Names compared as unsigned bytes; the greater name first.
bool routeBefore(const RouteRecord& a, const RouteRecord& b)
{
    const std::string na = recordName(a);
    const std::string nb = recordName(b);
    // Arguments are swapped (nb before na), so names sort descending. Comparing as unsigned char
    // keeps ISO 8859 letters above 0x7F after ASCII.
    return std::lexicographical_compare(nb.begin(), nb.end(), na.begin(), na.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// The point converted by its table; the walk's refusal becomes the route's error.
std::array<std::uint8_t, 12> convertPoint(const Serialization::StructMap* table,
                                          const boost::property_tree::ptree& point)
{
    // Zeroed, so a field the table does not write (such as the plain form's bytes 8..11) reads as
    // 0.
    std::array<std::uint8_t, 12> raw{};
    if (!Serialization::TreeToStruct(table, raw, point))
        throw DeviceException("Failed to convert routepoint");
    return raw;
}

// A required whole number within [0, high]; false (logged) when it is no number or beyond.
bool requiredField(const boost::property_tree::ptree& route, const char* key, double high,
                   const std::string& name, std::uint32_t& out)
{
    // Called only for its exception: a missing field aborts the whole build instead of returning
    // false.
    route.get_child(key); // a missing key throws the tree's ptree_bad_path
    long long value = 0;
    // A missing or non-numeric value becomes -1, which falls outside [0, high] and is reported
    // like an overflow.
    if (!roundInto(readNumber(route, key).value_or(-1), 0, high, value)) {
        DBG_ERROR("OstrelDevice::saveRoutes: %s '%s' of route %s does not fit the device", key,
                  route.get<std::string>(key).c_str(), name.c_str());
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

std::uint8_t pointType(const boost::property_tree::ptree& point)
{
    // A missing, non-numeric or out-of-range type becomes 255.
    long long type = 255;
    if (!roundInto(readNumber(point, "type").value_or(255), 0, 255, type))
        type = 255;
    return static_cast<std::uint8_t>(type);
}

double step(const LocationXY& from, const LocationXY& to)
{
    // Widened to double before subtracting, so the difference of two extreme int32 values cannot
    // overflow.
    const double dx = static_cast<double>(to.x) - from.x;
    const double dy = static_cast<double>(to.y) - from.y;
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

const RouteFormat& routeFormat(RouteForm form)
{
    // Any form other than Plain gets the graph layout.
    return form == RouteForm::Plain ? kPlain : kGraph;
}

void coordinateToXY(const gpsLocation* position, const gpsLocation* origin, LocationXY* out)
{
    // Differences wrap as the firmware's 32-bit integers do.
    const auto dLon = static_cast<std::int32_t>(static_cast<std::uint32_t>(position->longitude) -
                                                static_cast<std::uint32_t>(origin->longitude));
    // Example of the wraparound: an origin at 179.9 degrees and a point at -179.9 give a small
    // difference rather than one near 360 degrees.
    const auto dLat = static_cast<std::int32_t>(static_cast<std::uint32_t>(position->latitude) -
                                                static_cast<std::uint32_t>(origin->latitude));
    const double pi = static_cast<double>(kPiF);
    // The origin latitude passes through float and the float pi, so x follows the firmware's
    // rounding.
    const double scale =
        std::cos(static_cast<double>(static_cast<float>(origin->latitude)) / 10000000.0 * pi / 180.0);
    // Degrees times 60 minutes times 1852 m per nautical mile gives metres. For example, dLat
    // 10000 (0.001 degree) gives y 111.12, stored as 111.
    const double x = static_cast<double>(static_cast<float>(dLon)) / 10000000.0 * 60.0 * 1852.0 * scale;
    const double y = static_cast<double>(static_cast<float>(dLat)) / 10000000.0 * 60.0 * 1852.0;
    // Truncation goes toward zero: both 111.9 and -111.9 lose their fraction.
    out->x = static_cast<std::int32_t>(std::trunc(x));
    out->y = static_cast<std::int32_t>(std::trunc(y));
}

void findCornerCoordinates(const boost::property_tree::ptree& routepoints, gpsLocation& min, gpsLocation& max)
{
    // With no points, min and max are left as the caller set them.
    bool first = true;
    for (const auto& child : routepoints) {
        const auto raw = convertPoint(ostrelRoutepoint, child.second);
        const gpsLocation p{getS32(raw.data() + 4), getS32(raw.data())};
        if (first) {
            min = max = p;
            first = false;
            continue;
        }
        min.latitude = std::min(min.latitude, p.latitude);
        min.longitude = std::min(min.longitude, p.longitude);
        max.latitude = std::max(max.latitude, p.latitude);
        max.longitude = std::max(max.longitude, p.longitude);
    }
}

void wrapCoordinatesAround180(boost::property_tree::ptree& routepoints)
{
    for (auto& child : routepoints) {
        const float longitude = static_cast<float>(readNumber(child.second, "longitude").value_or(0));
        // Moves each longitude by pi toward zero. This writes into the caller's copy, which
        // buildRouteImage makes per route so the input tree stays unchanged.
        const float shifted = longitude >= 0 ? longitude - kPiF : longitude + kPiF;
        child.second.put("longitude", formatNumber(static_cast<double>(shifted)));
    }
}

namespace
{

// The route's record head: name (15 bytes, the watch's code), first point index, distance and,
// in the graph form, ascent and descent. False (logged) when a number does not fit.
bool putRouteHead(const boost::property_tree::ptree& route, bool graph, std::size_t firstPoint,
                  RouteRecord& record)
{
    const std::string deviceName = Util::ConvertToISO8859(route.get<std::string>("name"));
    // Bytes 0..14 hold the name; the record layout continues with the first point index at 16, the
    // count at 20, the distance at 22, the centre at 26 and 30, the extents at 34 and 38, the
    // types at 42..45, the flags at 47, and ascent and descent at 48 and 50.
    std::memcpy(record.data(), deviceName.data(), std::min<std::size_t>(deviceName.size(), 15));
    const std::string name = recordName(record);
    // Index of this route's first point in the shared point area. It stays valid after
    // packRouteStore reorders the records.
    putU32(&record[16], static_cast<std::uint32_t>(firstPoint));
    std::uint32_t distance = 0;
    // The truncated record name is what the log shows, not the tree's name.
    if (!requiredField(route, "distance", 4294967295.0, name, distance))
        return false;
    putU32(&record[22], distance);
    if (graph) {
        std::uint32_t ascent = 0;
        std::uint32_t descent = 0;
        if (!requiredField(route, "ascent", 65535, name, ascent) ||
            !requiredField(route, "descent", 65535, name, descent))
            return false;
        putU16(&record[48], static_cast<std::uint16_t>(ascent));
        putU16(&record[50], static_cast<std::uint16_t>(descent));
    }
    return true;
}

// The centre of the route's corners, after shifting a route that spans the 180 degrees
// meridian by half a turn (flag bit 0 of byte 47). A route without points keeps centre 0 and
// is never shifted.
gpsLocation routeCentre(boost::property_tree::ptree& routepoints, const std::string& name,
                        RouteRecord& record)
{
    gpsLocation centre{0, 0};
    if (routepoints.empty())
        return centre;
    gpsLocation min{0, 0};
    gpsLocation max{0, 0};
    findCornerCoordinates(routepoints, min, max);
    // Both corners are checked, so only a route reaching both west of -90 and east of 90 degrees
    // is treated as spanning the meridian.
    if (static_cast<float>(min.longitude) / 1e7f <= -90.0f &&
        static_cast<float>(max.longitude) / 1e7f >= 90.0f) {
        DBG_DEBUG("OstrelDevice::saveRoutes: wrapping route %s around 180 degrees meridian", name.c_str());
        // The corners are recomputed after the shift, so the centre and every offset use the
        // shifted longitudes.
        record[47] |= 0x01;
        wrapCoordinatesAround180(routepoints);
        findCornerCoordinates(routepoints, min, max);
    }
    // Summed in double to avoid int32 overflow. For example, latitudes -101 and 0 give -50.5,
    // stored as -50.
    centre.latitude =
        static_cast<std::int32_t>(std::trunc((static_cast<double>(min.latitude) + max.latitude) / 2));
    centre.longitude =
        static_cast<std::int32_t>(std::trunc((static_cast<double>(min.longitude) + max.longitude) / 2));
    return centre;
}

// The graph form's first pass: the route's whole length in the plane around `centre`, which
// each point's share needs, and the first altitude that is not kNoAltitude.
double routeLength(const boost::property_tree::ptree& routepoints, const gpsLocation& centre,
                   std::int16_t& firstAltitude)
{
    firstAltitude = kNoAltitude;
    double length = 0;
    bool haveAltitude = false;
    LocationXY previous{0, 0};
    bool first = true;
    for (const auto& point : routepoints) {
        const auto raw = convertPoint(altigraphRoutepoint, point.second);
        // Little-endian signed 16-bit altitude from offset 8, as altigraphRoutepoint placed it.
        const auto altitude = static_cast<std::int16_t>(raw[8] | (raw[9] << 8));
        if (!haveAltitude && altitude != kNoAltitude) {
            firstAltitude = altitude;
            haveAltitude = true;
        }
        const gpsLocation position{getS32(raw.data() + 4), getS32(raw.data())};
        LocationXY xy{};
        coordinateToXY(&position, &centre, &xy);
        // The first point has no predecessor, so N points add N-1 steps.
        if (!first)
            length += step(previous, xy);
        previous = xy;
        first = false;
    }
    return length;
}

// The first and last point types go into bytes 42..45 of the record: type and subtype, mapped
// to the watch's types or as given (subtype 0).
void putPointType(const boost::property_tree::ptree& point, bool mapTypes, bool first, RouteRecord& record)
{
    const std::uint8_t type = pointType(point);
    std::uint8_t deviceType = type;
    std::uint8_t deviceSubtype = 0;
    if (mapTypes) {
        // The mapping starts from 255/255 rather than the raw type.
        deviceType = 255;
        deviceSubtype = 255;
        WaypointMapping::mapWaypointTypeToOstrel(type, deviceType, deviceSubtype);
    }
    // Bytes 42..43 are set once, while 44..45 are overwritten by every point, ending with the last
    // point's type. A route without points leaves all four at 0.
    if (first) {
        record[42] = deviceType;
        record[43] = deviceSubtype;
    }
    record[44] = deviceType;
    record[45] = deviceSubtype;
}

// The second pass: every point as plane coordinates around `centre` (and, in the graph form,
// its altitude, a missing one taken from the point before, and its share of the length in
// 1/65535), appended to `points`; the extents go into the record.
void appendRoutePoints(const boost::property_tree::ptree& routepoints, const gpsLocation& centre, bool graph,
                       bool mapTypes, const RouteFormat& format, RouteRecord& record,
                       std::vector<std::uint8_t>& points)
{
    std::int16_t firstAltitude = kNoAltitude;
    // The second pass computes steps with the same conversion as this first pass, so the last
    // point's covered distance reaches the full length.
    const double length = graph ? routeLength(routepoints, centre, firstAltitude) : 0;
    std::int32_t extentX = 0;
    std::int32_t extentY = 0;
    double covered = 0;
    std::int16_t lastAltitude = firstAltitude;
    LocationXY previous{0, 0};
    bool first = true;
    for (const auto& point : routepoints) {
        auto raw = convertPoint(graph ? altigraphRoutepoint : ostrelRoutepoint, point.second);
        putPointType(point.second, mapTypes, first, record);
        const gpsLocation position{getS32(raw.data() + 4), getS32(raw.data())};
        LocationXY xy{};
        coordinateToXY(&position, &centre, &xy);
        // x replaces the longitude and y the latitude at the same offsets.
        putU32(raw.data(), static_cast<std::uint32_t>(xy.x));
        putU32(raw.data() + 4, static_cast<std::uint32_t>(xy.y));
        // The extents are the largest absolute offsets from the centre on each axis.
        extentX = std::max(extentX, std::abs(xy.x));
        extentY = std::max(extentY, std::abs(xy.y));
        if (graph) {
            if (!first)
                covered += step(previous, xy);
            // The share is clamped to 1 against rounding. For example, 250 m covered of 1000 m
            // gives 0.25 * 65535 = 16383.75, stored as 16383. A route of zero length gives 0
            // everywhere.
            const auto share =
                length == 0
                    ? std::uint16_t{0}
                    : static_cast<std::uint16_t>(std::trunc(std::min(covered / length, 1.0) * 65535.0));
            auto altitude = static_cast<std::int16_t>(raw[8] | (raw[9] << 8));
            // A missing first altitude takes the route's first known one; later gaps repeat the
            // previous filled value. With no known altitude, kNoAltitude stays.
            if (altitude == kNoAltitude)
                altitude = first ? firstAltitude : lastAltitude;
            lastAltitude = altitude;
            putU16(raw.data() + 8, static_cast<std::uint16_t>(altitude));
            putU16(raw.data() + 10, share);
        }
        previous = xy;
        first = false;
        // Only the form's point size is kept: 8 bytes (x, y) for plain, 12 for graph.
        points.insert(points.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(format.pointSize));
    }
    putU32(&record[34], static_cast<std::uint32_t>(extentX));
    putU32(&record[38], static_cast<std::uint32_t>(extentY));
}

// The store: header (point size, route size, 0, 1, route count, point count, CRC-16/CCITT of
// the routes and points), the routes sorted by name, the points at the form's offset, 0xFF
// elsewhere.
std::vector<std::uint8_t> packRouteStore(std::vector<RouteRecord>& records,
                                         const std::vector<std::uint8_t>& points, std::size_t pointCount,
                                         const RouteFormat& format)
{
    // Stable, so routes with equal names keep their input order.
    std::stable_sort(records.begin(), records.end(), routeBefore);

    // Everything outside the header, the records and the points stays 0xFF.
    std::vector<std::uint8_t> bytes(kRouteStoreSize, 0xFF);
    std::uint8_t* routeArea = bytes.data() + kRouteHeaderSize;
    for (std::size_t i = 0; i < records.size(); ++i)
        std::memcpy(routeArea + i * format.routeSize, records[i].data(), format.routeSize);
    if (!points.empty())
        std::memcpy(bytes.data() + format.pointOffset, points.data(), points.size());

    // The parameters are polynomial 0x1021, initial 0xFFFF, no reflection and no final xor. The
    // checksum covers the records and then the points, not the 0xFF gap between them.
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
    crc.process_bytes(routeArea, records.size() * format.routeSize);
    crc.process_bytes(points.data(), points.size());
    // An empty store gets checksum 0 instead of the CRC of no bytes, matching the header
    // clearRouteStore writes.
    const std::uint16_t checksum = records.empty() && points.empty() ? 0 : crc.checksum();

    // Header bytes not set below (byte 2 and bytes 14 onward) are 0, not 0xFF.
    std::fill_n(bytes.begin(), kRouteHeaderSize, std::uint8_t{0});
    bytes[0] = static_cast<std::uint8_t>(format.pointSize);
    bytes[1] = static_cast<std::uint8_t>(format.routeSize);
    bytes[2] = 0;
    bytes[3] = 1;
    putU32(&bytes[4], static_cast<std::uint32_t>(records.size()));
    putU32(&bytes[8], static_cast<std::uint32_t>(pointCount));
    putU16(&bytes[12], checksum);
    return bytes;
}

} // namespace

DeviceResult buildRouteImage(const boost::property_tree::ptree& routes, RouteForm form, bool mapTypes,
                             RouteImage& image)
{
    const RouteFormat& format = routeFormat(form);
    const bool graph = form == RouteForm::AltiGraph;
    // Checked before any conversion, so an oversized list fails without touching its routes.
    // Missing name, distance or routepoints, or an unconvertible point, throws instead of
    // returning a result.
    if (routes.size() > kMaxRoutes) {
        DBG_ERROR("OstrelDevice::saveRoutes: too many routes (%d)", static_cast<int>(routes.size()));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    std::vector<RouteRecord> records;
    std::vector<std::uint8_t> points;
    std::size_t pointCount = 0;
    for (const auto& child : routes) {
        // Copied because routeCentre may rewrite the longitudes.
        boost::property_tree::ptree route = child.second;
        RouteRecord record{};
        // Read before the record is filled. A mismatch with the real count is only logged, and the
        // real count is stored.
        const std::optional<double> claimed = readNumber(route, "pointcount");
        if (!putRouteHead(route, graph, pointCount, record))
            return DEVICE_RESULT_NOT_VALID_DATA;
        const std::string name = recordName(record);
        boost::property_tree::ptree& routepoints = route.get_child("routepoints");
        if (routepoints.size() > kMaxPointsPerRoute) {
            DBG_ERROR("OstrelDevice::saveRoutes: too many points (%d) in route %s",
                      static_cast<int>(routepoints.size()), name.c_str());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        // The kMaxPointsPerRoute check above comes first, so the count can be narrowed to 16 bits.
        const auto count = static_cast<std::uint16_t>(routepoints.size());
        if (!claimed || *claimed != count)
            DBG_ERROR("OstrelDevice::saveRoutes: route %s says pointcount %s but has %d points; storing %d",
                      name.c_str(), route.get<std::string>("pointcount", "").c_str(), count, count);
        putU16(&record[20], count);

        // The centre must come before appendRoutePoints, since every point is stored as an offset
        // from it.
        const gpsLocation centre = routeCentre(routepoints, name, record);
        putU32(&record[26], static_cast<std::uint32_t>(centre.latitude));
        putU32(&record[30], static_cast<std::uint32_t>(centre.longitude));
        appendRoutePoints(routepoints, centre, graph, mapTypes, format, record, points);
        // Accumulated after the head took the old value. For example, routes of 3 and 5 points get
        // first indices 0 and 3, and a total of 8.
        pointCount += count;
        records.push_back(record);
    }
    // The total is checked only after every route is built. Any failure returns before `image` is
    // assigned, so it is changed only on success.
    if (pointCount > kMaxRoutePoints) {
        DBG_ERROR("OstrelDevice::saveRoutes: too many route points (%d) to save to device",
                  static_cast<int>(pointCount));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    image.bytes = packRouteStore(records, points, pointCount, format);
    image.routeCount = static_cast<std::uint32_t>(records.size());
    image.pointCount = static_cast<std::uint32_t>(pointCount);
    return DEVICE_RESULT_OK;
}

DeviceResult writeRouteImage(OstrelWatchLink& link, RouteForm form, const RouteImage& image)
{
    const RouteFormat& format = routeFormat(form);
    const std::span<const std::uint8_t> bytes(image.bytes);
    // Example: plain form, 2 routes and 10 points give the header size plus 96 route bytes and 80
    // point bytes.
    const std::size_t routeBytes = kRouteHeaderSize + format.routeSize * image.routeCount;
    const std::size_t pointBytes = format.pointSize * image.pointCount;
    // Rejects an image too short for its points, or one whose records would run into the point
    // area.
    if (bytes.size() < format.pointOffset + pointBytes || routeBytes > format.pointOffset) {
        DBG_ERROR("saveRoutes: the image of %d bytes does not hold %u routes and %u points",
                  static_cast<int>(bytes.size()), image.routeCount, image.pointCount);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Only the header and records are sent; the 0xFF gap up to the point offset is not written.
    Task::TaskResult result = link.writePmemRaw(kRouteStoreAddress, bytes.first(routeBytes));
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("saveRoutes: Error in write 1: %s", Task::DeviceTask::taskResultStr(result));
        return EndDevice::taskResultToDeviceResult(result);
    }
    // The plain form skips the second write when it has no points, while AltiGraph sends it even
    // when empty.
    if (form == RouteForm::AltiGraph || image.pointCount > 0) {
        result = link.writePmemRaw(kRouteStoreAddress + static_cast<std::uint32_t>(format.pointOffset),
                                   bytes.subspan(format.pointOffset, pointBytes));
        if (result != Task::TASK_RESULT_OK) {
            DBG_ERROR("saveRoutes: Error in write 2: %s", Task::DeviceTask::taskResultStr(result));
            return EndDevice::taskResultToDeviceResult(result);
        }
    }
    // Runs only after both writes succeeded; any earlier failure returns without it.
    result = link.finalizePmem(kRouteStoreAddress);
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("saveRoutes:Error: %s", Task::DeviceTask::taskResultStr(result));
        return EndDevice::taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult clearRouteStore(OstrelWatchLink& link)
{
    // This is the header packRouteStore makes for an empty plain store: zero counts and checksum
    // 0. It is written alone, with no point write and no finalize.
    std::array<std::uint8_t, kRouteHeaderSize> header{};
    header[0] = static_cast<std::uint8_t>(kPlain.pointSize);
    header[1] = static_cast<std::uint8_t>(kPlain.routeSize);
    header[3] = 1;
    const Task::TaskResult result = link.writePmemRaw(kRouteStoreAddress, header);
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("clearRoutes: Error in write: %s", Task::DeviceTask::taskResultStr(result));
        return EndDevice::taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

} // namespace Ostrel
} // namespace Duraridev
