/*
 * Converts the watch's waypoint records to property-tree children and back, and runs the full load
 * and save through OstrelWatchLink. A Layout holds the offsets of one record format, so toTree and
 * fromTree run the same steps for both formats. The StructMap tables cover coordinates, type,
 * subtype and flags; the code here adds the converted name, timestamp, mapped type, type index,
 * route fields and action. Saving converts every child first, sorts the records with their
 * operator<, then erases the watch and stores the records one by one. Loading asks for the count
 * and fetches each index.
 */
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"

#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"
#include "Device/Kestiva/Ostrel/OstrelWatchLink.h"
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace Duraridev
{
namespace Ostrel
{

using Serialization::STRUCT_END;
using Serialization::STRUCT_S32;
using Serialization::STRUCT_TEXT;
using Serialization::STRUCT_U8;

// The type index at 49 and the route fields at 16 and 32 are not in the map; they are written by
// hand.
const Serialization::StructMap ostrelWaypoint[7] = {
    {"name", 0, STRUCT_TEXT, 16, Unit::UNKNOWN},       {"latitude", 39, STRUCT_S32, 4, Unit::DEGREE_E7},
    {"longitude", 43, STRUCT_S32, 4, Unit::DEGREE_E7}, {"type", 47, STRUCT_U8, 1, Unit::UNKNOWN},
    {"subtype", 48, STRUCT_U8, 1, Unit::UNKNOWN},      {"flags", 50, STRUCT_U8, 1, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// The same fields as in the 51-byte map, placed after the six time bytes that open the 34-byte
// record.
const Serialization::StructMap legacy10Waypoint[7] = {
    {"name", 6, STRUCT_TEXT, 16, Unit::UNKNOWN},       {"latitude", 22, STRUCT_S32, 4, Unit::DEGREE_E7},
    {"longitude", 26, STRUCT_S32, 4, Unit::DEGREE_E7}, {"type", 30, STRUCT_U8, 1, Unit::UNKNOWN},
    {"subtype", 31, STRUCT_U8, 1, Unit::UNKNOWN},      {"flags", 33, STRUCT_U8, 1, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

namespace
{

// Where the fields of each record lie.
struct Layout {
    const Serialization::StructMap* map;
    std::size_t time; // minute, hour, day, month, u16 year
    std::size_t name;
    std::size_t nameLimit; // characters kept; a 15-character limit leaves the terminator
    std::size_t latitude;
    std::size_t type;
    std::size_t typeIndex;
    std::size_t flags;
};
constexpr Layout kCurrent{ostrelWaypoint, 33, 0, 15, 39, 47, 49, 50};
// Legacy names keep all 16 bytes, so a full name has no terminator; fieldText still stops at the
// field end.
constexpr Layout kLegacy{legacy10Waypoint, 0, 6, 16, 22, 30, 32, 33};
constexpr std::size_t kRouteName = 16;
constexpr std::size_t kRouteIndex = 32;
constexpr std::size_t kTextField = 16;

// Bit 0 and bit 1 of the flags byte; toTree tests the deletion bit first.
constexpr std::uint8_t kFlagNew = 0x01;
constexpr std::uint8_t kFlagDelete = 0x02;

// A text field up to its zero byte.
std::string fieldText(std::span<const std::uint8_t> raw, std::size_t offset)
{
    // The field is always 16 bytes; without a zero byte all 16 become the text.
    const auto field = raw.subspan(offset, kTextField);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

// <0, 0, >0 as unsigned bytes, a prefix before the longer text.
int compareText(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t offset)
{
    const std::string ta = fieldText(a, offset);
    const std::string tb = fieldText(b, offset);
    // Bytes compare as unsigned so ISO-8859 letters above 0x7F sort after ASCII; "A" against "AB"
    // gives -1, equal texts 0, anything else 1.
    return std::lexicographical_compare(
               ta.begin(), ta.end(), tb.begin(), tb.end(),
               [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); })
               ? -1
               : (ta == tb ? 0 : 1);
}

// Year, month, day, hour, minute compared as numbers.
int compareTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t time)
{
    const Util::ByteReader ra(a);
    const Util::ByteReader rb(b);
    // Year first, then month (+3), day (+2), hour (+1) and minute (+0), so a later year wins
    // whatever the month.
    const int keys[] = {-1, 3, 2, 1, 0}; // -1: the u16 year at time + 4
    for (int key : keys) {
        const unsigned va =
            key < 0 ? ra.peekAt<std::uint16_t>(time + 4, Util::Endian::Little) : a[time + key];
        const unsigned vb =
            key < 0 ? rb.peekAt<std::uint16_t>(time + 4, Util::Endian::Little) : b[time + key];
        if (va != vb)
            return va < vb ? -1 : 1;
    }
    return 0;
}

Date readDate(std::span<const std::uint8_t> raw, std::size_t time)
{
    const Util::ByteReader reader(raw);
    return Date{reader.peekAt<std::uint16_t>(time + 4, Util::Endian::Little), raw[time + 3], raw[time + 2]};
}

void writeDate(std::span<std::uint8_t> raw, std::size_t time, const Date& date)
{
    raw[time + 2] = date.day;
    raw[time + 3] = date.month;
    // The year is stored low byte first: 0x0102 is written as 0x02 then 0x01.
    raw[time + 4] = static_cast<std::uint8_t>(date.year & 0xFF);
    raw[time + 5] = static_cast<std::uint8_t>(date.year >> 8);
}

// Steps shared by both records, record -> tree.
boost::property_tree::ptree toTree(const Layout& layout, std::span<const std::uint8_t> raw, bool route)
{
    boost::property_tree::ptree tree = Serialization::StructToTree(layout.map, raw);
    // The name is put again after conversion from ISO-8859 so the tree holds UTF-8 text.
    const std::string name = fieldText(raw, layout.name);
    tree.put("name", Util::ConvertFromISO8859(name));
    // The route keys appear only when the route name's first byte is nonzero, so a waypoint
    // outside a route gets neither.
    if (route && raw[kRouteName] != 0) {
        tree.put("routename", Util::ConvertFromISO8859(fieldText(raw, kRouteName)));
        tree.put("routeindex", std::to_string(raw[kRouteIndex]));
    }
    std::string timestamp;
    // TimeHM takes the hour from time+1 and the minute from time+0.
    Util::DateTimeToString(timestamp, readDate(raw, layout.time),
                           TimeHM{raw[layout.time + 1], raw[layout.time]});
    tree.put("timestamp", timestamp);
    std::uint8_t generic = 0;
    // An unknown device pair becomes generic type 0.
    WaypointMapping::mapWaypointTypeFromOstrel(raw[layout.type], raw[layout.type + 1], generic);
    tree.put("type", std::to_string(generic));
    const std::uint8_t flags = raw[layout.flags];
    // When both bits are set, deletion wins over new.
    if (flags & kFlagDelete) {
        DBG_TRACE("Waypoint <%s> marked for deletion", name.c_str());
        tree.put("action", "delete");
    } else if (flags & kFlagNew) {
        DBG_TRACE("New waypoint <%s>", name.c_str());
        tree.put("action", "new");
    } else {
        DBG_TRACE("No action required for waypoint <%s>", name.c_str());
    }
    return tree;
}

// `text` converted to the watch's code, at most `limit` bytes, into a zeroed 16-byte field.
void putText(std::span<std::uint8_t> raw, std::size_t offset, const std::string& text, std::size_t limit)
{
    // The whole 16 bytes are cleared before the copy so a short name leaves zero padding. The
    // limit applies after conversion, so it counts converted bytes.
    std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(offset), kTextField, std::uint8_t{0});
    const std::string device = Util::ConvertToISO8859(text);
    std::memcpy(raw.data() + offset, device.data(), std::min(device.size(), limit));
}

// Steps shared by both records, tree -> record.
void fromTree(const Layout& layout, std::span<std::uint8_t> raw, const boost::property_tree::ptree& child)
{
    // Zeroing first leaves every field not written below at 0, including the route fields.
    std::fill(raw.begin(), raw.end(), std::uint8_t{0});
    if (!Serialization::TreeToStruct(layout.map, raw, child))
        throw DeviceException("Failed to convert waypoints");
    // This overwrites whatever TreeToStruct put at the name, applying conversion and the layout's
    // limit.
    putText(raw, layout.name, child.get<std::string>("name"), layout.nameLimit);

    Date date{};
    TimeHM time{};
    Util::StringToDateTime(child.get<std::string>("timestamp"), date, time);
    writeDate(raw, layout.time, date);
    raw[layout.time] = time.minute;
    raw[layout.time + 1] = time.hour;

    // A generic type beyond a byte has no row, like any other unknown type.
    long long generic = 0;
    std::uint8_t type = 255;
    std::uint8_t subtype = 255;
    // A missing or unreadable type reads as 0 and maps to pair 0/0. A type of 300 fails roundInto
    // and keeps 255/255, like a type with no row.
    if (roundInto(readNumber(child, "type").value_or(0), 0, 255, generic))
        WaypointMapping::mapWaypointTypeToOstrel(static_cast<std::uint8_t>(generic), type, subtype);
    raw[layout.type] = type;
    raw[layout.type + 1] = subtype;

    // The index is guessed from the name as stored, after truncation: "Waypoint-Number-12" keeps
    // 15 bytes, "Waypoint-Number", so the index is 0.
    const std::string stored = fieldText(raw, layout.name);
    raw[layout.typeIndex] = WaypointMapping::guessWaypointTypeIndex(stored.c_str(), 100);

    // Flags from the tree are dropped; the new bit is set only when that key is present, whatever
    // its value.
    raw[layout.flags] = 0;
    if (child.find("sync_to_qovelo") != child.not_found()) {
        DBG_DEBUG("Waypoint %s will be marked as NEW for Qovelo sync.", stored.c_str());
        raw[layout.flags] = kFlagNew;
    }
}

void logRecord(const Layout& layout, std::span<const std::uint8_t> raw,
               const boost::property_tree::ptree& child)
{
    const Util::ByteReader reader(raw);
    // Logs the stored integer next to the tree's value for each coordinate.
    DBG_DEBUG("Waypoint latitude: %f (%f)",
              static_cast<double>(reader.peekAt<std::int32_t>(layout.latitude, Util::Endian::Little)),
              readNumber(child, "latitude").value_or(0));
    DBG_DEBUG("Waypoint longitude: %f (%f)",
              static_cast<double>(reader.peekAt<std::int32_t>(layout.latitude + 4, Util::Endian::Little)),
              readNumber(child, "longitude").value_or(0));
}

DeviceResult mapped(Task::TaskResult result)
{
    return EndDevice::taskResultToDeviceResult(result);
}

template <class Record, class Convert>
DeviceResult writeAll(OstrelWatchLink& link, const boost::property_tree::ptree& waypoints, Convert convert,
                      const std::function<DeviceResult()>* clearRoutes)
{
    // Every child is converted before any command, so a throwing child leaves the watch untouched.
    std::vector<Record> records;
    records.reserve(waypoints.size());
    for (const auto& child : waypoints)
        records.push_back(convert(child.second));
    // stable_sort keeps the tree order of records that compare equal.
    std::stable_sort(records.begin(), records.end());

    const Task::TaskResult erased = link.eraseWaypoints();
    if (erased != Task::TASK_RESULT_OK)
        return mapped(erased);
    // Routes are cleared only after a successful erase, and only when the function is not empty;
    // its result is dropped.
    if (clearRoutes && *clearRoutes)
        (*clearRoutes)();
    for (const Record& record : records) {
        const Task::TaskResult stored = link.setWaypoint(record.raw);
        // A failure partway leaves the watch holding only the records stored before it.
        if (stored != Task::TASK_RESULT_OK)
            return mapped(stored);
    }
    return DEVICE_RESULT_OK;
}

template <class Record> boost::property_tree::ptree readAll(OstrelWatchLink& link)
{
    boost::property_tree::ptree result;
    std::uint32_t count = 0;
    if (link.numWaypoints(count) != Task::TASK_RESULT_OK)
        throw DeviceException("Failed to get waypoint amount");
    DBG_DEBUG("num waypoints: %d", static_cast<int>(count));
    // getWaypoint takes a u16 index, so only indices 0 to 65535 can be reached.
    if (count > kMaxWaypointIndices) {
        DBG_ERROR("num waypoints %u is more than a watch can address, reading %u", count,
                  kMaxWaypointIndices);
        count = kMaxWaypointIndices;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        Record record;
        // A failed read skips that index and the loop goes on, so the tree can hold fewer children
        // than `count`.
        if (link.getWaypoint(static_cast<std::uint16_t>(index), record.raw) != Task::TASK_RESULT_OK)
            continue;
        // The waypointToTree overload is chosen by Record, which selects the layout.
        result.add_child("waypoint", waypointToTree(record));
    }
    return result;
}

} // namespace

Date Waypoint::toDate() const
{
    return readDate(raw, kCurrent.time);
}
TimeHM Waypoint::toTime() const
{
    // The hour is at offset 34 and the minute at 33.
    return TimeHM{raw[34], raw[33]};
}
void Waypoint::fromDate(const Date& date)
{
    writeDate(raw, kCurrent.time, date);
}
void Waypoint::fromTime(const TimeHM& time)
{
    raw[33] = time.minute;
    raw[34] = time.hour;
}

bool Waypoint::operator<(const Waypoint& other) const
{
    // All-zero route bytes give an empty text, a prefix of every route name, so waypoints outside
    // a route sort first.
    if (const int c = compareText(raw, other.raw, kRouteName))
        return c < 0;
    if (raw[kRouteIndex] != other.raw[kRouteIndex])
        return raw[kRouteIndex] < other.raw[kRouteIndex];
    if (const int c = compareText(raw, other.raw, 0))
        return c > 0;
    return compareTime(raw, other.raw, kCurrent.time) < 0;
}

namespace Legacy_1_0
{
Date Waypoint::toDate() const
{
    return readDate(raw, kLegacy.time);
}
TimeHM Waypoint::toTime() const
{
    // The hour is at offset 1 and the minute at 0.
    return TimeHM{raw[1], raw[0]};
}
void Waypoint::fromDate(const Date& date)
{
    writeDate(raw, kLegacy.time, date);
}
void Waypoint::fromTime(const TimeHM& time)
{
    raw[0] = time.minute;
    raw[1] = time.hour;
}
bool Waypoint::operator<(const Waypoint& other) const
{
    if (const int c = compareTime(raw, other.raw, kLegacy.time))
        return c < 0;
    return compareText(raw, other.raw, kLegacy.name) < 0;
}
} // namespace Legacy_1_0

boost::property_tree::ptree waypointToTree(const Waypoint& record)
{
    return toTree(kCurrent, record.raw, true);
}

boost::property_tree::ptree waypointToTree(const Legacy_1_0::Waypoint& record)
{
    return toTree(kLegacy, record.raw, false);
}

Waypoint waypointFromTree(const boost::property_tree::ptree& child)
{
    Waypoint record;
    fromTree(kCurrent, record.raw, child);
    // Route fields are written only for a nonempty "routename"; the limit of 15 keeps byte 31
    // zero.
    const std::string routeName = child.get<std::string>("routename", "");
    if (!routeName.empty()) {
        putText(record.raw, kRouteName, routeName, 15);
        long long index = 0;
        // A missing "routeindex" counts as 0; a value such as -1 or 256 throws.
        if (!roundInto(readNumber(child, "routeindex").value_or(0), 0, 255, index)) {
            DBG_ERROR("Waypoint route index %s does not fit the device",
                      child.get<std::string>("routeindex", "").c_str());
            throw DeviceException("Failed to convert waypoints");
        }
        record.raw[kRouteIndex] = static_cast<std::uint8_t>(index);
    }
    logRecord(kCurrent, record.raw, child);
    DBG_DEBUG("Waypoint name: '%s'", fieldText(record.raw, 0).c_str());
    DBG_DEBUG("Waypoint type: %d", record.raw[47]);
    DBG_DEBUG("Waypoint subtype: %d", record.raw[48]);
    DBG_DEBUG("Waypoint typeindex: %d", record.raw[49]);
    DBG_DEBUG("Waypoint route name: '%s'", fieldText(record.raw, kRouteName).c_str());
    DBG_DEBUG("Waypoint route index: %d", record.raw[kRouteIndex]);
    DBG_DEBUG("Waypoint flags: %d", record.raw[50]);
    return record;
}

Legacy_1_0::Waypoint legacyWaypointFromTree(const boost::property_tree::ptree& child)
{
    Legacy_1_0::Waypoint record;
    fromTree(kLegacy, record.raw, child);
    logRecord(kLegacy, record.raw, child);
    DBG_DEBUG("Waypoint name: %s", fieldText(record.raw, kLegacy.name).c_str());
    DBG_DEBUG("Waypoint type: %d", record.raw[30]);
    DBG_DEBUG("Waypoint subtype: %d", record.raw[31]);
    DBG_DEBUG("Waypoint typeindex: %d", record.raw[32]);
    DBG_DEBUG("Waypoint flags: %d", record.raw[33]);
    return record;
}

boost::property_tree::ptree loadWaypoints(OstrelWatchLink& link, bool legacy10)
{
    return legacy10 ? readAll<Legacy_1_0::Waypoint>(link) : readAll<Waypoint>(link);
}

DeviceResult saveWaypoints(OstrelWatchLink& link, const boost::property_tree::ptree& waypoints,
                           const std::function<DeviceResult()>& clearRoutes)
{
    // A reference to clearRoutes is passed on, and writeAll skips an empty function.
    return writeAll<Waypoint>(link, waypoints, waypointFromTree, &clearRoutes);
}

DeviceResult saveLegacyWaypoints(OstrelWatchLink& link, const boost::property_tree::ptree& waypoints)
{
    // The legacy save passes no route step, because 34-byte records have no route fields.
    return writeAll<Legacy_1_0::Waypoint>(link, waypoints, legacyWaypointFromTree, nullptr);
}

} // namespace Ostrel
} // namespace Duraridev
