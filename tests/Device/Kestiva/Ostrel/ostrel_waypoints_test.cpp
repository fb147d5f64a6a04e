// The waypoint type map, the two waypoint records and the waypoint load and save through a fake
// watch.
#include "Common/Exceptions.h"
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"
#include "tests/Device/Kestiva/Ostrel/OstrelFakeLink.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace Duraridev::Ostrel;
using boost::property_tree::ptree;

namespace
{

// Builds one waypoint child with fixed latitude 1.0, longitude -0.5 and generic type 33. The route
// keys are added only for a non-empty route name, so a call without one gives a waypoint with
// neither "routename" nor "routeindex".
ptree child(const std::string& name, const std::string& timestamp, const std::string& routeName = "",
            int routeIndex = 0)
{
    ptree c;
    c.put("name", name);
    c.put("timestamp", timestamp);
    c.put("latitude", 1.0);
    c.put("longitude", -0.5);
    c.put("type", 33);
    if (!routeName.empty()) {
        c.put("routename", routeName);
        c.put("routeindex", routeIndex);
    }
    return c;
}

// Takes n bytes from offset and cuts them at the first zero byte; with no zero all n bytes stay.
// The caller must keep offset + n within raw.
std::string text(const std::vector<std::uint8_t>& raw, std::size_t offset, std::size_t n = 16)
{
    std::string s(raw.begin() + static_cast<long>(offset), raw.begin() + static_cast<long>(offset + n));
    return s.substr(0, s.find('\0'));
}

} // namespace

// The walk stops at the first row whose end flag is set. So the counts cover the 36 rows before
// the terminator at index 36. Each generic value 0..35 appears in exactly one row. Every
// type/subtype pair is unique except 17/0, which five rows share.
TEST(OstrelWaypointMap, TableShape)
{
    std::size_t rows = 0;
    std::map<int, int> generic;
    std::map<std::pair<int, int>, int> pairs;
    for (const WaypointMapRow* row = ostrelWaypointMap; !row->end; ++row, ++rows) {
        ++generic[row->generic];
        ++pairs[{row->type, row->subtype}];
    }
    EXPECT_EQ(rows, 36u);
    EXPECT_EQ(ostrelWaypointMap[36].end, 1);
    for (int g = 0; g <= 35; ++g)
        EXPECT_EQ(generic[g], 1) << g;
    for (const auto& [pair, n] : pairs)
        EXPECT_EQ(n, pair == std::make_pair(17, 0) ? 5 : 1) << pair.first << "/" << pair.second;
}

// Generic 33 and 26 both map to 17/0. Generics with no row, such as 36 and 255, come out as
// 255/255. In the other direction, 17/0 gives 26 and the unknown pair 99/9 gives 0. Because g
// starts at 77, the 0 shows the output is written even when no row matches.
TEST(OstrelWaypointMap, BothDirections)
{
    struct Case {
        int generic, type, subtype;
    };
    for (const Case& c : {Case{23, 5, 0}, Case{33, 17, 0}, Case{26, 17, 0}, Case{8, 7, 2}, Case{36, 255, 255},
                          Case{255, 255, 255}}) {
        std::uint8_t t = 0, s = 0;
        WaypointMapping::mapWaypointTypeToOstrel(static_cast<std::uint8_t>(c.generic), t, s);
        EXPECT_EQ(t, c.type) << c.generic;
        EXPECT_EQ(s, c.subtype) << c.generic;
    }
    for (const Case& c : {Case{26, 17, 0}, Case{0, 99, 9}, Case{1, 0, 1}, Case{18, 12, 2}}) {
        std::uint8_t g = 77;
        WaypointMapping::mapWaypointTypeFromOstrel(static_cast<std::uint8_t>(c.type),
                                                   static_cast<std::uint8_t>(c.subtype), g);
        EXPECT_EQ(g, c.generic);
    }
}

// Only a run of digits at the end of the name counts. "Camp007" gives 7, while "12Camp" gives 0.
// The maximum is inclusive: "Camp100" gives 100 under 100, and "Camp101" gives 0. No digits, an
// empty name, or a run too long for any number also give 0.
TEST(OstrelWaypointMap, TypeIndexFromTrailingDigits)
{
    struct Case {
        const char* name;
        int maximum;
        int index;
    };
    for (const Case& c : {Case{"Camp12", 100, 12}, Case{"Camp101", 100, 0}, Case{"12Camp", 100, 0},
                          Case{"Camp007", 100, 7}, Case{"Camp000", 100, 0}, Case{"Camp100", 100, 100},
                          Case{"Camp255", 100, 0}, Case{"Camp255", 255, 255}, Case{"Camp", 100, 0},
                          Case{"", 100, 0}, Case{"X99999999999999999999", 255, 0}, Case{"5", 100, 5}})
        EXPECT_EQ(WaypointMapping::guessWaypointTypeIndex(c.name, static_cast<std::uint8_t>(c.maximum)),
                  c.index)
            << c.name;
    // Without a maximum argument the default still accepts 42.
    EXPECT_EQ(WaypointMapping::guessWaypointTypeIndex("P42"), 42);
}

// Values 0..3 print their kind names; 4 prints nothing, so the text ends with two commas.
TEST(OstrelWaypointMap, CatchKinds)
{
    std::ostringstream out;
    for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u})
        out << static_cast<CatchType>(v) << ",";
    EXPECT_EQ(out.str(), "BigGame,SmallGame,Bird,Fish,,");
}

TEST(OstrelWaypointRecord, FieldsOfTheCurrentRecord)
{
    // The 20-character name exceeds the record's name field and is cut to 15 characters plus a
    // terminator.
    ptree c = child("ABCDEFGHIJKLMNOPQRST", "2016-05-01T10:20:30", "Route", 4);
    c.put("sync_to_qovelo", "");
    c.put("flags", 2);
    const Waypoint w = waypointFromTree(c);
    const std::vector<std::uint8_t> raw(w.raw.begin(), w.raw.end());
    EXPECT_EQ(text(raw, 0), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(raw[15], 0);
    EXPECT_EQ(text(raw, 16), "Route");
    EXPECT_EQ(raw[32], 4);
    // Time bytes run minute, hour, day, month, then a little-endian year: 10:20 on 2016-05-01
    // gives 20, 10, 1, 5, 2016. The 30 seconds have no byte.
    EXPECT_EQ((std::vector<int>{raw[33], raw[34], raw[35], raw[36], raw[37] | raw[38] << 8}),
              (std::vector<int>{20, 10, 1, 5, 2016}));
    const std::int32_t lat = raw[39] | raw[40] << 8 | raw[41] << 16 | raw[42] << 24;
    // Latitude is taken as radians and stored as degrees times 1e7: 1.0 rad gives
    // round(57.2957795... * 1e7) = 572957795.
    EXPECT_EQ(lat, static_cast<std::int32_t>(std::round(180 / std::numbers::pi * 1e7)));
    // Generic 33 is written as type 17, subtype 0; byte 50 holds 1, which reads back as action
    // "new".
    EXPECT_EQ(raw[47], 17);
    EXPECT_EQ(raw[48], 0);
    EXPECT_EQ(raw[49], 0);
    EXPECT_EQ(raw[50], 1);

    const ptree back = waypointToTree(w);
    EXPECT_EQ(back.get<std::string>("name"), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(back.get<std::string>("routename"), "Route");
    EXPECT_EQ(back.get<int>("routeindex"), 4);
    // Seconds are not stored, so 10:20:30 comes back as 10:20:00.
    EXPECT_EQ(back.get<std::string>("timestamp"), "2016-05-01T10:20:00");
    EXPECT_EQ(back.get<int>("type"), 26); // 17/0 reads back as its first row
    EXPECT_EQ(back.get<std::string>("action"), "new");
    EXPECT_NEAR(back.get<double>("latitude"), 1.0, 1e-8);
}

// The 34-byte record puts the time first (bytes 0..5), then a 16-byte name with no terminator
// (6..21), latitude (22), longitude (26) and type/subtype (30, 31). Nothing in it reads back as a
// route or an action.
TEST(OstrelWaypointRecord, ThirtyFourByteOrder)
{
    ptree c = child("ABCDEFGHIJKLMNOP12", "2016-05-01T10:20:30");
    const Legacy_1_0::Waypoint w = legacyWaypointFromTree(c);
    const std::vector<std::uint8_t> raw(w.raw.begin(), w.raw.end());
    ASSERT_EQ(raw.size(), 34u);
    EXPECT_EQ((std::vector<int>{raw[0], raw[1], raw[2], raw[3], raw[4] | raw[5] << 8}),
              (std::vector<int>{20, 10, 1, 5, 2016}));
    EXPECT_EQ(std::string(raw.begin() + 6, raw.begin() + 22), "ABCDEFGHIJKLMNOP"); // no terminator
    const std::int32_t lat = raw[22] | raw[23] << 8 | raw[24] << 16 | raw[25] << 24;
    const std::int32_t lon = raw[26] | raw[27] << 8 | raw[28] << 16 | raw[29] << 24;
    EXPECT_EQ(lat, static_cast<std::int32_t>(std::round(180 / std::numbers::pi * 1e7)));
    // Longitude -0.5 rad gives -round(0.5 * 572957795.13) = -286478898.
    EXPECT_EQ(lon, static_cast<std::int32_t>(-std::round(0.5 * 180 / std::numbers::pi * 1e7)));
    EXPECT_EQ(raw[30], 17);
    EXPECT_EQ(raw[31], 0);
    EXPECT_EQ(raw[32], 0); // the digits 12 were cut off with the name
    EXPECT_EQ(raw[33], 0);
    const ptree back = waypointToTree(w);
    EXPECT_EQ(back.get<std::string>("name"), "ABCDEFGHIJKLMNOP");
    EXPECT_FALSE(back.get_optional<std::string>("routename"));
    EXPECT_FALSE(back.get_optional<std::string>("action"));
}

// Byte 50 = 3 reads back as action "delete". Month 13 makes the timestamp fall back to
// 1980-01-01T00:00:00, and type 99 matches no row so the generic type is 0. The record carries no
// route name, so neither route key appears.
TEST(OstrelWaypointRecord, ReadEdges)
{
    Waypoint w;
    w.raw[50] = 3;
    w.raw[36] = 13; // no such month
    w.raw[47] = 99;
    const ptree t = waypointToTree(w);
    EXPECT_EQ(t.get<std::string>("action"), "delete");
    EXPECT_EQ(t.get<std::string>("timestamp"), "1980-01-01T00:00:00");
    EXPECT_EQ(t.get<int>("type"), 0);
    EXPECT_FALSE(t.get_optional<std::string>("routename"));
    EXPECT_FALSE(t.get_optional<std::string>("routeindex"));
    // Latin-1 names come out as UTF-8.
    w.raw[0] = 0xE9;
    // The Latin-1 byte 0xE9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(waypointToTree(w).get<std::string>("name"), "\xC3\xA9");
}

TEST(OstrelWaypointRecord, BadChildren)
{
    ptree noName = child("A", "2016-05-01T10:20:30");
    noName.erase("name");
    // A missing required key throws from the property tree itself rather than being defaulted.
    EXPECT_THROW(waypointFromTree(noName), boost::property_tree::ptree_bad_path);
    ptree noTime = child("A", "2016-05-01T10:20:30");
    noTime.erase("timestamp");
    EXPECT_THROW(legacyWaypointFromTree(noTime), boost::property_tree::ptree_bad_path);
    // Route index 256 does not fit the single route-index byte and is refused with a
    // DeviceException.
    EXPECT_THROW(waypointFromTree(child("A", "2016-05-01T10:20:30", "R", 256)), DeviceException);
    // Unparseable time: 1980-01-01 00:00; a generic type beyond a byte: no row.
    ptree odd = child("A", "yesterday");
    odd.put("type", 279);
    const Waypoint w = waypointFromTree(odd);
    EXPECT_EQ(w.raw[37] | w.raw[38] << 8, 1980);
    EXPECT_EQ(w.raw[47], 255);
    EXPECT_EQ(w.raw[48], 255);
}

// Records without a route come first. The two "Solo" records keep the 10:19 one ahead of the 10:20
// one, although the tree lists them the other way round. Then come route Q, and route R with index
// 0 ("Zed") before index 1, where "Beta" precedes "Alpha" as names descend.
TEST(OstrelWaypointOrder, CurrentRecordsByRouteIndexThenDescendingName)
{
    const std::vector<ptree> children = {
        child("Alpha", "2016-05-01T10:20:00", "R", 1), child("Beta", "2016-05-01T10:20:00", "R", 1),
        child("Zed", "2016-05-01T10:20:00", "R", 0),   child("Solo", "2016-05-01T10:20:00"),
        child("Solo", "2016-05-01T10:19:00"),          child("Other", "2016-05-01T10:20:00", "Q", 9),
    };
    ptree tree;
    for (const ptree& c : children)
        tree.add_child("waypoint", c);
    OstrelTest::FakeLink link;
    int cleared = 0;
    ASSERT_EQ(saveWaypoints(link, tree,
                            [&]() {
                                ++cleared;
                                return DEVICE_RESULT_OK;
                            }),
              DEVICE_RESULT_OK);
    // The callback passed as the third argument runs once per save, and the erase is the first
    // command.
    EXPECT_EQ(cleared, 1);
    std::vector<std::string> order;
    for (const auto& raw : link.waypoints)
        order.push_back(text(raw, 16) + "/" + text(raw, 0) + "/" + std::to_string(raw[33]));
    EXPECT_EQ(order, (std::vector<std::string>{"/Solo/19", "/Solo/20", "Q/Other/20", "R/Zed/20", "R/Beta/20",
                                               "R/Alpha/20"}));
    EXPECT_EQ(link.commands.front(), "erase");
}

// The child key is not checked: the "other" child "Zulu" is saved too. The 10:19 record "zz" comes
// first. Among equal times names ascend by byte value, so "Zulu" ('Z' 0x5A) precedes "alpha" ('a'
// 0x61).
TEST(OstrelWaypointOrder, LegacyRecordsOldestFirstThenAscendingName)
{
    ptree tree;
    tree.add_child("waypoint", child("alpha", "2016-05-01T10:20:00"));
    tree.add_child("other", child("Zulu", "2016-05-01T10:20:00"));
    tree.add_child("waypoint", child("zz", "2016-05-01T10:19:00"));
    OstrelTest::FakeLink link;
    ASSERT_EQ(saveLegacyWaypoints(link, tree), DEVICE_RESULT_OK);
    std::vector<std::string> order;
    for (const auto& raw : link.waypoints)
        order.push_back(text(raw, 6));
    EXPECT_EQ(order, (std::vector<std::string>{"zz", "Zulu", "alpha"}));
    EXPECT_EQ(link.count("pmem"), 0u); // the route store is left alone
}

// Twenty records alike except for rising latitude come out with rising latitude, so equal keys
// keep their tree order. A null callback is accepted.
TEST(OstrelWaypointOrder, EqualRecordsKeepTheirTreeOrder)
{
    ptree tree;
    for (int i = 0; i < 20; ++i) {
        ptree c = child("Same", "2016-05-01T10:20:00");
        c.put("latitude", i * 0.01);
        tree.add_child("waypoint", c);
    }
    OstrelTest::FakeLink link;
    ASSERT_EQ(saveWaypoints(link, tree, nullptr), DEVICE_RESULT_OK);
    std::int32_t previous = -1;
    for (const auto& raw : link.waypoints) {
        const std::int32_t lat = raw[39] | raw[40] << 8 | raw[41] << 16 | raw[42] << 24;
        EXPECT_GT(lat, previous);
        previous = lat;
    }
}

// A document that cannot be converted leaves the watch as it was.
TEST(OstrelWaypointSave, ValidationComesBeforeTheErase)
{
    ptree tree;
    tree.add_child("waypoint", child("Good", "2016-05-01T10:20:00"));
    ptree bad = child("Bad", "2016-05-01T10:20:00");
    bad.erase("timestamp");
    tree.add_child("waypoint", bad);
    for (bool legacy : {false, true}) {
        OstrelTest::FakeLink link;
        // One record already on the watch, 34 or 51 bytes of 1, must still be there after the
        // refused save.
        link.waypoints.push_back(std::vector<std::uint8_t>(legacy ? 34 : 51, 1));
        int cleared = 0;
        EXPECT_THROW(legacy ? saveLegacyWaypoints(link, tree)
                            : saveWaypoints(link, tree,
                                            [&]() {
                                                ++cleared;
                                                return DEVICE_RESULT_OK;
                                            }),
                     boost::property_tree::ptree_bad_path);
        // The second child's missing timestamp throws before any command is sent and before the
        // callback runs.
        EXPECT_TRUE(link.commands.empty());
        EXPECT_EQ(link.waypoints.size(), 1u);
        EXPECT_EQ(cleared, 0);
    }
}

TEST(OstrelWaypointSave, CommandFailures)
{
    ptree tree;
    tree.add_child("waypoint", child("A", "2016-05-01T10:20:00"));
    tree.add_child("waypoint", child("B", "2016-05-01T10:21:00"));
    OstrelTest::FakeLink eraseFails;
    // The erase's timeout comes back as DEVICE_RESULT_ERROR_TIMEOUT; the save stops there without
    // running the callback or sending any set.
    eraseFails.failures["erase"] = {1, Task::TASK_RESULT_ERROR_TIMEOUT};
    int cleared = 0;
    EXPECT_EQ(saveWaypoints(eraseFails, tree,
                            [&]() {
                                ++cleared;
                                return DEVICE_RESULT_OK;
                            }),
              DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(eraseFails.count("set"), 0u);

    OstrelTest::FakeLink setFails;
    // The 2 makes the second set fail; the one stored record shows the first was written and
    // nothing after the failure.
    setFails.failures["set"] = {2, Task::TASK_RESULT_ERROR};
    EXPECT_EQ(saveLegacyWaypoints(setFails, tree), DEVICE_RESULT_ERROR);
    EXPECT_EQ(setFails.waypoints.size(), 1u);

    // An empty tree only erases (and clears the routes).
    OstrelTest::FakeLink empty;
    // The callback reports an error here, yet the save still returns OK.
    EXPECT_EQ(saveWaypoints(empty, ptree(),
                            [&]() {
                                ++cleared;
                                return DEVICE_RESULT_ERROR;
                            }),
              DEVICE_RESULT_OK);
    EXPECT_EQ(empty.commands, (std::vector<std::string>{"erase"}));
    EXPECT_EQ(cleared, 1);
}

// Loading asks for the count, then reads each index. Index 1 is unreadable and is skipped without
// failing the load, and every child is keyed "waypoint".
TEST(OstrelWaypointLoad, ReadsEveryReadableIndex)
{
    OstrelTest::FakeLink link;
    for (const char* name : {"One", "Two", "Three"}) {
        Waypoint w = waypointFromTree(child(name, "2016-05-01T10:20:00"));
        link.waypoints.emplace_back(w.raw.begin(), w.raw.end());
    }
    link.unreadable = {1};
    const ptree tree = loadWaypoints(link, false);
    std::vector<std::string> names;
    for (const auto& c : tree) {
        EXPECT_EQ(c.first, "waypoint");
        names.push_back(c.second.get<std::string>("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Three"}));

    OstrelTest::FakeLink none;
    EXPECT_TRUE(loadWaypoints(none, true).empty());
    // An empty watch gets only the count request.
    EXPECT_EQ(none.commands, (std::vector<std::string>{"count"}));

    OstrelTest::FakeLink broken;
    broken.failures["count"] = {1, Task::TASK_RESULT_ERROR};
    try {
        loadWaypoints(broken, false);
        FAIL() << "no exception";
    } catch (const DeviceException& e) {
        // A failed count request throws with this message instead of returning an empty tree.
        EXPECT_STREQ(e.what(), "Failed to get waypoint amount");
    }

    // A count beyond what a u16 index can address is cut there.
    OstrelTest::FakeLink huge;
    huge.countOverride = 0xFFFFFFFFu;
    huge.failures["get"] = {1, Task::TASK_RESULT_ERROR};
    EXPECT_TRUE(loadWaypoints(huge, false).empty());
    // Failing reads do not stop the loop: one read is attempted for each index up to the cap.
    EXPECT_EQ(huge.count("get"), kMaxWaypointIndices);
}
