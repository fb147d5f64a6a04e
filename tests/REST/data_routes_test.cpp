// The route helpers: unique route names (a table of cases and a UTF-8 cut Python must decode),
// the compressed route points and their limits, the start and end points of a route, and the
// points cap of both answer forms through the waypoint job against the stand-in.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DataTestSupport.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/SyncDeviceWaypointsContext.h"

namespace
{

using namespace zibtest;

pt::ptree usedNames(const std::vector<std::string>& names)
{
    pt::ptree tree;
    pt::ptree& list = tree.put_child("waypoints", pt::ptree());
    for (const auto& n : names)
        list.add_child("waypoint", pt::ptree()).put("routename", n);
    return tree;
}

// Copies `name` because makeRouteNameUnique takes the result by reference and changes it there;
// "ann" is the tag that shows up in log lines as "[ann]".
std::string unique(const std::string& name, const std::vector<std::string>& used)
{
    std::string result = name;
    Vivoda::makeRouteNameUnique(usedNames(used), result, "ann");
    return result;
}

TEST(RouteNames, UniqueNames)
{
    struct Case {
        std::string name;
        std::vector<std::string> used;
        std::string expected;
    };
    // The table's expectations: a taken name gets a space and a number ("Hike" with "Hike" and
    // "Hike 1" taken gives "Hike 2"), a trailing number counts on ("Loop 9" to "Loop 10"), long
    // names are cut so the result fits 15 bytes ("Lakeside pano 1"), an empty name becomes "Route
    // 0", and a name not taken stays as it is.
    const Case cases[] = {
        {"Hike", {"Hike"}, "Hike 1"},
        {"Hike", {"Hike", "Hike 1"}, "Hike 2"},
        {"Loop 9", {"Loop 9"}, "Loop 10"},
        {"Lakeside panorama", {"Lakeside panorama"}, "Lakeside pano 1"},
        {"", {}, "Route 0"},
        {"", {"Route 0"}, "Route 1"},
        {"\xE2\x82\xAC tour", {}, "Route 0"},
        {"Mountain bike tour", {"Mountain bike tr"}, "Mountain bike 1"},
        {"T 9999999999", {"T 9999999999"}, "T 1"},
        {"Free", {"Other"}, "Free"},
    };
    // All cases run in one test, so SCOPED_TRACE marks each failure with the name that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unique(c.name, c.used), c.expected);
    }
}

TEST(RouteNames, CutsOnACharacterBoundary)
{
    // Seven two-byte letters and one ASCII letter: byte 15 falls inside the eighth character.
    const std::string name = "a\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
    // Runs twice: with nothing taken, only the cut applies; with the name itself taken, the cut
    // and a number suffix both apply.
    for (const auto& used : {std::vector<std::string>{}, std::vector<std::string>{name}}) {
        const std::string result = unique(name, used);
        // 15 bytes is the length limit the cut must keep; the decode below checks that it did not
        // split a multi-byte sequence.
        EXPECT_LE(result.size(), 15u);
        // GTEST_SKIP ends the whole test, so without python3 only the first case's size check
        // runs.
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed to decode the name";
        TestSupport::TempDir dir;
        // Written in binary mode so the bytes reach the file unchanged; Python's decode raises on
        // bad UTF-8 and exits with a nonzero status.
        std::ofstream(dir.file("name"), std::ios::binary) << result;
        int status = 0;
        TestSupport::runCommand("python3 -c \"open('" + dir.file("name") + "','rb').read().decode('utf-8')\"",
                                &status);
        EXPECT_EQ(status, 0) << "not UTF-8: " << result;
    }
}

// A JSON array of `count` points, each of Type 255, with Altitude equal to its index, so the last
// point's altitude shows that the order was kept; a count of 0 gives "[]".
std::string pointsJson(std::size_t count)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + R"({"Type":255,"Latitude":60.5,"Longitude":24.25,"Altitude":)" +
                std::to_string(i) + "}";
    return text + "]";
}

class RoutePoints : public ::testing::Test
{
  protected:
    void SetUp() override { loadAdapters(); }
    // Wraps the text as the single member "CompressedRoutePoints", the form uncompressRoutePoints
    // takes.
    pt::ptree compressed(const std::string& text)
    {
        pt::ptree points;
        points.put("CompressedRoutePoints", text);
        return points;
    }
    TestSupport::LogCapture log;
};

TEST_F(RoutePoints, UncompressesAListOfPoints)
{
    // With 3 points the compressed member must go and a RoutePoints list of 3 take its place;
    // Altitude "2" shows that the last point came last.
    pt::ptree points = compressed(gzipBase64(pointsJson(3)));
    Vivoda::uncompressRoutePoints(points, "ann");
    EXPECT_FALSE(points.get_child_optional("CompressedRoutePoints"));
    EXPECT_EQ(points.get_child("RoutePoints").size(), 3u);
    EXPECT_EQ(points.get_child("RoutePoints").back().second.get<std::string>("Altitude"), "2");

    // Exactly kMaxRoutePoints is accepted, so the limit is inclusive.
    pt::ptree full = compressed(gzipBase64(pointsJson(Vivoda::kMaxRoutePoints)));
    Vivoda::uncompressRoutePoints(full, "ann");
    EXPECT_EQ(full.get_child("RoutePoints").size(), Vivoda::kMaxRoutePoints);
}

TEST_F(RoutePoints, CorruptAndOversizedStreamsFail)
{
    // gzip shrinks the run of 'x' to a small stream; only its inflated size, 10 bytes over
    // kMaxRoutePointsBytes plus brackets and quotes, can trip the limit.
    const std::string bomb = "[\"" + std::string(Vivoda::kMaxRoutePointsBytes + 10, 'x') + "\"]";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not Base64 of gzip", "!!!not base64***"},
        {"broken CRC", gzipBase64(pointsJson(3), true)},
        {"truncated", gzipBase64(pointsJson(3)).substr(0, 40)},
        {"decompression bomb", gzipBase64(bomb)},
        {"too many points", gzipBase64(pointsJson(Vivoda::kMaxRoutePoints + 1))},
        {"not JSON", gzipBase64("[1, 2,,")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pt::ptree points = compressed(c.text);
        // Any exception passes; which message is thrown is not checked here.
        EXPECT_THROW(Vivoda::uncompressRoutePoints(points, "ann"), std::exception);
    }
}

TEST_F(RoutePoints, PointCountIsToldBeforeTheTextIsParsed)
{
    // A list of more than kMaxRoutePoints points is refused from its commas, before it is parsed:
    // the text after them is never read as JSON. Commas inside strings and inside points do not
    // count.
    const std::string tooMany = "route points: more than 1000 points";
    // Opens a point and never closes it, so the text after the array is not JSON; if it were
    // parsed, the error would differ from tooMany.
    const std::string tail = ",{\"Type\":";
    // Each point holds 6 commas of its own (2 in the string, 1 between members, 3 in the list and
    // its object). Counting every comma would give 6 * 1000 + 999 = 6999, far over the limit, so
    // only separators between points may count.
    std::string commasInside = "[";
    for (std::size_t i = 0; i < Vivoda::kMaxRoutePoints; ++i)
        commasInside += std::string(i ? "," : "") + R"({"Name":"a,b,[c","List":[1,2,{"x":3,"y":4}]})";
    commasInside += "]";
    const struct {
        const char* what;
        std::string content;
        bool refusedForItsCount;
    } cases[] = {
        {"1001 points, then a text that is not JSON", pointsJson(Vivoda::kMaxRoutePoints + 1) + tail, true},
        {"1000 points, then a text that is not JSON", pointsJson(Vivoda::kMaxRoutePoints) + tail, false},
        {"1000 points with commas in strings and inner values", commasInside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pt::ptree points = compressed(gzipBase64(c.content));
        std::string error;
        try {
            Vivoda::uncompressRoutePoints(points, "ann");
        } catch (const std::exception& e) {
            error = e.what();
        }
        // A case that fails with any other error, such as the 1000 points followed by `tail`,
        // still meets `false` here; only a run with no error reaches the size check below.
        EXPECT_EQ(error == tooMany, c.refusedForItsCount) << error;
        if (error.empty()) {
            EXPECT_EQ(points.get_child("RoutePoints").size(), Vivoda::kMaxRoutePoints);
        }
    }
}

// Three points with no named waypoint among them; the middle one, of Type 300, must not become a
// waypoint, so exactly two are written.
TEST_F(RoutePoints, RouteWithoutWaypointsGetsStartAndEnd)
{
    pt::ptree points;
    pt::ptree& list = points.put_child("RoutePoints", pt::ptree());
    for (int i = 0; i < 3; ++i) {
        pt::ptree p;
        p.put("Type", i == 1 ? "300" : "255");
        p.put("Latitude", 60 + i);
        p.put("Longitude", 24);
        list.push_back({"RoutePoints", p});
    }
    pt::ptree device;
    Vivoda::convertRoutePointsToWaypoints(points, "Loop", "2016-01-01T00:00:00", 100, 5, 6, device, "ann");
    ASSERT_EQ(device.get_child("waypoints").size(), 2u);
    const pt::ptree& a = device.get_child("waypoints").front().second;
    const pt::ptree& b = device.get_child("waypoints").back().second;
    EXPECT_EQ(a.get<std::string>("name"), "A");
    EXPECT_EQ(a.get<std::string>("type"), "23");
    EXPECT_EQ(a.get<std::string>("routeindex"), "0");
    EXPECT_EQ(b.get<std::string>("name"), "B");
    EXPECT_EQ(b.get<std::string>("type"), "24");
    EXPECT_EQ(b.get<std::string>("routeindex"), "1");
    // 62 degrees is the third point's latitude, so B is the last point, written in radians (about
    // 1.0821).
    EXPECT_NEAR(b.get<double>("latitude"), 62 * M_PI / 180, 1e-6);
    // The pointcount counts all 3 points, not only the 2 written as waypoints.
    EXPECT_EQ(device.get<std::string>("routes.route.pointcount"), "3");
    // The "none" default proves the route has no timestamp; the timestamp goes on the waypoints
    // instead.
    EXPECT_EQ(device.get<std::string>("routes.route.timestamp", "none"), "none");
    EXPECT_EQ(a.get<std::string>("timestamp"), "2016-01-01T00:00:00");
}

TEST_F(RoutePoints, EmptyTableAddsEmptyLists)
{
    pt::ptree device;
    // An empty table is not an error: both lists are still added, empty, so later readers find
    // them.
    EXPECT_EQ(Vivoda::processRouteUriToDeviceTree({}, device, "ann"), Vivoda::RC_OK);
    EXPECT_TRUE(device.get_child("waypoints").empty());
    EXPECT_TRUE(device.get_child("routes").empty());
}

// The waypoint job with the scenario's two routes, both named "Hike": /routes/1/points is
// converted first, so the route of /routes/2/points is written as "Hike 1".
class RoutePointsJob : public DataStandinTest
{
  protected:
    // Runs the job with `body` as the answer of /routes/2/points; the job's result.
    Vivoda::ReturnCode syncWithSecondPoints(const std::string& body)
    {
        // Clears the previous case's faults and request log; clearing the log lets log.contains
        // see only this run.
        standin->reset();
        log.clear();
        // Only /routes/2/points gets the given body; the other paths keep the scenario's answers.
        standin->addFaults(
            nlohmann::json::array({{{"path", "/routes/2/points"}, {"status", 200}, {"body", body}}}));
        // A fresh tree for each run, so routes and waypoints from an earlier case cannot be
        // counted again.
        device = pt::ptree();
        device.put("device.serial", "DATA0001");
        device.put("device.model", "Ostrel");
        device.put("device.version.software", "1.5.4");
        device.put_child("waypoints", pt::ptree());
        auto data = newData(&device);
        boost::make_shared<Vivoda::SyncDeviceWaypointsContext>()->run(data);
        // The job's overall result, which can differ from the value run returns (as in the
        // timeline and firmware tests).
        return data->mResult;
    }
    // The "pointcount" of each written route named `name`.
    std::vector<std::string> pointCounts(const std::string& name) const
    {
        // Returns a list rather than a single value, so the same route written twice would show as
        // two entries; it stays empty when no "routes" child exists.
        std::vector<std::string> counts;
        if (const auto routes = device.get_child_optional("routes"))
            for (const auto& route : *routes)
                if (route.second.get<std::string>("name", "") == name)
                    counts.push_back(route.second.get<std::string>("pointcount", ""));
        return counts;
    }
    std::size_t waypointsOfRoute(const std::string& name) const
    {
        std::size_t count = 0;
        // get_child throws if "waypoints" is missing; syncWithSecondPoints always puts it there.
        for (const auto& waypoint : device.get_child("waypoints"))
            count += waypoint.second.get<std::string>("routename", "") == name ? 1 : 0;
        return count;
    }

    pt::ptree device;
};

TEST_F(RoutePointsJob, BothAnswerFormsHoldAtMostTheRequestedPoints)
{
    // The request asks for at most 1000 points; a list of more, plain or compressed, ends the job
    // with 417 before anything of its route is written (its 16-bit "pointcount" would wrap).
    const std::string tooMany =
        "[ann] ProcessRouteUriToDeviceTree run Exception route points: more than 1000 points";
    const auto plain = [](std::size_t count) { return "{\"RoutePoints\":" + pointsJson(count) + "}"; };
    const auto packed = [](std::size_t count) {
        return "{\"CompressedRoutePoints\":\"" + gzipBase64(pointsJson(count)) + "\"}";
    };
    const struct {
        const char* what;
        std::string body;
        bool syncs;
    } cases[] = {
        {"plain, 1000 points", plain(Vivoda::kMaxRoutePoints), true},
        {"plain, 1001 points", plain(Vivoda::kMaxRoutePoints + 1), false},
        {"compressed, 1000 points", packed(Vivoda::kMaxRoutePoints), true},
        {"compressed, 1001 points", packed(Vivoda::kMaxRoutePoints + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Vivoda::ReturnCode result = syncWithSecondPoints(c.body);
        // At 1000 points the second route is written once, with its full count and only its start
        // and end as waypoints.
        if (c.syncs) {
            EXPECT_EQ(result, Vivoda::RC_OK);
            EXPECT_EQ(pointCounts("Hike 1"), std::vector<std::string>{"1000"});
            EXPECT_EQ(waypointsOfRoute("Hike 1"), 2u); // its forced start and end
            EXPECT_FALSE(log.contains(tooMany));
        } else {
            EXPECT_EQ(result, Vivoda::RC_EXPECTATION_FAILED);
            EXPECT_TRUE(log.contains(tooMany));
            // Refused before anything is written: neither a route nor a waypoint named "Hike 1" is
            // left behind.
            EXPECT_TRUE(pointCounts("Hike 1").empty());
            EXPECT_EQ(waypointsOfRoute("Hike 1"), 0u);
        }
    }
}

TEST(RouteAnswers, AltitudesAndUriLists)
{
    const struct {
        const char* value;
        unsigned expected;
    } altitudes[] = {{"-3", 65535},      {"12.5", 13},       {"0", 0},
                     {"65534.4", 65534}, {"65534.5", 65535}, {"abc", 65535}};
    for (const auto& a : altitudes) {
        pt::ptree route;
        route.put("AscentAltitude", a.value);
        EXPECT_EQ(Vivoda::routeAltitude(route, "AscentAltitude"), a.expected) << a.value;
    }
    pt::ptree record;
    // A record with no "RouteURIs" gives an empty list.
    EXPECT_TRUE(Vivoda::routeUriList(record).empty());
    record.put("RouteURIs", ",/routes/1,, /routes/2,");
    // Splits on commas and drops empty pieces, but keeps the leading space of " /routes/2".
    EXPECT_EQ(Vivoda::routeUriList(record), (std::vector<std::string>{"/routes/1", " /routes/2"}));
}

} // namespace
