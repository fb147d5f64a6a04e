/*
 * Tests the Zunt waypoint (POI) conversion: cutting short names, building the fixed-size binary
 * image from a host waypoint tree, loading device waypoints into host form and saving host
 * waypoints back through a FakeZuntLink. The image tests read fields at fixed offsets. A 32-byte
 * header holds the format, the record count and the CRC as little-endian 16-bit values. Records
 * follow: 52 bytes for the Zunt model, or 54 for Lupex, which adds a 16-bit altitude. Load and
 * save exchange encoded trees, and a save erases the watch's list first and writes only when the
 * whole host list converts.
 */
#include "Common/ByteReader.h"
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"
#include "Device/Kestiva/Zunt/ZuntPoi.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace ZuntTest;
using Zunt::ZuntPoi;

namespace
{

// Host-side point with fixed coordinates and type 3; the timestamp and route fields are set only
// when given, so callers can build unrouted or stamp-less points.
ptree webPoint(const std::string& name, const std::string& stamp, const std::string& route = "",
               int index = 0)
{
    ptree p;
    p.put("name", name);
    p.put("latitude", "0.5");
    p.put("longitude", "-0.25");
    if (!stamp.empty())
        p.put("timestamp", stamp);
    if (!route.empty()) {
        p.put("routename", route);
        p.put("routeindex", index);
    }
    p.put("type", 3);
    return p;
}

// Reads the NUL-terminated text, at most 16 bytes, at the given offset of record number record;
// records start after the 32-byte header.
std::string recordName(const Bytes& image, std::size_t record, std::size_t size, std::size_t offset)
{
    const auto* at = reinterpret_cast<const char*>(image.data() + 32 + record * size + offset);
    return std::string(at, strnlen(at, 16));
}

// Device-side point as the watch reports it; its Flags value decides the action the load derives.
ptree devicePoint(const std::string& name, const std::string& stamp, int flags, int altitude)
{
    ptree p;
    p.put("Name", name);
    p.put("Type", 1);
    p.put("SubType", 0);
    p.put("Timestamp", stamp);
    p.put("Altitude", altitude);
    p.put("Flags", flags);
    return p;
}

// Wraps the points as repeated WayPoint children directly under tml, the shape the fake link
// returns for a POI read.
Bytes poiMessage(const std::vector<ptree>& points)
{
    ptree t;
    ptree& tml = t.put_child("tml", ptree());
    for (const ptree& p : points)
        tml.push_back({"WayPoint", p});
    return encode(t);
}

} // namespace

TEST(ZuntPoiNames, ShortNamesAreCutByBytes)
{
    // The buffer is 16 bytes for any version, even an empty one, and names are cut to 15 bytes,
    // leaving room for the terminator.
    EXPECT_EQ(ZuntPoi::poiBufferSize("1.0.0"), 16u);
    EXPECT_EQ(ZuntPoi::poiBufferSize(""), 16u);
    // The cut counts bytes, not characters: in the last case 14 letters stay plus only the lead
    // byte of a two-byte sequence.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"", ""},
        {"ABCDEFGHIJKLMN\xC3\xA9X", "ABCDEFGHIJKLMN\xC3"},
    };
    for (const auto& [name, want] : cases)
        for (const char* version : {"0.1.0", "9.9.9"})
            EXPECT_EQ(ZuntPoi::getShortPoiName(version, name), want) << name;
}

TEST(ZuntPoiImage, EmptyTreeGivesTheEmptyImage)
{
    for (const auto& [model, format] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"Zunt", 0x0334}, {"Lupex", 0x0336}}) {
        const Bytes image = ZuntPoi::waypointsTreeToBinArray(ptree(), model, "1.0.0");
        ASSERT_EQ(image.size(), 16384u);
        Util::ByteReader r(image);
        EXPECT_EQ(r.u16le(), format);
        EXPECT_EQ(r.u16le(), 0u);
        EXPECT_EQ(r.u16le(), 0xFFFFu);
        EXPECT_TRUE(std::all_of(image.begin() + 6, image.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
    // The raw-pointer overload allocates the buffer; the caller owns it and frees it with
    // delete[].
    std::uint8_t* raw = nullptr;
    std::uint32_t size = 0;
    ZuntPoi::waypointsTreeToBinArray(ptree(), &raw, size, "Zunt", "1.0.0");
    EXPECT_EQ(size, 16384u);
    delete[] raw;
}

TEST(ZuntPoiImage, RecordLayoutWithAltitude)
{
    ptree list;
    ptree p;
    p.put("name", "Summit");
    p.put("latitude", "1");
    p.put("altitude", "1234");
    p.put("type", "7");
    list.push_back({"waypoint", p});
    ptree noChildren;
    // A child that holds only a value and no fields is skipped, so the record count below is 1.
    noChildren.put_value("ignored");
    list.push_back({"waypoint", noChildren});

    const Bytes image = ZuntPoi::waypointsTreeToBinArray(list, "Lupex", "1.0.0");
    Util::ByteReader r(image);
    r.skip(2);
    EXPECT_EQ(r.u16le(), 1u);
    // Latitude "1" is taken as radians: 1 × 1e7 × 180/π = 572957795.1, truncated to 572957795.
    const std::int32_t want =
        static_cast<std::int32_t>(std::trunc(static_cast<double>(1.0f) * 1e7 * (180.0 / std::numbers::pi)));
    EXPECT_EQ(want, 572957795);
    // Lupex record 0 layout: latitude and longitude as i32 at offsets 0 and 4, altitude as i16 at
    // 8, a 16-byte name at 10 and a second 16-byte text at 26, empty here.
    Util::ByteReader rec(std::span<const std::uint8_t>(image).subspan(32, 54));
    EXPECT_EQ(rec.i32le(), want);
    EXPECT_EQ(rec.i32le(), 0);
    EXPECT_EQ(rec.i16le(), 1234);
    EXPECT_EQ(recordName(image, 0, 54, 10), "Summit");
    EXPECT_EQ(recordName(image, 0, 54, 26), "");
    // Without a timestamp: 1980-01-01 00:00:00.
    Util::ByteReader when(std::span<const std::uint8_t>(image).subspan(32 + 42, 12));
    EXPECT_EQ(when.u16le(), 1980u);
    EXPECT_EQ(when.u8(), 1u);
    EXPECT_EQ(when.u8(), 1u);
    EXPECT_EQ(when.u8(), 0u);
    EXPECT_EQ(when.u8(), 0u);
    EXPECT_EQ(when.u8(), 0u);
    EXPECT_EQ(when.u8(), 0u); // route index
    EXPECT_EQ(when.u8(), 7u); // type
    // The record's last byte is 0 and the first byte past it is still 0xFF filler, so the record
    // spans exactly 54 bytes.
    EXPECT_EQ(image[32 + 53], 0u);
    EXPECT_EQ(image[32 + 54], 0xFFu);

    // A point without an altitude takes 30000.
    list.front().second.erase("altitude");
    const Bytes second = ZuntPoi::waypointsTreeToBinArray(list, "Lupex", "1.0.0");
    // Altitude read as little-endian from record offset 8.
    EXPECT_EQ(second[32 + 8] | (second[32 + 9] << 8), 30000);
}

TEST(ZuntPoiImage, RecordOrderAndChecksum)
{
    ptree list;
    // Two routed points, added in reverse index order, and three unrouted ones, two of them
    // sharing a name but not a stamp.
    list.push_back({"w", webPoint("R2", "2016-05-03T10:11:12", "Route", 2)});
    list.push_back({"w", webPoint("R1", "2016-05-03T10:11:12", "Route", 1)});
    list.push_back({"w", webPoint("A1", "2016-05-03T10:11:12")});
    list.push_back({"w", webPoint("B1", "2016-05-03T10:11:12")});
    list.push_back({"w", webPoint("B1", "2015-01-01T00:00:00")});
    const Bytes image = ZuntPoi::waypointsTreeToBinArray(list, "Zunt", "1.0.0");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 5; ++i)
        names.push_back(recordName(image, i, 52, 8));
    // Unrouted points come first, then routed ones in route-index order rather than insertion
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"B1", "B1", "A1", "R1", "R2"}));
    // Zunt records have no altitude, so the year sits at offset 40 instead of 42.
    EXPECT_EQ(image[32 + 40], 2015 & 0xFF); // the older B1 first

    // The CRC as Python's binascii computes CRC-16/CCITT-FALSE over the records.
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    // The header CRC is checked against an independent implementation over exactly count × 52
    // record bytes; without python3 the check is skipped.
    TestSupport::TempDir dir{"zunt_crc_"};
    TestSupport::writeFileBytes(dir.file("image.bin"), image);
    const std::string crc = TestSupport::runCommand(
        "python3 -c \"import binascii,struct,sys;d=open(sys.argv[1],'rb').read();"
        "f,n,c=struct.unpack_from('<HHH',d);print(c==binascii.crc_hqx(d[32:32+52*n],0xFFFF), n)\" " +
        dir.file("image.bin"));
    EXPECT_EQ(crc, "True 5\n");
}

TEST(ZuntPoiImage, TooManyPointsStayWithinTheImage)
{
    ptree list;
    for (int i = 0; i < 400; ++i)
        list.push_back({"w", webPoint("P" + std::to_string(i), "2016-05-03T10:11:12")});
    TestSupport::LogCapture log;
    const Bytes image = ZuntPoi::waypointsTreeToBinArray(list, "Zunt", "1.0.0");
    ASSERT_EQ(image.size(), 16384u);
    // (16384 − 32) / 52 = 314.5, so 314 Zunt records fit; the rest are dropped with a log line,
    // and the image does not grow.
    EXPECT_EQ(image[2] | (image[3] << 8), 314);
    EXPECT_TRUE(log.contains("the rest are left out"));
    const Bytes altitude = ZuntPoi::waypointsTreeToBinArray(list, "Lupex", "1.0.0");
    // With 54-byte records, (16384 − 32) / 54 = 302.8, so 302 fit.
    EXPECT_EQ(altitude[2] | (altitude[3] << 8), 302);
}

TEST(ZuntPoiLoad, DevicePointsBecomeHostPoints)
{
    FakeZuntLink link;
    // A non-zero count makes the load read the points; six are returned.
    link.poiCountValue = 6;
    link.poiBytes = poiMessage(
        {devicePoint("Del", "2016-05-03T10:11:12", 2, 30000),
         devicePoint("New", "2016-05-03T10:11:12", 1, 29999),
         devicePoint("Auto", "2016-05-03T10:11:12", 4, 10), devicePoint("Bad{", "2016-05-03T10:11:12", 8, 10),
         devicePoint("", "2016-05-03T10:11:12", 0, 10), devicePoint("Old", "1399-01-01T00:00:00", 0, 10)});
    ptree tree;
    ASSERT_EQ(ZuntPoi::loadTmlPOIs(link, tree), DEVICE_RESULT_OK);
    std::vector<ptree> points;
    for (const auto& [k, v] : tree.get_child("tml.WayPoints")) {
        EXPECT_EQ(k, "WayPoint");
        points.push_back(v);
    }
    // The point dated 1399 is dropped, and the other five keep their order.
    ASSERT_EQ(points.size(), 5u); // the out-of-range stamp is dropped
    EXPECT_EQ(points[0].get<std::string>("action"), "delete");
    // Altitude 30000 is left out on load, while 29999 is kept.
    EXPECT_FALSE(points[0].get_optional<std::string>("Altitude"));
    EXPECT_EQ(points[1].get<std::string>("action"), "new");
    EXPECT_EQ(points[1].get<std::string>("Altitude"), "29999");
    EXPECT_EQ(points[2].get<std::string>("action"), "autogen");
    // Flags 8 gives no action, and the name containing a brace is replaced by one built from the
    // timestamp as yymmddThh:mm:ss.
    EXPECT_FALSE(points[3].get_optional<std::string>("action"));
    EXPECT_EQ(points[3].get<std::string>("Name"), "160503T10:11:12");
    EXPECT_EQ(points[4].get<std::string>("Name"), "");
    // Every host point gets Flags "0", whatever the device flags were.
    for (const ptree& p : points)
        EXPECT_EQ(p.get<std::string>("Flags"), "0");
}

TEST(ZuntPoiLoad, EmptyWatchAndBrokenAnswers)
{
    FakeZuntLink link;
    ptree tree;
    ASSERT_EQ(ZuntPoi::loadTmlPOIs(link, tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(tree.get_child_optional("tml.WayPoints"));
    // A count of zero skips the POI read entirely but still creates an empty WayPoints list.
    EXPECT_TRUE(link.calls.empty()); // no POI read

    link.poiCountValue = 1;
    ptree noStamp = devicePoint("A", "", 0, 0);
    noStamp.erase("Timestamp");
    // One point lacks its Timestamp, so the whole answer is refused and no partial list is kept.
    link.poiBytes = poiMessage({devicePoint("B", "2016-05-03T10:11:12", 0, 0), noStamp});
    ptree second;
    EXPECT_EQ(ZuntPoi::loadTmlPOIs(link, second), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(second.get_child("tml.WayPoints").empty());
}

TEST(ZuntPoiSave, PointsGetExactlyTheDeclaredFields)
{
    FakeZuntLink link;
    ptree tree;
    ptree& list = tree.put_child("tml.WayPoints", ptree());
    ptree p;
    p.put("Name", "A very long name of a point");
    p.put("Timestamp", "2016-05-03T10:11:12.500");
    p.put("Type", "0");
    p.put("action", "new");
    p.put("Unknown", "x");
    list.push_back({"WayPoint", p});
    ASSERT_EQ(ZuntPoi::saveTmlPOIs(link, tree), DEVICE_RESULT_OK);
    // The watch's list is erased before the new one is saved.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"erase pois", "save pois"}));
    const ptree saved = decode(link.savedPois);
    const ptree& point = saved.get_child("tml.WayPoint");
    // The name is cut to 15 bytes, fractional seconds are dropped, Altitude defaults to 30000, and
    // fields outside the descriptor are removed.
    EXPECT_EQ(point.get<std::string>("Name"), "A very long nam");
    EXPECT_EQ(point.get<std::string>("Timestamp"), "2016-05-03T10:11:12");
    EXPECT_EQ(point.get<std::string>("Altitude"), "30000");
    EXPECT_EQ(point.get<std::string>("Type"), "0");
    EXPECT_FALSE(point.get_optional<std::string>("action"));
    EXPECT_FALSE(point.get_optional<std::string>("Unknown"));

    // The rebuilt point, before encoding: declared fields in descriptor order, missing ones empty.
    ptree device;
    device.put_child("tml", tree.get_child("tml.WayPoints"));
    // With mapping set on the fake link, the rebuilt Type equals the Ostrel mapping of type 0, as
    // checked below.
    link.mapping = true;
    const ptree rebuilt = ZuntPoi::addMissingTags(link, "tml.WayPoint", device);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rebuilt.get_child("tml.WayPoint"))
        keys.push_back(k);
    // Keys follow the descriptor order, not the input order, and declared fields missing from the
    // input, such as Flags and Latitude, are added empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Type", "SubType", "Timestamp", "Altitude", "Flags",
                                              "TypeIndex", "Latitude"}));
    std::uint8_t type = 0, subType = 0;
    Duraridev::Ostrel::WaypointMapping::mapWaypointTypeToOstrel(0, type, subType);
    EXPECT_EQ(rebuilt.get<std::string>("tml.WayPoint.Type"), std::to_string(type));
    EXPECT_EQ(rebuilt.get<std::string>("tml.WayPoint.Flags"), "");
}

TEST(ZuntPoiSave, ABadListLeavesTheWatchListInPlace)
{
    FakeZuntLink link;
    ptree tree;
    ptree p;
    p.put("Name", "A");
    p.put("Timestamp", "yesterday");
    tree.put_child("tml.WayPoints", ptree()).push_back({"WayPoint", p});
    // The unparsable timestamp fails the save before any link call, so the watch's current list is
    // not erased.
    EXPECT_EQ(ZuntPoi::saveTmlPOIs(link, tree), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(link.calls.empty());

    // No list: the watch's list is erased and that is all.
    EXPECT_EQ(ZuntPoi::saveTmlPOIs(link, ptree()), DEVICE_RESULT_OK);
    // An empty tree still erases the watch's list, but nothing is saved.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"erase pois"}));
}
