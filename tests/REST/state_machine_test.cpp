// The activity state machine: transitions, the normal end by a missing transition, waiting and
// resumption through a data class that delivers answers later, exceptions and handleException.
#include <deque>
#include <map>
#include <stdexcept>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "REST/QVConn.h"
#include "REST/StateMachine.h"
#include "REST/VivodaException.h"
#include "platform/http/http_options.h"
#include "tests/TestSupport.h"

namespace
{

using StateMachine::ActivityContext;
using StateMachine::ActivityContextData;
using StateMachine::ActivityContextException;
using StateMachine::Operation;
using Vivoda::ReturnCode;

// A data class that keeps the answer callback the activity installs, so a test can deliver the
// answer later, as an asynchronous client would.
class LaterData : public ActivityContextData
{
  public:
    // One rule tree per name. A later answer under the same name replaces the earlier one.
    void addRuleResponse(const std::string& name, const boost::property_tree::ptree& tree) override
    {
        mRules[name] = tree;
    }
    // operator[] inserts an empty tree for an unknown name, so the lookup never fails.
    boost::property_tree::ptree getRuleTree(const std::string& name) override { return mRules[name]; }
    void ruleCounterUp(int n) override { mRuleCounter += n; }
    // Pre-decrement, so the count left after the decrement is returned.
    int ruleCounterDown() override { return --mRuleCounter; }
    int getRuleCounter() override { return mRuleCounter; }
    void setProcessedRulesStatus(ReturnCode code) override { mRulesStatus = code; }
    ReturnCode getProcessedRulesStatus() override { return mRulesStatus; }
    void setLogCounter(int n) override { mLogCounter = n; }
    int logCounterDown() override { return --mLogCounter; }
    void newMoveSynced() override {}
    void saveRouteResponse(const std::string& name, const RouteInfo& route) override
    {
        mRoutes[name] = route;
    }
    // Only updates a route saved earlier. Points for an unknown name are dropped, which the last
    // test checks.
    void saveRoutePointsResponse(const std::string& name, const boost::property_tree::ptree& points) override
    {
        if (auto it = mRoutes.find(name); it != mRoutes.end())
            it->second.routePoints = points;
    }
    std::map<std::string, RouteInfo> getSavedRouteResponses() override { return mRoutes; }
    void routeCounterUp(int n) override { mRouteCounter += n; }
    int routeCounterDown() override { return --mRouteCounter; }
    void setProcessedRoutesStatus(ReturnCode code) override { mRoutesStatus = code; }
    ReturnCode getProcessedRoutesStatus() override { return mRoutesStatus; }
    // No connection, so any step that needs one cannot be run with this data.
    boost::shared_ptr<Vivoda::QVConn> getQVConnection() override { return {}; }
    void setQVConnCallback(QVConnCallback callback) override { mCallback = std::move(callback); }
    // The first error wins. Once mHttpCode holds a nonzero code, later calls change neither the
    // code nor the details.
    void setHttpCode(const boost::system::error_code& error, std::string details) override
    {
        if (mHttpCode)
            return;
        mHttpCode = error;
        mHttpErrorDetails = std::move(details);
    }
    boost::system::error_code getHttpCode() override { return mHttpCode; }
    std::string getHttpErrorDetails() override { return mHttpErrorDetails; }

    // Delivers an answer "later": the activity continues on this thread.
    void deliver(ReturnCode code, const std::string& body)
    {
        // Fails the test if the activity installed no callback, since there is then no answer
        // path.
        ASSERT_TRUE(mCallback);
        // Passes an empty status text and no transport error, as a completed request would.
        mCallback(code, std::string(), body, boost::system::error_code());
    }

  private:
    std::map<std::string, boost::property_tree::ptree> mRules;
    std::map<std::string, RouteInfo> mRoutes;
    int mRuleCounter = 0, mLogCounter = 0, mRouteCounter = 0;
    // Both statuses start at RC_WAIT until a step records an outcome.
    ReturnCode mRulesStatus = Vivoda::RC_WAIT, mRoutesStatus = Vivoda::RC_WAIT;
    QVConnCallback mCallback;
};

// A step that returns the codes of its script in turn (or throws), and records its answers.
class ScriptedStep : public Operation
{
  public:
    // A default Action returns RC_OK without throwing, which is also what run uses once the script
    // is exhausted.
    struct Action {
        ReturnCode code = Vivoda::RC_OK;
        enum { Return, ThrowVivoda, ThrowStd } kind = Return;
    };
    ScriptedStep(std::string id, std::deque<Action> script) : mId(std::move(id)), mScript(std::move(script))
    {
    }

    std::string getID() const override { return mId; }
    // Counts every call, including those that throw, so the tests can prove that a step never ran.
    ReturnCode run(boost::shared_ptr<ActivityContextData>) override
    {
        ++runs;
        const Action action = mScript.empty() ? Action{} : mScript.front();
        if (!mScript.empty())
            mScript.pop_front();
        // Raised with HTTP 409 and a body, which the state machine is expected to record through
        // setHttpCode.
        if (action.kind == Action::ThrowVivoda)
            throw Vivoda::VivodaException(urdl::http::make_error_code(409), "conflict body");
        // An error of a different type, which the state machine must let pass out.
        if (action.kind == Action::ThrowStd)
            throw std::runtime_error("not a transport failure");
        return action.code;
    }
    // Records each delivered body and stores the code as the result, as a real step's answer
    // handler would.
    ReturnCode response(boost::shared_ptr<ActivityContextData> data, ReturnCode code, std::string,
                        std::string body) override
    {
        answers.push_back(body);
        data->mResult = code;
        return code;
    }

    int runs = 0;
    std::vector<std::string> answers;

  private:
    std::string mId;
    std::deque<Action> mScript;
};

// An activity as the facades build them: its own run installs async_response on the data.
class TestActivity : public ActivityContext,
                     public Operation,
                     public boost::enable_shared_from_this<TestActivity>
{
  public:
    // Called from init to register the steps and transitions, so each test builds its own graph.
    std::function<void(TestActivity&)> setup;
    // The id of the state that run starts in.
    std::string first;

    void init() override { setup(*this); }
    std::string getID() const override { return "TestActivity"; }
    // Order matters: the data is kept first, because async_response uses it. The steps are then
    // registered, and the callback is installed before the first step runs. The callback captures
    // a raw this, so the fixture's shared pointer must keep the activity alive until every answer
    // is delivered.
    ReturnCode run(boost::shared_ptr<ActivityContextData> data) override
    {
        mData = data;
        init();
        data->setQVConnCallback([this](ReturnCode code, std::string text, std::string body,
                                       const boost::system::error_code& error) {
            async_response(code, std::move(text), std::move(body), error);
        });
        return ActivityContext::run(data, first);
    }
    ReturnCode response(boost::shared_ptr<ActivityContextData>, ReturnCode code, std::string,
                        std::string) override
    {
        // The current step's id and the code choose the next transition.
        continue_(mCurrentOperation->getID(), code);
        return code;
    }
    void async_response(ReturnCode code, std::string text, std::string body,
                        const boost::system::error_code&) override
    {
        // The step handles the body first, then the activity moves on by the step's id and the
        // delivered code.
        mCurrentOperation->response(mData, code, text, body);
        continue_(mCurrentOperation->getID(), code);
    }
    using ActivityContext::run;
};

using Action = ScriptedStep::Action;

// The number of exit callbacks and the last code. RC_WAIT marks a callback that never came.
struct Exit {
    int calls = 0;
    ReturnCode code = Vivoda::RC_WAIT;
};

class StateMachineTest : public ::testing::Test
{
  protected:
    // This user appears as the "[user]" prefix in the expected log lines.
    void SetUp() override { data->mUser = "user"; }

    boost::shared_ptr<ScriptedStep> step(const std::string& id, std::deque<Action> script = {})
    {
        return boost::make_shared<ScriptedStep>(id, std::move(script));
    }
    // With exitOnRun true, an activity that finishes inside run also calls the exit function. With
    // false, only an end reached through continue_ calls it.
    void watchExit(bool exitOnRun)
    {
        activity->setActivityExitFunction(
            [this](boost::shared_ptr<ActivityContextData>, ReturnCode code, std::string, std::string) {
                ++exit.calls;
                exit.code = code;
            },
            exitOnRun);
    }

    TestSupport::LogCapture log;
    boost::shared_ptr<LaterData> data = boost::make_shared<LaterData>();
    boost::shared_ptr<TestActivity> activity = boost::make_shared<TestActivity>();
    Exit exit;
};

// A lone step with no transition for its code ends the activity normally with that code. The
// missing transition is logged under code 200.
TEST_F(StateMachineTest, OneStepWithoutTransitionEndsWithItsCode)
{
    for (const bool exitOnRun : {false, true}) {
        // The log, the activity and the exit record are reset, so each iteration's checks see only
        // its own run.
        TestSupport::CapturedLog::clear();
        activity = boost::make_shared<TestActivity>();
        exit = Exit{};
        auto post = step("PostTimeline", {{Vivoda::RC_OK}});
        activity->first = "PostTimeline";
        activity->setup = [&](TestActivity& a) { a.registerOperation(post); };
        watchExit(exitOnRun);
        EXPECT_EQ(activity->run(data), Vivoda::RC_OK);
        EXPECT_EQ(post->runs, 1);
        EXPECT_TRUE(TestSupport::CapturedLog::contains(
            "[user] run Exception: transition \"200\" is not in the transition registry for state "
            "\"PostTimeline\""));
        EXPECT_EQ(exit.calls, exitOnRun ? 1 : 0);
        if (exitOnRun) {
            EXPECT_EQ(exit.code, Vivoda::RC_OK);
        }
    }
}

// The codes chain the steps: 404 leads from a to b, and OK leads from b to c. The 202 from c has
// no transition, so run returns 202, and the OK edge to never is not taken.
TEST_F(StateMachineTest, FollowsTransitionsByCode)
{
    auto a = step("GetUserDevice", {{Vivoda::RC_NOT_FOUND}});
    auto b = step("CreateNotFoundDevice", {{Vivoda::RC_OK}});
    auto c = step("UpdateUserDevice", {{Vivoda::RC_ACCEPTED}});
    auto never = step("Never");
    activity->first = "GetUserDevice";
    activity->setup = [&](TestActivity& t) {
        for (auto s : {a, b, c, never})
            t.registerOperation(s);
        t.registerTransition(a, Vivoda::RC_OK, never);
        t.registerTransition(a, Vivoda::RC_NOT_FOUND, b);
        t.registerTransition(b, Vivoda::RC_OK, c);
    };
    EXPECT_EQ(activity->run(data), Vivoda::RC_ACCEPTED);
    EXPECT_EQ(a->runs + b->runs + c->runs, 3);
    EXPECT_EQ(never->runs, 0);
    EXPECT_TRUE(
        TestSupport::CapturedLog::contains("transition \"202\" is not in the transition registry for state "
                                           "\"UpdateUserDevice\""));
}

// Both steps share one id, so the second registration replaces the first. The second transition
// for the same code likewise replaces the first, so y runs instead of x.
TEST_F(StateMachineTest, LaterRegistrationsReplaceEarlierOnes)
{
    auto first = step("Step", {{Vivoda::RC_OK}});
    auto second = step("Step", {{Vivoda::RC_NOT_FOUND}});
    auto x = step("X"), y = step("Y");
    activity->first = "Step";
    activity->setup = [&](TestActivity& t) {
        t.registerOperation(first);
        t.registerOperation(second);
        for (auto s : {x, y})
            t.registerOperation(s);
        t.registerTransition(second, Vivoda::RC_NOT_FOUND, x);
        t.registerTransition(second, Vivoda::RC_NOT_FOUND, y);
    };
    activity->run(data);
    EXPECT_EQ(first->runs, 0);
    EXPECT_EQ(second->runs, 1);
    EXPECT_EQ(x->runs, 0);
    EXPECT_EQ(y->runs, 1);
}

// The waiting path: a step returns 0, the answer arrives later through the data's callback, the
// activity resumes with continue_ and calls the exit function at its end.
TEST_F(StateMachineTest, WaitsAndResumesWhenTheAnswerComesLater)
{
    // A step that returns RC_WAIT ends run with RC_WAIT. Nothing is logged as an exception and the
    // exit function is not called.
    auto ask = step("GetRoutes", {{Vivoda::RC_WAIT}});
    auto next = step("GetRoutePoints", {{Vivoda::RC_WAIT}});
    activity->first = "GetRoutes";
    activity->setup = [&](TestActivity& t) {
        t.registerOperation(ask);
        t.registerOperation(next);
        t.registerTransition(ask, Vivoda::RC_OK, next);
    };
    watchExit(false);
    EXPECT_EQ(activity->run(data), Vivoda::RC_WAIT);
    EXPECT_FALSE(TestSupport::CapturedLog::contains("Exception"));
    EXPECT_EQ(exit.calls, 0);

    // continue_ with RC_WAIT does not advance to the next step.
    activity->continue_("GetRoutes", Vivoda::RC_WAIT); // a 0 answer changes nothing
    EXPECT_EQ(next->runs, 0);

    // The OK answer reaches ask's response, the OK transition runs next, and next waits again.
    data->deliver(Vivoda::RC_OK, "{\"routes\":1}");
    EXPECT_EQ(ask->answers, std::vector<std::string>{"{\"routes\":1}"});
    EXPECT_EQ(next->runs, 1); // ran and waits again
    EXPECT_EQ(exit.calls, 0);

    // next records 404 as the result. There is no transition for 404, so the activity ends and
    // calls the exit function with 404.
    data->deliver(Vivoda::RC_NOT_FOUND, "");
    EXPECT_EQ(data->mResult, Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(exit.calls, 1);
    EXPECT_EQ(exit.code, Vivoda::RC_NOT_FOUND);
    EXPECT_TRUE(TestSupport::CapturedLog::contains(
        "continue_ Exception: transition \"404\" is not in the transition registry for state "
        "\"GetRoutePoints\"  mctx.use_count("));
}

// continue_ naming an unregistered state logs the error and ends the activity with the code it was
// given.
TEST_F(StateMachineTest, ContinueForAnUnknownStepLogsAndExits)
{
    activity->first = "A";
    auto a = step("A", {{Vivoda::RC_WAIT}});
    activity->setup = [&](TestActivity& t) { t.registerOperation(a); };
    watchExit(false);
    activity->run(data);
    activity->continue_("Nope", Vivoda::RC_CONFLICT);
    EXPECT_TRUE(TestSupport::CapturedLog::contains(
        "continue_ Exception: state \"Nope\" is not in the state registry  mctx.use_count("));
    EXPECT_EQ(exit.calls, 1);
    EXPECT_EQ(exit.code, Vivoda::RC_CONFLICT);
}

// B throws a transport error after A returned OK. The 409 and its body are recorded, C never runs,
// and run returns A's code.
TEST_F(StateMachineTest, TransportFailureIsRecordedAndEndsTheActivity)
{
    auto ok = step("A", {{Vivoda::RC_OK}});
    auto failing = step("B", {{Vivoda::RC_OK, Action::ThrowVivoda}});
    auto never = step("C");
    activity->first = "A";
    activity->setup = [&](TestActivity& t) {
        for (auto s : {ok, failing, never})
            t.registerOperation(s);
        t.registerTransition(ok, Vivoda::RC_OK, failing);
        t.registerTransition(failing, Vivoda::RC_OK, never);
    };
    watchExit(true);
    EXPECT_EQ(activity->run(data), Vivoda::RC_OK); // the last code a step returned
    EXPECT_EQ(data->getHttpCode(), urdl::http::make_error_code(409));
    EXPECT_EQ(data->getHttpErrorDetails(), "conflict body");
    EXPECT_EQ(never->runs, 0);
    EXPECT_EQ(exit.calls, 1);
}

// Without any code from a step, run reports 500, never a success.
TEST_F(StateMachineTest, NoCodeFromAnyStepGives500)
{
    struct Case {
        const char* start;
        std::deque<Action> script;
    };
    for (const Case& c : {Case{"Missing", {}}, Case{"A", {{Vivoda::RC_OK, Action::ThrowVivoda}}}}) {
        activity = boost::make_shared<TestActivity>();
        auto a = step("A", c.script);
        activity->first = c.start;
        activity->setup = [&](TestActivity& t) { t.registerOperation(a); };
        watchExit(true);
        EXPECT_EQ(activity->run(data), Vivoda::RC_SERVER_ERROR) << c.start;
        EXPECT_EQ(exit.code, Vivoda::RC_SERVER_ERROR) << c.start;
    }
    EXPECT_TRUE(TestSupport::CapturedLog::contains(
        "[user] run Exception: state \"Missing\" is not in the state registry"));
}

// Only the library's own exception type is caught, so a std::runtime_error reaches the caller of
// run.
TEST_F(StateMachineTest, OtherExceptionsPassOut)
{
    auto a = step("A", {{Vivoda::RC_OK, Action::ThrowStd}});
    activity->first = "A";
    activity->setup = [&](TestActivity& t) { t.registerOperation(a); };
    EXPECT_THROW(activity->run(data), std::runtime_error);
}

// A null step in registerOperation, or a null end on either side of registerTransition, throws
// ActivityContextException with a fixed message.
TEST_F(StateMachineTest, NullRegistrationsThrow)
{
    auto a = step("A");
    try {
        activity->registerOperation(nullptr);
        FAIL();
    } catch (const ActivityContextException& e) {
        EXPECT_STREQ(e.what(), "Null pointer passed to registerOperation");
    }
    for (auto [from, to] :
         {std::pair{a, boost::shared_ptr<ScriptedStep>()}, std::pair{boost::shared_ptr<ScriptedStep>(), a}}) {
        try {
            activity->registerTransition(from, Vivoda::RC_OK, to);
            FAIL();
        } catch (const ActivityContextException& e) {
            EXPECT_STREQ(e.what(), "Null pointer passed to registerTransition");
        }
    }
}

// handleException sets the HTTP code to 500 in the "HTTP" category and the result to 417. It logs
// user, step id, place and message.
TEST_F(StateMachineTest, HandleExceptionLeavesHttp500AndResult417)
{
    auto a = step("PostTimeline");
    data->mResult = Vivoda::RC_OK;
    a->handleException(data, "response", "boom");
    EXPECT_EQ(data->getHttpCode(), urdl::http::make_error_code(500));
    EXPECT_EQ(data->getHttpCode().category().name(), std::string("HTTP"));
    EXPECT_EQ(data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_TRUE(TestSupport::CapturedLog::contains("[user] PostTimeline response Exception boom"));
}

// Fresh data claims no success: the result is 500 and no HTTP error is set yet.
TEST_F(StateMachineTest, FreshDataHoldsNoSuccess)
{
    const LaterData fresh;
    EXPECT_FALSE(fresh.mFullSettings);
    EXPECT_FALSE(fresh.mTmlFormat);
    EXPECT_EQ(fresh.mResult, Vivoda::RC_SERVER_ERROR);
    EXPECT_FALSE(const_cast<LaterData&>(fresh).getHttpCode());

    // A job whose only step records nothing (as device creation does) reports 500.
    auto create = step("CreateDevice", {{Vivoda::RC_OK}});
    // ScriptedStep::run never writes mResult, because only its response does, so the initial 500
    // remains.
    activity->first = "CreateDevice";
    activity->setup = [&](TestActivity& t) { t.registerOperation(create); };
    activity->run(data);
    EXPECT_EQ(data->mResult, Vivoda::RC_SERVER_ERROR);
}

// A saved route keeps all its members. The later points replace the earlier ones, and points saved
// under an unknown name add no entry.
TEST_F(StateMachineTest, RouteInfoCopiesAllSevenMembers)
{
    ActivityContextData::RouteInfo route;
    route.uri = "/routes/1";
    route.name = "Loop";
    route.lastModificationDate = "none";
    route.routePoints.put("p", 1);
    route.distance = 5200;
    route.ascent = 80;
    route.descent = 75;
    data->saveRouteResponse("Loop", route);
    boost::property_tree::ptree points;
    points.put("q", 2);
    data->saveRoutePointsResponse("Loop", points);
    data->saveRoutePointsResponse("Other", points);
    const auto saved = data->getSavedRouteResponses();
    ASSERT_EQ(saved.size(), 1u);
    const auto& r = saved.at("Loop");
    EXPECT_EQ(r.uri + r.name + r.lastModificationDate, "/routes/1Loopnone");
    EXPECT_EQ(r.routePoints.get<int>("q"), 2);
    // 5200 + 80 + 75 = 5355, so a member lost in the copy changes the sum.
    EXPECT_EQ(r.distance + r.ascent + r.descent, 5355);
}

} // namespace
