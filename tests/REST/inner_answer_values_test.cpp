// The JSON texts inside an answer, against the stand-in: a timeline sample's "Attributes" texts and
// the inflated "CompressedRoutePoints" draw from the answer's value budget together with its body
// (one value per 16 bytes of the document cap: 1048576). An answer that holds more is refused
// whole with the value rule's error before any inner text is parsed; one at the budget loads.
//
// The points answers that one route job keeps share one more budget of that size: each answer
// that fits its own may still be refused for what the job's earlier answers hold. A realistic job
// (50 routes of 1,000 points) stays far within it.
//
// The answers that load are made of nulls and of members of one name: the rule counts each value, a
// reader keeps none or one of them, so loading them stays cheap.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DataTestSupport.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/SyncDeviceMovesContext.h"
#include "REST/SyncDeviceWaypointsContext.h"

namespace
{

using namespace zibtest;

constexpr std::uint64_t kBudget =
    Vivoda::QVConn::kDocumentAnswerLimit / Vivoda::WebConnection::kBytesPerAnswerValue;
const std::string kRefusal = "answer holds more than 1048576 values";

// `count` copies of `piece`, appended a block at a time.
void appendCopies(std::string& text, const std::string& piece, std::uint64_t count)
{
    std::string block;
    for (int i = 0; i < 1024; ++i)
        block += piece;
    text.reserve(text.size() + piece.size() * count);
    for (; count >= 1024; count -= 1024)
        text += block;
    for (; count > 0; --count)
        text += piece;
}

// {"a":0,"a":0,...} with `members` members: `members` brackets and commas. `quote` is '"' or, for
// a text inside a JSON string, '\"'.
std::string sameMembers(std::uint64_t members, const std::string& quote = "\"")
{
    std::string text = "{" + quote + "a" + quote + ":0";
    appendCopies(text, "," + quote + "a" + quote + ":0", members - 1);
    return text + "}";
}

// {"a":[0,0,...]} with `count` brackets and commas, for a JSON string.
std::string longList(std::uint64_t count)
{
    std::string text = "{\\\"a\\\":[0";
    appendCopies(text, ",0", count - 2);
    return text + "]}";
}

// [[],[],...] with `count` empty arrays, the route-point bomb: 2 * `count` brackets and commas.
std::string emptyArrays(std::uint64_t count)
{
    std::string text = "[[]";
    appendCopies(text, ",[]", count - 1);
    return text + "]";
}

// "null,null,...," with `count` nulls: `count` commas. A reader drops the nulls, so they make an
// answer dense at little cost.
std::string nulls(std::uint64_t count)
{
    std::string text;
    appendCopies(text, "null,", count);
    return text;
}

// A timeline answer of one sample per text, each text its "Attributes" (written for a JSON
// string), after `padding` nulls: the body holds 2n + 1 + `padding` values of its own (n samples),
// each text one more than its brackets and commas.
std::string timelineAnswer(const std::vector<std::string>& attributes, std::uint64_t padding = 0)
{
    std::string body = "[" + nulls(padding);
    for (std::size_t i = 0; i < attributes.size(); ++i)
        body += (i ? ",{\"Attributes\":\"" : "{\"Attributes\":\"") + attributes[i] + "\"}";
    return body + "]";
}

// n texts of `members` members in all, for a JSON string; the first ones one member longer.
std::vector<std::string> membersInTexts(std::uint64_t members, std::uint64_t n)
{
    std::vector<std::string> texts;
    for (std::uint64_t i = 0; i < n; ++i)
        texts.push_back(sameMembers(members / n + (i < members % n ? 1 : 0), "\\\""));
    return texts;
}

// n lists of `count` brackets and commas in all; the first ones one longer.
std::vector<std::string> listsInTexts(std::uint64_t count, std::uint64_t n)
{
    std::vector<std::string> texts;
    for (std::uint64_t i = 0; i < n; ++i)
        texts.push_back(longList(count / n + (i < count % n ? 1 : 0)));
    return texts;
}

// A points answer with the points text compressed: 2 values of its own, the inflated text one
// more than its brackets and commas.
std::string compressedPoints(const std::string& content)
{
    return "{\"CompressedRoutePoints\":\"" + gzipBase64(content) + "\"}";
}

// A plain points answer of `values` values: one point, then nulls, which a reader drops.
std::string pointsWithNulls(std::uint64_t values)
{
    std::string text = "{\"RoutePoints\":[{\"Latitude\":61.5,\"Longitude\":24.5}"; // 5 values
    appendCopies(text, ",null", values - 5);
    return text + "]}";
}

// The device tree of the waypoint job's route part.
pt::ptree routeDevice()
{
    pt::ptree device;
    device.put("device.serial", "DATA0001");
    device.put("device.model", "Ostrel");
    device.put("device.version.software", "1.5.4");
    device.put_child("waypoints", pt::ptree());
    return device;
}

// The waypoints that routes added to the device tree (those with a "routename").
std::size_t routeWaypoints(const pt::ptree& device)
{
    std::size_t count = 0;
    if (const auto list = device.get_child_optional("waypoints"))
        for (const auto& waypoint : *list)
            count += waypoint.second.get_child_optional("routename") ? 1 : 0;
    return count;
}

class InnerAnswerValues : public DataStandinTest
{
  protected:
    void answer(const char* path, const std::string& body) { answers({{path, body}}); }
    // Answers each path with 200 and its body.
    void answers(const std::vector<std::pair<std::string, std::string>>& bodies)
    {
        standin->reset();
        log.clear();
        nlohmann::json faults = nlohmann::json::array();
        for (const auto& [path, body] : bodies)
            faults.push_back({{"path", path}, {"status", 200}, {"body", body}});
        standin->addFaults(faults);
    }

    // The refusal's two lines: the value rule's own and the step's, naming the answer.
    void expectRefusal(const std::string& answerName, const std::string& step)
    {
        EXPECT_TRUE(log.contains("Vivoda: answer of " + answerName + " refused: more than 1048576 values"));
        EXPECT_TRUE(log.contains(step + " Exception " + kRefusal));
    }
};

TEST_F(InnerAnswerValues, TimelineAttributesTextsCountWithTheBody)
{
    // The answer that loads holds mostly nulls in its body; each that is refused holds one value
    // more than the budget, in its texts.
    struct Case {
        const char* what;
        std::vector<std::string> attributes;
        std::uint64_t padding;
        bool loads;
    };
    const Case cases[] = {
        // (33 + padding) + 16 + 16 * 4096: the body, one per text, the texts' brackets and commas
        {"16 texts, the answer at the budget", membersInTexts(16 * 4096, 16), kBudget - 49 - 16 * 4096, true},
        // 33 + 16 + (kBudget - 48), each text a sixteenth of it
        {"16 texts, the answer one value past it", listsInTexts(kBudget - 48, 16), 0, false},
        // 3 + 1 + (kBudget - 3)
        {"one text, the answer one value past it", {longList(kBudget - 3)}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("/timeline/private", timelineAnswer(c.attributes, c.padding));
        auto data = newData(nullptr);
        boost::make_shared<Vivoda::TimelineGetServiceContext>()->run(data);
        if (c.loads) {
            EXPECT_EQ(data->mResult, Vivoda::RC_OK);
            ASSERT_TRUE(data->mUserDeviceTree.get_child_optional("Samples"));
            const pt::ptree& samples = data->mUserDeviceTree.get_child("Samples");
            EXPECT_EQ(samples.size(), c.attributes.size());
            for (const auto& sample : samples)
                EXPECT_EQ(sample.second.get<std::string>("a", ""), "0"); // from each text
            EXPECT_FALSE(log.contains(kRefusal));
        } else {
            EXPECT_EQ(data->mResult, Vivoda::RC_EXPECTATION_FAILED);
            EXPECT_FALSE(data->mUserDeviceTree.get_child_optional("Samples")) << "no sample of it is kept";
            expectRefusal("/timeline/private", "[ann] GetTimeline run");
        }
    }
}

TEST_F(InnerAnswerValues, CompressedRoutePointsCountWithTheBody)
{
    struct Case {
        const char* what;
        std::string content;
        bool loads;
    };
    const Case cases[] = {
        // 2 + (1 + 1 + kBudget - 4): the body, then its points text of one point
        {"one point, the answer at the budget", "[" + sameMembers(kBudget - 4) + "]", true},
        {"one point, the answer one value past it", "[" + sameMembers(kBudget - 3) + "]", false},
        {"a [[],...] bomb", emptyArrays(kBudget / 2 + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("/routes/1/points", compressedPoints(c.content));
        // The job fetches this route alone: an answer at the budget leaves its job no room for
        // another (PointsAnswersOfOneJobShareOneBudget).
        nlohmann::json devices = standin->state()["userdevices"];
        devices["DATA0001"]["RouteURIs"] = nlohmann::json::array({"/routes/1"});
        standin->patchState({{"userdevices", devices}});
        pt::ptree device = routeDevice();
        auto data = newData(&device);
        boost::make_shared<Vivoda::SyncDeviceWaypointsContext>()->run(data);
        if (c.loads) {
            EXPECT_EQ(data->mResult, Vivoda::RC_OK);
            ASSERT_TRUE(device.get_child_optional("routes"));
            EXPECT_EQ(device.get_child("routes").size(), 1u);
            EXPECT_FALSE(log.contains(kRefusal));
        } else {
            EXPECT_EQ(data->mResult, Vivoda::RC_EXPECTATION_FAILED);
            // Refused by the points step: the conversion that would parse the points never ran.
            expectRefusal("/routes/1/points", "[ann] GetRoutePoints response");
            EXPECT_FALSE(log.contains("ProcessRouteUriToDeviceTree run"));
            EXPECT_FALSE(device.get_child_optional("routes"));
        }
    }
}

TEST_F(InnerAnswerValues, PointsAnswersOfOneJobShareOneBudget)
{
    // The scenario's record lists /routes/2 and /routes/1; their points are fetched in key order,
    // /routes/1/points first. Each answer fits its own budget; the job keeps both until the
    // conversion, so together they must fit one answer's.
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        bool loads;
    };
    const Case cases[] = {
        {"two plain answers, at the budget together", pointsWithNulls(kBudget / 2),
         pointsWithNulls(kBudget / 2), true},
        {"two plain answers, one value past it", pointsWithNulls(kBudget / 2),
         pointsWithNulls(kBudget / 2 + 1), false},
        // 2 + (1 + 1 + kBudget / 2 - 4) for the compressed one
        {"a compressed answer and a plain one, one value past it",
         compressedPoints("[" + sameMembers(kBudget / 2 - 4) + "]"), pointsWithNulls(kBudget / 2 + 1), false},
        {"a small answer, then one at its own budget", pointsWithNulls(5), pointsWithNulls(kBudget), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers({{"/routes/1/points", c.first}, {"/routes/2/points", c.second}});
        pt::ptree device = routeDevice();
        auto data = newData(&device);
        boost::make_shared<Vivoda::SyncDeviceWaypointsContext>()->run(data);
        if (c.loads) {
            EXPECT_EQ(data->mResult, Vivoda::RC_OK);
            ASSERT_TRUE(device.get_child_optional("routes"));
            EXPECT_EQ(device.get_child("routes").size(), 2u);
            EXPECT_FALSE(log.contains(kRefusal));
        } else {
            EXPECT_EQ(data->mResult, Vivoda::RC_EXPECTATION_FAILED);
            // The second answer is refused before it is parsed; nothing of either route is written.
            expectRefusal("/routes/2/points", "[ann] GetRoutePoints response");
            EXPECT_FALSE(log.contains("Vivoda: answer of /routes/1/points refused"));
            EXPECT_FALSE(log.contains("ProcessRouteUriToDeviceTree run"));
            EXPECT_FALSE(device.get_child_optional("routes"));
            EXPECT_EQ(routeWaypoints(device), 0u);
        }
    }
}

TEST_F(InnerAnswerValues, RealisticJobOfFiftyRoutesLoads)
{
    // 50 routes of 1,000 points each, compressed as the service sends them.
    nlohmann::json routes = nlohmann::json::object();
    nlohmann::json uris = nlohmann::json::array();
    for (int r = 0; r < 50; ++r) {
        nlohmann::json points = nlohmann::json::array();
        for (int i = 0; i < 1000; ++i) {
            nlohmann::json point = {{"Latitude", 61.0 + i * 0.001},
                                    {"Longitude", 24.25 + r * 0.01},
                                    {"Altitude", 100 + i % 50},
                                    {"Type", i == 500 ? 3 : 255}};
            if (i == 500)
                point["Name"] = "Hut " + std::to_string(r);
            points.push_back(point);
        }
        const std::string id = std::to_string(100 + r);
        routes[id] = {{"Name", "Route " + id},
                      {"LastModificationDate", "2016-04-01T08:00:00"},
                      {"Distance", 5200},
                      {"RoutePointsURI", "/routes/" + id + "/points"},
                      {"Points", points}};
        uris.push_back("/routes/" + id);
    }
    nlohmann::json devices = standin->state()["userdevices"];
    devices["DATA0001"]["RouteURIs"] = uris;
    standin->patchState({{"routes", routes}, {"userdevices", devices}});
    log.clear();

    pt::ptree device = routeDevice();
    auto data = newData(&device);
    boost::make_shared<Vivoda::SyncDeviceWaypointsContext>()->run(data);
    EXPECT_EQ(data->mResult, Vivoda::RC_OK);
    ASSERT_TRUE(device.get_child_optional("routes"));
    const pt::ptree& written = device.get_child("routes");
    ASSERT_EQ(written.size(), 50u);
    for (const auto& route : written)
        EXPECT_EQ(route.second.get<int>("pointcount"), 1000);
    EXPECT_EQ(routeWaypoints(device), 50u); // the one named point of each route
    EXPECT_FALSE(log.contains(kRefusal));
}

// The conversion's own check, for a points tree that did not come through the points step: the
// inflated text alone draws from a budget of a points answer, so whatever that step took passes.
TEST(CompressedPointsBudget, InflatedTextAloneDrawsFromAPointsAnswersBudget)
{
    loadAdapters();
    TestSupport::LogCapture log;
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        // 1 + 1 + (kBudget - 1)
        {"one value past it", "[" + sameMembers(kBudget - 1) + "]"},
        {"a [[],...] bomb", emptyArrays(kBudget / 2 + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        pt::ptree points;
        points.put("CompressedRoutePoints", gzipBase64(c.content));
        try {
            Vivoda::uncompressRoutePoints(points, "ann");
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kRefusal);
        }
        EXPECT_TRUE(log.contains("Vivoda: answer of route points refused: more than 1048576 values"));
        EXPECT_TRUE(points.get_child_optional("CompressedRoutePoints"));
    }
}

} // namespace
