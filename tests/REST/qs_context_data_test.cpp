// The facade's activity data: initial state, counters with their log lines, the first-error
// rule of setHttpCode, copies handed out, and its operations from several threads at once.
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "platform/http/http_options.h"
#include "tests/TestSupport.h"

namespace
{

namespace pt = boost::property_tree;
using Vivoda::QSContextData;

bool isHttp(const boost::system::error_code& ec, int status)
{
    return std::string(ec.category().name()) == "HTTP" && ec.value() == status;
}

TEST(QSContextData, FreshObject)
{
    QSContextData data;
    EXPECT_EQ(data.getRuleCounter(), 0);
    EXPECT_EQ(data.getProcessedRulesStatus(), Vivoda::RC_OK);
    EXPECT_EQ(data.getProcessedRoutesStatus(), Vivoda::RC_OK);
    EXPECT_TRUE(data.getSavedRouteResponses().empty());
    EXPECT_TRUE(data.mUserDeviceTree.empty());
    EXPECT_FALSE(data.getQVConnection());
    EXPECT_EQ(data.getHttpCode().value(), 0);
    EXPECT_EQ(data.getHttpErrorDetails(), "");
    EXPECT_EQ(data.logCounterDown(), -1);
}

TEST(QSContextData, CounterLogLines)
{
    TestSupport::LogCapture log;
    QSContextData data;
    data.mUser = "ann";
    data.ruleCounterUp(3);
    EXPECT_EQ(data.ruleCounterDown(), 2);
    EXPECT_TRUE(log.contains("[ann] ruleCounterUp, mruleCtr= 3"));
    EXPECT_TRUE(log.contains("[ann] ruleCounterDown, mruleCtr= 2"));
    data.routeCounterUp(2);
    EXPECT_EQ(data.routeCounterDown(), 1);
    EXPECT_TRUE(log.contains("[ann] routeCounterDown, mrouteCtr= 1"));
    data.mUser.clear();
    data.getRuleCounter();
    EXPECT_TRUE(log.contains("[] getRuleCounter, mruleCtr= 2"));
}

TEST(QSContextData, FirstErrorWinsAndOthersAreFiledAsHttp500)
{
    QSContextData data;
    data.setHttpCode(boost::system::error_code(), "nothing");
    EXPECT_EQ(data.getHttpCode().value(), 0) << "an empty code changes nothing";
    EXPECT_EQ(data.getHttpErrorDetails(), "");

    data.setHttpCode(urdl::http::make_error_code(404), "not here");
    data.setHttpCode(urdl::http::make_error_code(500), "later");
    EXPECT_TRUE(isHttp(data.getHttpCode(), 404));
    EXPECT_EQ(data.getHttpErrorDetails(), "not here");

    data.clearHttpCode();
    EXPECT_EQ(data.getHttpCode().value(), 0);
    EXPECT_EQ(data.getHttpErrorDetails(), "");
    data.setHttpCode(boost::asio::error::connection_refused, "refused");
    EXPECT_TRUE(isHttp(data.getHttpCode(), 500));
    EXPECT_EQ(data.getHttpErrorDetails(), "refused");
}

TEST(QSContextData, RuleAndRouteAnswersAreCopies)
{
    QSContextData data;
    pt::ptree rule;
    rule.put("Name", "pace");
    data.addRuleResponse("/rules/1", rule);
    pt::ptree copy = data.getRuleTree("/rules/1");
    copy.put("Name", "changed");
    EXPECT_EQ(data.getRuleTree("/rules/1").get<std::string>("Name"), "pace");

    EXPECT_TRUE(data.getRuleTree("/rules/unknown").empty());
    rule.put("Name", "replaced");
    data.addRuleResponse("/rules/unknown", rule);
    EXPECT_EQ(data.getRuleTree("/rules/unknown").get<std::string>("Name"), "replaced");

    pt::ptree points;
    points.put("p", "1");
    data.saveRoutePointsResponse("none", points);
    EXPECT_TRUE(data.getSavedRouteResponses().empty());
    data.saveRouteResponse("r", {});
    data.saveRoutePointsResponse("r", points);
    EXPECT_EQ(data.getSavedRouteResponses().at("r").routePoints.get<std::string>("p"), "1");
}

TEST(QSContextData, MovesAndCallback)
{
    QSContextData data;
    data.newMoveSynced(); // no counter: nothing happens
    std::int32_t moves = 5;
    data.mMovesSynced = &moves;
    data.newMoveSynced();
    data.newMoveSynced();
    EXPECT_EQ(moves, 7);

    bool called = false;
    data.setQVConnCallback([&](Vivoda::ReturnCode, std::string, std::string,
                               const boost::system::error_code&) { called = true; });
    data.setHttpCode(urdl::http::make_error_code(404), "x");
    data.ruleCounterUp(1);
    EXPECT_FALSE(called);
}

// Four threads use every guarded operation at once (run it under the tsan preset too): the
// counters end where the arithmetic says and the first error stays.
TEST(QSContextData, FourThreads)
{
    QSContextData data;
    data.mConnection = boost::make_shared<Vivoda::QVConn>();
    constexpr int kRounds = 400;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < 4) {
            }
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = "/rules/" + std::to_string((t * kRounds + i) % 7);
                data.ruleCounterUp(2);
                data.ruleCounterDown();
                pt::ptree tree;
                tree.put("t", t);
                data.addRuleResponse(key, tree);
                data.getRuleTree(key);
                data.setProcessedRulesStatus(Vivoda::RC_OK);
                data.getProcessedRulesStatus();
                data.routeCounterUp(1);
                data.saveRouteResponse(key, {});
                data.saveRoutePointsResponse(key, tree);
                data.getSavedRouteResponses();
                data.setProcessedRoutesStatus(Vivoda::RC_OK);
                data.getProcessedRoutesStatus();
                data.logCounterDown();
                data.setHttpCode(urdl::http::make_error_code(400 + t), "thread " + std::to_string(t));
                data.getHttpCode();
                data.getHttpErrorDetails();
                data.getQVConnection();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(data.getRuleCounter(), 4 * kRounds);
    EXPECT_EQ(data.routeCounterDown(), 4 * kRounds - 1);
    EXPECT_EQ(data.logCounterDown(), -4 * kRounds - 1);
    const int status = data.getHttpCode().value();
    EXPECT_GE(status, 400);
    EXPECT_LE(status, 403);
    EXPECT_EQ(data.getHttpErrorDetails(), "thread " + std::to_string(status - 400));
}

} // namespace
