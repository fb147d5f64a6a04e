/*
 * Converts waypoints between property trees and the watch's two POI formats.
 * waypointsTreeToBinArray turns waypoint nodes into fixed-size records, sorts them with
 * Waypoint::operator<, and lays them into a fixed-size image behind a header that holds the record
 * size, the count and a CRC-16 of the records. For TML links, loadTmlPOIs decodes the watch's POI
 * stream into WayPoint nodes with generic flags, types and names. saveTmlPOIs first completes each
 * point with addMissingTags, using the fields the link's descriptors list, then encodes it, and
 * only then erases and rewrites the watch's list.
 */
#include "Device/Kestiva/Zunt/ZuntPoi.h"

#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"
#include "Device/WatchRules.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/crc.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace Zunt
{

using boost::property_tree::ptree;
using Duraridev::Ostrel::WaypointMapping;

namespace
{

// strcmp of two NUL-terminated 16-byte fields; a field without NUL ends at its 16th byte.
int compareField(const char (&a)[16], const char (&b)[16])
{
    // Compares unsigned bytes and stops at the first difference or at a shared NUL: "AB" against
    // "AC" gives -1, and bytes of 0x80 or more sort after ASCII.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

void copyName(char (&field)[16], const std::string& text)
{
    // Zero-fills first so the padding is NUL, then copies at most 16 bytes and forces the last one
    // to NUL, so at most 15 characters survive: a 20-byte name keeps its first 15.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), sizeof field));
    field[15] = '\0';
}

// A number 0..255 from the text, `fallback` when missing, not a number or out of range.
std::uint8_t byteOf(const ptree& point, const char* key, std::uint8_t fallback)
{
    // get_optional<int> yields nothing for a missing key or non-numeric text, so both give the
    // fallback, as does a number such as 300.
    const auto value = point.get_optional<int>(key);
    if (!value || *value < 0 || *value > 255)
        return fallback;
    return static_cast<std::uint8_t>(*value);
}

// Radians as the record's degrees * 1e7, from the single-precision value, truncated toward
// zero and kept within 32 bits.
std::int32_t toRecordDegrees(float radians)
{
    // Example: 1.0 radian is about 57.2957795 degrees, so the value is about 572957795.1 and the
    // record gets 572957795. NaN or infinity gives 0, and values beyond 32 bits saturate at the
    // int32 limits.
    const double value = static_cast<double>(radians) * 1e7 * (180.0 / std::numbers::pi);
    if (!std::isfinite(value))
        return 0;
    const double cut = std::trunc(value);
    if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (cut <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(cut);
}

// The decimal number at the start of the text, 0 when there is none; its low 8 bits.
std::uint8_t leadingNumber(const std::string& text)
{
    // Masking to 16 bits while accumulating keeps a long run of digits from overflowing. Only the
    // low byte is returned, so "300" gives 44 and "12abc" gives 12.
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFu;
    }
    return static_cast<std::uint8_t>(value & 0xFFu);
}

} // namespace

// Orders by route name ascending, route index ascending, then name descending (a positive
// compareField puts this point first), then date, hour and minute ascending. Seconds are not
// compared, so points that differ only in seconds are equivalent and std::sort may place them in
// either order.
bool Waypoint::operator<(const Waypoint& other) const
{
    if (const int c = compareField(routeName, other.routeName))
        return c < 0;
    if (routeIndex != other.routeIndex)
        return routeIndex < other.routeIndex;
    if (const int c = compareField(name, other.name))
        return c > 0;
    if (date.year != other.date.year)
        return date.year < other.date.year;
    if (date.month != other.date.month)
        return date.month < other.date.month;
    if (date.day != other.date.day)
        return date.day < other.date.day;
    if (time.hour != other.time.hour)
        return time.hour < other.time.hour;
    return time.minute < other.time.minute;
}

bool compareWaypointAltitudePairs(const std::pair<Waypoint, short>& a, const std::pair<Waypoint, short>& b)
{
    // Altitude plays no part in the order.
    return a.first < b.first;
}

unsigned ZuntPoi::poiBufferSize(const std::string& version)
{
    return static_cast<unsigned>(WatchRules::poiBufferSize(version));
}

std::string ZuntPoi::getShortPoiName(const std::string& version, const std::string& name)
{
    return WatchRules::getShortPoiName(version, name);
}

std::vector<std::uint8_t> ZuntPoi::waypointsTreeToBinArray(const ptree& waypoints, const std::string& model,
                                                           const std::string& version)
{
    DBG_DEBUG("Model: %s, Version: %s", model.c_str(), version.c_str());
    const bool withAltitude = KestivaDevice::needsWaypointAltitude(model, version);
    // Records are 52 bytes, or 54 with altitude. The fields are latitude and longitude (4 bytes
    // each), the optional altitude (2), name and route name (16 each) and year (2), then month,
    // day, hour, minute, second, route index, type, subtype, type index and reserved (1 each).
    const std::uint32_t recordSize = withAltitude ? 54 : 52;
    const bool iso = !KestivaDevice::supportsUtf8Encoding(model, version);
    const bool mapping = KestivaDevice::needsWaypointMapping(model, version);

    std::vector<std::pair<Waypoint, short>> points;
    for (const auto& [key, point] : waypoints) {
        (void)key;
        // Children with no sub-keys carry no waypoint and are skipped.
        if (point.empty())
            continue;
        Waypoint wp;
        wp.latitude = toRecordDegrees(point.get<float>("latitude", 0.0f));
        wp.longitude = toRecordDegrees(point.get<float>("longitude", 0.0f));
        short altitude = 0;
        if (withAltitude)
            altitude = static_cast<short>(point.get<int>("altitude", kNoAltitude));
        std::string name = point.get<std::string>("name", "");
        // Converted before copyName, so the 15-byte limit applies to the converted bytes.
        if (iso)
            name = Util::ConvertToISO8859(name);
        copyName(wp.name, name);
        const std::string routeName = point.get<std::string>("routename", "");
        // Without a route name, routeName and routeIndex keep the values Waypoint is constructed
        // with.
        if (!routeName.empty()) {
            copyName(wp.routeName, iso ? Util::ConvertToISO8859(routeName) : routeName);
            wp.routeIndex = byteOf(point, "routeindex", 0);
        }
        // A missing or unparsable timestamp is replaced by the fixed date and midnight set below.
        if (!Util::StringToDateTime(point.get<std::string>("timestamp", ""), wp.date, wp.time)) {
            wp.date = Date{1980, 1, 1};
            wp.time = TimeHMS{0, 0, 0};
        }
        // A missing or out-of-range type becomes 255; with mapping, the generic type is split into
        // the watch's type and subtype.
        const std::uint8_t type = byteOf(point, "type", 255);
        if (!mapping) {
            wp.type = type;
            wp.subType = 0;
        } else {
            WaypointMapping::mapWaypointTypeToOstrel(type, wp.type, wp.subType);
        }
        // The type index is guessed from the stored name, after conversion and truncation.
        wp.typeIndex = WaypointMapping::guessWaypointTypeIndex(wp.name);
        wp.reserved = 0;
        points.emplace_back(wp, altitude);
    }
    // Sorting comes before the capacity cut, so the points left out are the last ones in sort
    // order.
    std::sort(points.begin(), points.end(), compareWaypointAltitudePairs);

    // Only whole records that fit between kRecordsOffset and the end of the image are counted.
    const std::size_t capacity = (kImageSize - kRecordsOffset) / recordSize;
    if (points.size() > capacity) {
        DBG_ERROR("waypointsTreeToBinArray: %u points, the image holds %u; the rest are left out",
                  static_cast<unsigned>(points.size()), static_cast<unsigned>(capacity));
        points.resize(capacity);
    }

    Util::ByteWriter records(capacity * recordSize);
    for (const auto& [wp, altitude] : points) {
        records.i32le(wp.latitude).i32le(wp.longitude);
        if (withAltitude)
            records.i16le(altitude);
        records.bytes(wp.name, sizeof wp.name).bytes(wp.routeName, sizeof wp.routeName);
        records.u16le(wp.date.year).u8(wp.date.month).u8(wp.date.day);
        records.u8(wp.time.hour).u8(wp.time.minute).u8(wp.time.second);
        records.u8(wp.routeIndex).u8(wp.type).u8(wp.subType).u8(wp.typeIndex).u8(wp.reserved);
    }
    const auto count = static_cast<std::uint16_t>(points.size());
    // An empty list keeps 0xFFFF. Otherwise a CRC-16 with polynomial 0x1021, initial value 0xFFFF,
    // no reflection and no final XOR runs over the record bytes only, not the header.
    std::uint16_t crc = 0xFFFF;
    if (count != 0) {
        boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> ccitt;
        ccitt.process_bytes(records.buffer().data(), records.size());
        crc = ccitt.checksum();
    }

    Util::ByteWriter image(kImageSize);
    // The header is six bytes: a u16 of 0x0300 plus the record size (0x0336 for 54-byte records,
    // 0x0334 for 52), then the count, then the CRC. 0xFF fills the space up to kRecordsOffset, the
    // records follow, and 0xFF fills the rest up to kImageSize.
    image.u16le(static_cast<std::uint16_t>(0x0300 + recordSize)).u16le(count).u16le(crc);
    image.fill(0xFF, kRecordsOffset - 6);
    image.bytes(records.data());
    const std::size_t end = image.size();
    image.fill(0xFF, kImageSize - end);
    DBG_DEBUG("%s, size(%d), crc(%d), pos(%d) hdr.wpCount(%d) hdr.wpCount * sizeof(Waypoint)=%d",
              "waypointsTreeToBinArray", static_cast<int>(kImageSize), static_cast<int>(crc),
              static_cast<int>(end), static_cast<int>(count), static_cast<int>(count * recordSize));
    return image.take();
}

void ZuntPoi::waypointsTreeToBinArray(const ptree& waypoints, std::uint8_t** image, std::uint32_t& imageSize,
                                      const std::string& model, const std::string& version)
{
    // Same image as the vector overload, copied into a new[] buffer that the caller owns and must
    // release with delete[].
    const std::vector<std::uint8_t> bytes = waypointsTreeToBinArray(waypoints, model, version);
    *image = new std::uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), *image);
    imageSize = static_cast<std::uint32_t>(bytes.size());
}

// Rebuilds each child of the parent of `path` as an element holding exactly the fields the link's
// descriptors list under `path`, in descriptor order, with values converted for the watch. A field
// the input lacks is written as empty text or as its converted default.
ptree ZuntPoi::addMissingTags(ZuntWatchLink& link, const std::string& path, const ptree& tree)
{
    const auto dot = path.rfind('.');
    // The parent is `path` without its last segment: "tml.WayPoint" gives "tml", and a path
    // without a dot also gives "tml".
    const std::string parent = dot == std::string::npos ? "tml" : path.substr(0, dot);
    const bool utf8 = link.supportsUtf8Encoding();
    const bool mapping = link.needsWaypointMapping();
    const std::string version = link.version();

    // The field names of `path`, in descriptor order. A descriptor of the element itself (no
    // field after the path) contributes nothing.
    std::vector<std::string> fields;
    if (const auto set = link.descriptors()) {
        const std::uint16_t total = set->getNumberOfDescriptors();
        std::uint16_t seen = 0;
        // Descriptor ids are probed from 1 upward until `total` descriptors have been found; ids
        // with no descriptor are skipped.
        for (std::uint32_t id = 1; seen < total && id <= 0xFFFF; ++id) {
            const BTML::PathDescriptor* d = set->getDescriptor(static_cast<std::uint16_t>(id));
            if (!d)
                continue;
            ++seen;
            // The path may match anywhere in the descriptor's path. Example: "tml.WayPoint.Name"
            // with the path "tml.WayPoint" (12 characters) gives start 13 and the field "Name";
            // "tml.WayPoint" itself also gives 13, which is past its end, so it is skipped.
            const auto at = d->mPath.find(path);
            if (at == std::string::npos)
                continue;
            const std::size_t start = at + path.size() + 1;
            if (start >= d->mPath.size())
                continue;
            fields.push_back(d->mPath.substr(start));
        }
    }

    ptree result;
    const auto points = tree.get_child_optional(parent);
    if (!points)
        return result;
    // Every child of the parent is taken, whatever its key.
    for (const auto& [key, point] : *points) {
        (void)key;
        ptree out;
        std::string name;
        for (const std::string& field : fields) {
            std::string text = point.get<std::string>(field, "");
            if (field == "Timestamp") {
                // Reformats the timestamp through StringToTime. Text that StringToTime rejects
                // throws, and in saveTmlPOIs that aborts the whole save.
                text = Util::TimeToString(Util::StringToTime(text), false);
            } else if (field == "Name") {
                if (!utf8)
                    text = Util::ConvertToISO8859(text);
                text = getShortPoiName(version, text);
                // The shortened name is kept for the TypeIndex guess below.
                name = text;
            } else if (field == "Type" && mapping) {
                std::uint8_t type = 0;
                std::uint8_t subType = 0;
                // Type and SubType are each mapped from the leading number of their own field's
                // text, and each keeps its matching half of the result.
                WaypointMapping::mapWaypointTypeToOstrel(leadingNumber(text), type, subType);
                text = std::to_string(type);
            } else if (field == "SubType" && mapping) {
                std::uint8_t type = 0;
                std::uint8_t subType = 0;
                WaypointMapping::mapWaypointTypeToOstrel(leadingNumber(text), type, subType);
                text = std::to_string(subType);
            } else if (field == "Altitude" && text.empty()) {
                // An empty altitude is written as kNoAltitude, the value that loadTmlPOIs treats
                // as having no altitude.
                text = std::to_string(kNoAltitude);
            }
            out.put(ptree::path_type(field, '.'), text);
        }
        // A second pass lets TypeIndex use the final name even when Name comes later in descriptor
        // order; it replaces whatever the first pass wrote.
        for (const std::string& field : fields)
            if (field == "TypeIndex")
                out.put(field, std::to_string(WaypointMapping::guessWaypointTypeIndex(name.c_str(), 250)));
        // `path` is dotted, so the elements land nested under result's "tml" node when the path is
        // "tml.WayPoint".
        result.add_child(path, out);
    }
    return result;
}

DeviceResult ZuntPoi::loadTmlPOIs(ZuntWatchLink& link, ptree& tree)
{
    DBG_DEBUG("ZuntDevice: use TML POIs loading");
    std::uint32_t count = 0;
    // The POI count is read first; a count of zero adds an empty waypoint node, so sync sees an
    // empty list rather than no list.
    Task::TaskResult r = link.poiCount(count);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadTmlPOIs: Failed to read amount of POIs");
        return EndDevice::taskResultToDeviceResult(r);
    }
    if (count == 0) {
        DBG_DEBUG("ZuntDevice::loadTmlPOIs no POIs, adding empty node for sync");
        tree.add(kWayPointsKey, "");
        return DEVICE_RESULT_OK;
    }
    std::vector<std::uint8_t> data;
    r = link.loadPois(data);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadTmlPOIs: Failed to read POIs");
        return EndDevice::taskResultToDeviceResult(r);
    }
    try {
        // The link's descriptors drive the decoding. Any exception from decoding or conversion
        // ends in the catch below, which leaves an empty waypoint node and returns NOT_VALID_DATA.
        BTML::TmlParser parser(link.descriptors());
        const ptree decoded = parser.decode(data.data(), static_cast<std::uint32_t>(data.size()));
        const auto tml = decoded.get_child_optional("tml");
        if (!tml)
            return DEVICE_RESULT_OK;
        const bool utf8 = link.supportsUtf8Encoding();
        const bool mapping = link.needsWaypointMapping();
        ptree list;
        for (const auto& [key, original] : *tml) {
            (void)key;
            ptree point = original;
            // There is no default here: a point without Timestamp throws and fails the whole load,
            // while a timestamp that StringToTime rejects with out_of_range drops only that point.
            const std::string stamp = point.get<std::string>("Timestamp");
            try {
                (void)Util::StringToTime(stamp);
            } catch (const std::out_of_range&) {
                DBG_ERROR("Invalid timestamp in waypoint (%s)", stamp.c_str());
                continue;
            }
            // kNoAltitude is removed, so a missing altitude is shown by the key being absent.
            if (point.get<std::int16_t>("Altitude", 0) == kNoAltitude)
                point.erase("Altitude");
            // Watch flags 1, 2 and 4 become the actions new, delete and autogen; any other value
            // sets no action. Flags is then reset to 0.
            switch (byteOf(point, "Flags", 0)) {
            case 2:
                point.put("action", "delete");
                break;
            case 1:
                point.put("action", "new");
                break;
            case 4:
                point.put("action", "autogen");
                break;
            default:
                break;
            }
            point.put("Flags", "0");
            if (mapping) {
                std::uint8_t generic = 0;
                // A missing or invalid type or subtype reads as 255 before being mapped back to
                // the generic type.
                WaypointMapping::mapWaypointTypeFromOstrel(byteOf(point, "Type", 255),
                                                           byteOf(point, "SubType", 255), generic);
                point.put("Type", std::to_string(generic));
            }
            std::string name = point.get<std::string>("Name", "");
            if (!utf8)
                name = Util::ConvertFromISO8859(name);
            // An empty name is left as it is. An invalid one is replaced by the timestamp minus
            // its first two characters, limited to the next 17 characters, with dashes removed.
            if (!name.empty()) {
                if (!WatchRules::isValidPOIName(name)) {
                    name = stamp.size() > 2 ? stamp.substr(2, 17) : std::string();
                    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                }
                point.put("Name", name);
            }
            list.add_child("WayPoint", point);
        }
        // put_child replaces any waypoint list already in `tree`.
        tree.put_child(kWayPointsKey, list);
        return EndDevice::taskResultToDeviceResult(r);
    } catch (const std::exception&) {
        DBG_ERROR("ZuntDevice::loadTmlPOIs: Failed to decode");
        tree.add_child(kWayPointsKey, ptree());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
}

// Encodes before erasing, so a list that fails to encode leaves the watch's POIs untouched. With
// no waypoint node at all, the watch's list is only erased.
DeviceResult ZuntPoi::saveTmlPOIs(ZuntWatchLink& link, const ptree& tree)
{
    std::vector<std::uint8_t> encoded;
    const auto points = tree.get_child_optional(kWayPointsKey);
    if (points) {
        try {
            ptree device;
            device.put_child("tml", *points);
            const ptree full = addMissingTags(link, "tml.WayPoint", device);
            BTML::TmlParser parser(link.descriptors());
            const std::uint32_t room = link.maxPacketDataLength();
            const std::uint32_t overhead = Task::NSP::PoisSave::getDataOverheadSize();
            // Each chunk is the link's packet room minus the save overhead, or 1 when the overhead
            // takes all the room.
            const std::size_t size = parser.encode(full, "", room > overhead ? room - overhead : 1);
            if (size != 0)
                encoded.assign(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::saveTmlPOIs: bad POI list, the watch's list is kept: %s", e.what());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        if (encoded.empty()) {
            DBG_ERROR("ZuntDevice::saveTmlPOIs: could not encode POIs");
            return DEVICE_RESULT_ERROR;
        }
    }

    // An erase failure is only logged, and the save still goes ahead.
    const Task::TaskResult erased = link.erasePois();
    if (erased != Task::TASK_RESULT_OK)
        DBG_ERROR("saveTmlPOIs failed to erase POIs with error code %d (%s)", static_cast<int>(erased),
                  Task::DeviceTask::taskResultStr(erased));
    if (!points) {
        DBG_DEBUG("ZuntDevice::saveTmlPOIs: No POIs available.");
        return DEVICE_RESULT_OK;
    }
    const Task::TaskResult r = link.savePois(encoded);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::saveTmlPOIs: Failed to save");
        return EndDevice::taskResultToDeviceResult(r);
    }
    return DEVICE_RESULT_OK;
}

} // namespace Zunt
