// The route store image against an independent packer (route_pack.py: Python's struct and
// binascii.crc_hqx), its limits, and how it is written through a fake watch.
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"
#include "tests/Device/Kestiva/Ostrel/OstrelFakeLink.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

using namespace Duraridev::Ostrel;
using boost::property_tree::ptree;

namespace
{

// Converts degrees to radians; route() writes coordinates in radians.
constexpr double kDeg = std::numbers::pi / 180;

// One route point in degrees; the negative defaults leave the type or altitude key out of the
// tree.
struct Point {
    double latDeg;
    double lonDeg;
    int type = -1;        // -1: no "type" key
    double altitude = -1; // -1: no "altitude" key
};

// A negative pointCount writes the real number of points; any other value forces a wrong
// "pointcount" so the builder's correction can be tested.
ptree route(const std::string& name, const std::vector<Point>& points, int pointCount = -1)
{
    ptree r;
    r.put("name", name);
    r.put("pointcount", std::to_string(pointCount < 0 ? static_cast<int>(points.size()) : pointCount));
    r.put("distance", "12345");
    r.put("ascent", "300");
    r.put("descent", "250");
    ptree& rp = r.put_child("routepoints", ptree());
    for (const Point& p : points) {
        ptree c;
        c.put("latitude", formatNumber(p.latDeg * kDeg));
        c.put("longitude", formatNumber(p.lonDeg * kDeg));
        if (p.type >= 0)
            c.put("type", std::to_string(p.type));
        if (p.altitude >= 0)
            c.put("altitude", formatNumber(p.altitude));
        rp.add_child("routepoint", c);
    }
    return r;
}

// Each tree becomes a "route" child in list order, which is also the order of the point data in
// the image.
ptree routesOf(const std::vector<ptree>& list)
{
    ptree routes;
    for (const ptree& r : list)
        routes.add_child("route", r);
    return routes;
}

struct PackJob {
    ptree routes;
    RouteForm form;
    bool map;
};

// The packer's images (or "NOT_VALID_DATA" as bytes), one Python run for all jobs.
std::vector<std::vector<std::uint8_t>> pack(const std::vector<PackJob>& jobs)
{
    // The process id in the name keeps test processes running in parallel from sharing a
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zib_ostrel_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream list(dir / "jobs.txt");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ptree doc;
        doc.put_child("routes", jobs[i].routes);
        const std::string in = (dir / (std::to_string(i) + ".json")).string();
        boost::property_tree::write_json(in, doc);
        // Each job line gives the input JSON, plain or graph, map or nomap, and the output path,
        // which the packer reads through --jobs.
        list << in << " " << (jobs[i].form == RouteForm::Plain ? "plain" : "graph") << " "
             << (jobs[i].map ? "map" : "nomap") << " " << (dir / (std::to_string(i) + ".bin")).string()
             << "\n";
    }
    // Closing flushes the job list before python reads it.
    list.close();
    int status = 0;
    TestSupport::runCommand(
        std::string("python3 ") + OSTREL_ROUTE_PACKER + " --jobs " + (dir / "jobs.txt").string(), &status);
    // A failed run is reported, but reading continues, so a missing output comes back as whatever
    // readFileBytes gives.
    EXPECT_EQ(status, 0);
    std::vector<std::vector<std::uint8_t>> images;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        images.push_back(TestSupport::readFileBytes(dir / (std::to_string(i) + ".bin")));
    std::filesystem::remove_all(dir);
    return images;
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // Little-endian; the top byte is cast to uint32 so that shifting a byte of 0x80 or more by 24
    // stays unsigned.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::int32_t s32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::int32_t>(u32(b, at));
}

int s16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // Going through int16 sign-extends, so 0xFFFF reads as -1.
    return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

bool haveTools()
{
    return TestSupport::haveTool("python3");
}

} // namespace

TEST(OstrelRouteImage, EqualsTheIndependentPacker)
{
    if (!haveTools())
        GTEST_SKIP() << "python3 is not installed";
    // Six scenarios: no routes; several routes with a repeated name and varied types; a route
    // across 180 degrees; one spanning 200 degrees of longitude; altitudes using the 30000 marker;
    // and single, empty and miscounted routes.
    const std::vector<ptree> scenarios = {
        routesOf({}),
        routesOf({route("Alpha", {{60.1, 24.9, 23, 10}, {60.2, 25.0, 33, 30000}, {60.25, 25.2, -1, 40}}),
                  route("Bravo", {{-33.9, 151.2, 5}, {-33.8, 151.3, 99}}), route("Bravo", {{10, 10}})}),
        routesOf({route("Dateline", {{-16.5, -179.0, 1}, {-16.6, 179.0, 2}, {-16.7, 179.5, 3}})}),
        routesOf({route("Wide", {{0.0, -100.0}, {1.0, 100.0}})}),
        routesOf({route("Alti", {{46.0, 7.0, -1, 30000},
                                 {46.01, 7.01, -1, 30000},
                                 {46.02, 7.03, -1, 120},
                                 {46.03, 7.04, -1, 30000},
                                 {46.05, 7.05, -1, 140}})}),
        routesOf({route("NoAlt", {{46.0, 7.0, -1, 30000}, {46.1, 7.1, -1, 30000}}),
                  route("Single", {{50.0, 8.0, 12}}), route("Empty", {}),
                  route("Counted", {{1, 1}, {2, 2}}, 7)}),
    };
    std::vector<PackJob> jobs;
    // 6 scenarios × 2 forms × 2 map flags = 24 jobs with four per scenario, which is why the trace
    // uses i/4.
    for (const ptree& routes : scenarios)
        for (RouteForm form : {RouteForm::Plain, RouteForm::AltiGraph})
            for (bool map : {true, false})
                jobs.push_back({routes, form, map});
    const auto expected = pack(jobs);
    ASSERT_EQ(expected.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE("scenario " + std::to_string(i / 4) +
                     (jobs[i].form == RouteForm::Plain ? " plain" : " graph") +
                     (jobs[i].map ? " map" : " nomap"));
        RouteImage image;
        ASSERT_EQ(buildRouteImage(jobs[i].routes, jobs[i].form, jobs[i].map, image), DEVICE_RESULT_OK);
        // The packer writes the whole fixed-size store, not just the used part.
        ASSERT_EQ(expected[i].size(), kRouteStoreSize);
        const auto diff = std::mismatch(image.bytes.begin(), image.bytes.end(), expected[i].begin());
        EXPECT_EQ(diff.first, image.bytes.end())
            << "first difference at byte " << (diff.first - image.bytes.begin());
    }
}

TEST(OstrelRouteImage, HeaderSortingAndWrapFlag)
{
    const ptree routes = routesOf({route("Alpha", {{1, 1}}), route("Bravo", {{2, 2}}),
                                   route("Dateline", {{-16.5, -179.0}, {-16.6, 179.0}})});
    RouteImage plain;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::Plain, true, plain), DEVICE_RESULT_OK);
    const auto& b = plain.bytes;
    // The u32 at 4 is the route count, 3, and the one at 8 is the total point count, 1+1+2 = 4.
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{0x08, 0x30, 0x00, 0x01}));
    EXPECT_EQ(u32(b, 4), 3u);
    EXPECT_EQ(u32(b, 8), 4u);
    // Descending names: Dateline, Bravo, Alpha; each keeps its own points.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), "Dateline");
    // Offset +16 is the route's first point index in input order (Alpha 0, Bravo 1, Dateline 2),
    // so sorting moves records but not point data.
    EXPECT_EQ(u32(b, 32 + 16), 2u);
    // Byte +47 is set for the route crossing 180 degrees and clear for Bravo.
    EXPECT_EQ(b[32 + 47], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[80])), "Bravo");
    EXPECT_EQ(b[80 + 47], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[128])), "Alpha");
    EXPECT_EQ(u32(b, 128 + 16), 0u);
    // The shifted route's centre lies near the shifted frame's 0 meridian.
    EXPECT_LT(std::abs(s32(b, 32 + 30)), 10000000);
    // Points start at 2432 = 32 + 50×48 and take 8 bytes each; the byte after the four points
    // reads 0xFF.
    EXPECT_EQ(b[2432 + 8 * 4], 0xFF);

    RouteImage graph;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::AltiGraph, true, graph), DEVICE_RESULT_OK);
    EXPECT_EQ((std::vector<int>{graph.bytes[0], graph.bytes[1], graph.bytes[2], graph.bytes[3]}),
              (std::vector<int>{0x0C, 0x34, 0x00, 0x01}));
}

TEST(OstrelRouteImage, AltitudeFillAndLengthShares)
{
    // Altitudes of 30000 are treated as missing.
    const ptree routes = routesOf({route("Alti", {{46.0, 7.0, -1, 30000},
                                                  {46.01, 7.01, -1, 30000},
                                                  {46.02, 7.03, -1, 120},
                                                  {46.03, 7.04, -1, 30000},
                                                  {46.05, 7.05, -1, 140}}),
                                   route("Single", {{50.0, 8.0, -1, 500}})});
    RouteImage image;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::AltiGraph, false, image), DEVICE_RESULT_OK);
    const auto& b = image.bytes;
    std::vector<int> altitudes;
    for (int i = 0; i < 5; ++i)
        altitudes.push_back(s16(b, 2632 + 12 * i + 8));
    // The two leading 30000s and the one between 120 and 140 all come out as 120, and the last
    // point keeps 140.
    EXPECT_EQ(altitudes, (std::vector<int>{120, 120, 120, 120, 140}));
    // The u16 at +10 runs from 0 at a route's first point to 65535 at its last.
    EXPECT_EQ(b[2632 + 10] | b[2632 + 11] << 8, 0);
    EXPECT_EQ(b[2632 + 12 * 4 + 10] | b[2632 + 12 * 4 + 11] << 8, 65535);
    // A single point: centre on it, x = y = 0, extents and share 0.
    EXPECT_EQ(s32(b, 2632 + 60), 0);
    EXPECT_EQ(s32(b, 2632 + 64), 0);
    EXPECT_EQ(b[2632 + 70] | b[2632 + 71] << 8, 0);
}

TEST(OstrelRouteImage, TypesWithAndWithoutMapping)
{
    // Only the middle point has a type (33); the others have no type key.
    const ptree routes = routesOf({route("T", {{1, 1}, {2, 2, 33}, {3, 3}})});
    RouteImage mapped;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::Plain, true, mapped), DEVICE_RESULT_OK);
    // Bytes 74..77 are offsets 42..45 of the first route record.
    EXPECT_EQ((std::vector<int>{mapped.bytes[74], mapped.bytes[75], mapped.bytes[76], mapped.bytes[77]}),
              (std::vector<int>{255, 255, 255, 255}));
    RouteImage raw;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::Plain, false, raw), DEVICE_RESULT_OK);
    // Without the mapping the same bytes read differently, and offset 46 is checked as well.
    EXPECT_EQ((std::vector<int>{raw.bytes[74], raw.bytes[75], raw.bytes[76], raw.bytes[77], raw.bytes[78]}),
              (std::vector<int>{255, 0, 255, 0, 0}));
}

// An empty route gets defined values; a wrong "pointcount" is corrected.
TEST(OstrelRouteImage, EmptyRouteAndWrongPointCount)
{
    TestSupport::LogCapture log;
    const ptree routes = routesOf({route("Zero", {}), route("Counted", {{1, 1}, {2, 2}}, 7)});
    RouteImage image;
    ASSERT_EQ(buildRouteImage(routes, RouteForm::Plain, true, image), DEVICE_RESULT_OK);
    const auto& b = image.bytes;
    // Zero (first by descending name): count 0, centre, extents, types, byte 46 and flags all 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), "Zero");
    // Checks offsets 20..21 and 26..47 of the Zero record and skips 22..25.
    for (std::size_t i = 32 + 20; i < 32 + 48; ++i)
        if (i < 32 + 22 || i >= 32 + 26) {
            EXPECT_EQ(b[i], 0) << i;
        }
    // The record at 80 stores the real count, 2, not the stated 7.
    EXPECT_EQ(b[80 + 20] | b[80 + 21] << 8, 2);
    EXPECT_TRUE(log.contains("route Counted says pointcount 7 but has 2 points"));
}

TEST(OstrelRouteImage, Limits)
{
    // Produces n points 1e-4 degrees apart, so each route is small and valid.
    const auto points = [](int n) {
        std::vector<Point> p;
        for (int i = 0; i < n; ++i)
            p.push_back({45 + i * 1e-4, 7 + i * 1e-4});
        return p;
    };
    struct Case {
        std::vector<int> routeSizes;
        DeviceResult expected;
        const char* line;
    };
    // Each pair of cases sits on either side of one limit: 50 routes, 1000 points in a route,
    // 10000 points in all.
    const Case cases[] = {
        {std::vector<int>(50, 1), DEVICE_RESULT_OK, nullptr},
        {std::vector<int>(51, 1), DEVICE_RESULT_NOT_VALID_DATA,
         "OstrelDevice::saveRoutes: too many routes (51)"},
        {{1000}, DEVICE_RESULT_OK, nullptr},
        {{1001}, DEVICE_RESULT_NOT_VALID_DATA, "OstrelDevice::saveRoutes: too many points (1001) in route R"},
        {std::vector<int>(10, 1000), DEVICE_RESULT_OK, nullptr},
        {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1},
         DEVICE_RESULT_NOT_VALID_DATA,
         "OstrelDevice::saveRoutes: too many route points (10001) to save to device"},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture log;
        std::vector<ptree> list;
        for (int size : c.routeSizes)
            list.push_back(route("R", points(size)));
        RouteImage image;
        EXPECT_EQ(buildRouteImage(routesOf(list), RouteForm::AltiGraph, true, image), c.expected);
        // A refused build leaves bytes empty; a successful one fills them.
        EXPECT_EQ(image.bytes.empty(), c.expected != DEVICE_RESULT_OK);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
    // 51 routes are refused before any route is looked at.
    ptree many;
    // These routes have no name, which would throw ptree_bad_path as in BadRoutes, so getting
    // NOT_VALID_DATA shows the route count is checked first.
    for (int i = 0; i < 51; ++i)
        many.add("route", "");
    RouteImage image;
    EXPECT_EQ(buildRouteImage(many, RouteForm::Plain, true, image), DEVICE_RESULT_NOT_VALID_DATA);
}

TEST(OstrelRouteImage, BadRoutes)
{
    ptree noName = routesOf({route("A", {{1, 1}})});
    // A missing name throws instead of returning a result.
    noName.begin()->second.erase("name");
    RouteImage image;
    EXPECT_THROW(buildRouteImage(noName, RouteForm::Plain, true, image),
                 boost::property_tree::ptree_bad_path);
    ptree noAscent = routesOf({route("A", {{1, 1}})});
    noAscent.begin()->second.erase("ascent");
    // Ascent is read only for the altitude-graph form.
    EXPECT_EQ(buildRouteImage(noAscent, RouteForm::Plain, true, image), DEVICE_RESULT_OK);
    EXPECT_THROW(buildRouteImage(noAscent, RouteForm::AltiGraph, true, image),
                 boost::property_tree::ptree_bad_path);
    // Distance must parse as a uint32: a negative value, 2^32 and text are all refused with no
    // bytes built.
    for (const char* distance : {"-1", "4294967296", "far"}) {
        ptree bad = routesOf({route("A", {{1, 1}})});
        bad.begin()->second.put("distance", distance);
        RouteImage none;
        EXPECT_EQ(buildRouteImage(bad, RouteForm::Plain, true, none), DEVICE_RESULT_NOT_VALID_DATA)
            << distance;
        EXPECT_TRUE(none.bytes.empty());
    }
}

TEST(OstrelRouteWrite, CommandSequence)
{
    const ptree two = routesOf({route("A", {{1, 1}, {1.1, 1.1}})});
    struct Case {
        ptree routes;
        RouteForm form;
        std::map<std::string, std::pair<int, Task::TaskResult>> failures;
        DeviceResult expected;
        std::vector<std::pair<std::uint32_t, std::size_t>> writes;
        std::size_t finalized;
        const char* line;
    };
    // The store starts at pmem 270000. The first write is the header plus records (32 + 48 per
    // route in plain, 52 in graph); the second holds the points at +2432 or +2632 with 8 or 12
    // bytes each. An empty plain image skips the point write, but an empty graph image still
    // writes zero bytes there. A failing call stores nothing, earlier writes remain, and no
    // finalize follows a failed write.
    const Case cases[] = {
        {ptree(), RouteForm::Plain, {}, DEVICE_RESULT_OK, {{270000, 32}}, 1, nullptr},
        {ptree(), RouteForm::AltiGraph, {}, DEVICE_RESULT_OK, {{270000, 32}, {272632, 0}}, 1, nullptr},
        {two, RouteForm::Plain, {}, DEVICE_RESULT_OK, {{270000, 80}, {272432, 16}}, 1, nullptr},
        {two, RouteForm::AltiGraph, {}, DEVICE_RESULT_OK, {{270000, 84}, {272632, 24}}, 1, nullptr},
        {two,
         RouteForm::Plain,
         {{"pmem", {1, Task::TASK_RESULT_ERROR_TIMEOUT}}},
         DEVICE_RESULT_ERROR_TIMEOUT,
         {},
         0,
         "saveRoutes: Error in write 1: "},
        {two,
         RouteForm::Plain,
         {{"pmem", {2, Task::TASK_RESULT_ERROR}}},
         DEVICE_RESULT_ERROR,
         {{270000, 80}},
         0,
         "saveRoutes: Error in write 2: "},
        {two,
         RouteForm::Plain,
         {{"finalize", {1, Task::TASK_RESULT_ERROR}}},
         DEVICE_RESULT_ERROR,
         {{270000, 80}, {272432, 16}},
         0,
         "saveRoutes:Error: "},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture log;
        RouteImage image;
        ASSERT_EQ(buildRouteImage(c.routes, c.form, true, image), DEVICE_RESULT_OK);
        OstrelTest::FakeLink link;
        link.failures = c.failures;
        // The fake returns the configured result from the given call number on.
        EXPECT_EQ(writeRouteImage(link, c.form, image), c.expected);
        std::vector<std::pair<std::uint32_t, std::size_t>> writes;
        for (const auto& w : link.writes)
            writes.emplace_back(w.address, w.data.size());
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(link.finalized.size(), c.finalized);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        // The first write must carry the leading bytes of the built image.
        if (!link.writes.empty()) {
            EXPECT_TRUE(
                std::equal(link.writes[0].data.begin(), link.writes[0].data.end(), image.bytes.begin()));
        }
    }
}

TEST(OstrelRouteWrite, ClearWritesAnEmptyPlainHeader)
{
    OstrelTest::FakeLink link;
    // Clearing writes one 32-byte plain header with zero counts at the store base and does not
    // finalize.
    ASSERT_EQ(clearRouteStore(link), DEVICE_RESULT_OK);
    ASSERT_EQ(link.writes.size(), 1u);
    std::vector<std::uint8_t> expected(32, 0);
    expected[0] = 0x08, expected[1] = 0x30, expected[3] = 0x01;
    EXPECT_EQ(link.writes[0].address, 270000u);
    EXPECT_EQ(link.writes[0].data, expected);
    EXPECT_TRUE(link.finalized.empty());

    OstrelTest::FakeLink failing;
    // A port disconnect is reported as DEVICE_LOST.
    failing.failures["pmem"] = {1, Task::TASK_RESULT_PORT_DISCONNECTED};
    TestSupport::LogCapture log;
    EXPECT_EQ(clearRouteStore(failing), DEVICE_RESULT_DEVICE_LOST);
    EXPECT_TRUE(log.contains("clearRoutes: Error in write: "));
}

TEST(OstrelRouteProjection, FlatProjectionAndWrap)
{
    // Coordinates are in 1e-7 degrees: 600000000 is 60.0.
    const gpsLocation origin{600000000, 250000000};
    const gpsLocation east{600000000, 250100000}; // 0.01 degree east at 60 N
    LocationXY xy{};
    coordinateToXY(&east, &origin, &xy);
    // 0.01 degrees is 0.6 arc minutes; 1852 m per minute times cos 60 = 0.5 gives about 555.6 m.
    EXPECT_NEAR(xy.x, 0.01 * 60 * 1852 * 0.5, 2);
    EXPECT_EQ(xy.y, 0);
    ptree points;
    // These are radians, as in the route trees.
    for (double longitude : {3.0, -3.0}) {
        ptree p;
        p.put("longitude", formatNumber(longitude));
        points.add_child("p", p);
    }
    // Both shift by pi toward zero: 3 becomes 3-pi and -3 becomes -3+pi, so points just either
    // side of 180 degrees end up close together.
    wrapCoordinatesAround180(points);
    auto it = points.begin();
    EXPECT_FLOAT_EQ(it->second.get<float>("longitude"), 3.0f - static_cast<float>(std::numbers::pi));
    EXPECT_FLOAT_EQ((++it)->second.get<float>("longitude"), -3.0f + static_cast<float>(std::numbers::pi));
}
