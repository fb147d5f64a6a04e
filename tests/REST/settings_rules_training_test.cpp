// The rule steps, the user-device rules steps and the training-program steps against a
// recording endpoint client.
#include <memory>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "SettingsTestSupport.h"
#include "platform/http/http_options.h"

namespace
{

using namespace zibtest;
using Vivoda::ReturnCode;

// Fixture for the rule steps. SetUp loads the adapter definitions before any step runs, because
// the StepsWithoutAdapters test below shows that the conversion steps fail without them. The
// fixture members are constructed anew for each test.
class RuleSteps : public ::testing::Test
{
  protected:
    void SetUp() override { loadAdapters(); }
    // Collects the log lines written during the test, so that lineEndsWith and contains can check
    // the exact tail of a message.
    TestSupport::LogCapture log;
    // Holds the shared context data (data), the recording connection (conn) whose answers are
    // queued by request name, and the device tree (device) that the steps write into.
    SettingsRun r;
};

// GetRulesContext converts each element of the answer array into a Rule child under Rules. Its
// numeric RuleID comes out as text, and its Binary array becomes a trailing Binary child.
TEST_F(RuleSteps, GetRulesConvertsEachRuleAndItsBinaryTexts)
{
    // The rule type is sent as the request target, which is checked below against the first
    // recorded call.
    r.data->mRuleType = "pace";
    r.conn->queue("getRules", Vivoda::RC_OK,
                  R"([{"RuleID":4711,"Name":"Lap pace","Binary":["AQ","Ag"]},{"RuleID":5,"Name":"b"}])");
    Vivoda::GetRulesContext context;
    context.run(r.data);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_EQ(r.conn->calls.at(0).target, "pace");
    const pt::ptree& rules = r.data->mUserDeviceTree.get_child("Rules");
    ASSERT_EQ(childCount(rules, "Rule"), 2u);
    // The first Rule in the tree corresponds to the first array element, because conversion keeps
    // the answer's order.
    const pt::ptree& first = rules.begin()->second;
    EXPECT_EQ(first.get<std::string>("id"), "4711");
    EXPECT_EQ(first.get<std::string>("name"), "Lap pace");
    // Binary must be the last child of the converted rule, not merely present, so a change in
    // member order breaks this check.
    const auto binary = std::prev(first.end());
    EXPECT_EQ(binary->first, "Binary");
    EXPECT_EQ(values(binary->second, "Binary"), (std::vector<std::string>{"AQ", "Ag"}));
    // The second answer element has no Binary member, and its converted rule must get no empty
    // Binary child in its place.
    EXPECT_FALSE(std::next(rules.begin())->second.get_child_optional("Binary"));
}

// Each row gives the queued status and body, then the expected mResult, the code the step returns,
// and the number of Rules nodes. For example, "{}" is valid JSON but not an array, so the result
// is 417, the return is 500 and no Rules node is added. A 401 or 409 answer passes through
// unchanged as both the result and the return.
TEST_F(RuleSteps, GetRulesAnswers)
{
    struct Case {
        ReturnCode code;
        const char* body;
        ReturnCode result;
        ReturnCode returned;
        std::size_t lists;
    } cases[] = {
        {Vivoda::RC_OK, "[]", Vivoda::RC_OK, Vivoda::RC_OK, 1},
        {Vivoda::RC_OK, "{}", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_SERVER_ERROR, 0},
        {Vivoda::RC_OK, "no json", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_SERVER_ERROR, 0},
        {Vivoda::RC_UNAUTHORIZED, "", Vivoda::RC_UNAUTHORIZED, Vivoda::RC_UNAUTHORIZED, 0},
        {Vivoda::RC_CONFLICT, "", Vivoda::RC_CONFLICT, Vivoda::RC_CONFLICT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
        // A separate capture per case, so the refusal check only sees the lines this case wrote.
        TestSupport::LogCapture caseLog;
        // A fresh run per case, so a Rules node left by an earlier row cannot satisfy the count.
        SettingsRun run;
        run.conn->queue("getRules", c.code, c.body);
        Vivoda::GetRules step;
        EXPECT_EQ(step.run(run.data), c.returned);
        EXPECT_EQ(run.data->mResult, c.result);
        // An empty array still yields one, empty, Rules node, which is the 1 in the first row.
        EXPECT_EQ(run.data->mUserDeviceTree.count("Rules"), c.lists);
        // Unlike PostRule, which logs a "Not authorized" line on 401, GetRules writes no refusal
        // text.
        EXPECT_FALSE(caseLog.contains("Not authorized")) << "GetRules logs no refusal";
    }
}

// A PostRule answer of 409 means the rule is already present. The step logs that and records
// success, but still returns 409, and it leaves the user-device tree empty.
TEST_F(RuleSteps, PostRule)
{
    // The device tree in info syntax. Its name value is what appears as the Name member of the
    // posted JSON body.
    r.device = info("id 0 name Pace public 0 binarydata { byte 1 byte 2 }");
    r.conn->queue("postRule", Vivoda::RC_CONFLICT);
    Vivoda::PostRuleContext context;
    EXPECT_EQ(context.run(r.data), Vivoda::RC_CONFLICT);
    // The result is OK even though the returned code is 409. The returned code is what selects the
    // next transition.
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_TRUE(lineEndsWith(log, "[ann] PostRule response, Rule already in Qovelo. Continuing from next."));
    EXPECT_TRUE(r.data->mUserDeviceTree.empty());
    const auto body = nlohmann::json::parse(r.conn->calls.at(0).body);
    EXPECT_EQ(body["Name"], "Pace");
    EXPECT_TRUE(log.contains("[ann] run, Sending rule to qovelo..."));

    // The same data object is reused, so each following answer builds on what the previous one
    // wrote into mUserDeviceTree.
    Vivoda::PostRule step;
    // A 200 answer holding an object copies its members into the tree, for example RuleURI
    // "/rules/9".
    r.conn->queue("postRule", Vivoda::RC_OK, R"({"RuleID":9,"RuleURI":"/rules/9"})");
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mUserDeviceTree.get<std::string>("RuleURI"), "/rules/9");
    // An empty body on 200 is not parsed, so RuleID keeps the value 9 from the previous answer.
    r.conn->queue("postRule", Vivoda::RC_OK, "");
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mUserDeviceTree.get<std::string>("RuleID"), "9") << "an empty answer changes nothing";

    // An array cannot be read as the expected object. This becomes a return of 500, a result of
    // 417 and an HTTP code of 500, with the exception text logged.
    r.conn->queue("postRule", Vivoda::RC_OK, "[1]");
    EXPECT_EQ(step.run(r.data), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_EQ(r.data->getHttpCode().value(), 500);
    EXPECT_TRUE(log.contains("PostRule response Exception"));

    // 400 and 401 pass through unchanged as both return and result, and each writes its own
    // message, checked below.
    for (ReturnCode refused : {Vivoda::RC_BAD_REQUEST, Vivoda::RC_UNAUTHORIZED}) {
        r.conn->queue("postRule", refused);
        EXPECT_EQ(step.run(r.data), refused);
        EXPECT_EQ(r.data->mResult, refused);
    }
    EXPECT_TRUE(lineEndsWith(log, "[ann] PostRule response Bad Request"));
    EXPECT_TRUE(lineEndsWith(log,
                             "[ann] PostRule response Not authorized. You need to go to qovelo and allow "
                             "access from this software."));
}

// The conversion fails before any request is built, so the step reports 400 and the connection
// records no call.
TEST_F(RuleSteps, PostRuleThatCannotBeConverted)
{
    // A rule whose members cannot form one JSON object: "X" is text and a parent at once.
    ASSERT_TRUE(ServiceAdapterFactory::appInstance()->init(std::string(
        R"(<adapters><service name="Qovelo"><tree name="rule" format="2">
             <node key="a" target="X" type="string"/><node key="b" target="X.Y" type="string"/>
           </tree></service></adapters>)")));
    // Both a and b are present, so both adapter nodes apply and their targets collide.
    r.device = info("a 1 b 2");
    Vivoda::PostRule step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(r.data->getHttpCode().value(), 400);
    EXPECT_TRUE(r.conn->calls.empty());
}

// DeleteRule sends to "/rules/" followed by mRuleUri, encoded as a single path segment. For
// "../userdevices/1?x", each "/" becomes %2F and "?" becomes %3F, while the dots stay as they are.
TEST_F(RuleSteps, DeleteRule)
{
    Vivoda::DeleteRuleContext context;
    r.data->mRuleUri = "r";
    context.run(r.data);
    EXPECT_EQ(r.conn->calls.at(0).target, "/rules/r");
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_TRUE(log.contains("[ann] run, Deleting rule r from qovelo..."));

    Vivoda::DeleteRule step;
    r.data->mRuleUri = "../userdevices/1?x";
    step.run(r.data);
    EXPECT_EQ(r.conn->calls.at(1).target, "/rules/..%2Fuserdevices%2F1%3Fx") << "one path segment";

    // A 409 answer from the delete request passes through as both return and result.
    r.conn->queue("deleteUri", Vivoda::RC_CONFLICT);
    r.data->mRuleUri = "r";
    EXPECT_EQ(step.run(r.data), Vivoda::RC_CONFLICT);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_CONFLICT);

    // Clearing the log makes the "Deleting rule" check below see only the run with an empty URI.
    log.clear();
    // An empty URI ends the step with OK and sends nothing. The call count stays at 3, one for
    // each earlier run.
    r.data->mRuleUri.clear();
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_EQ(r.conn->calls.size(), 3u);
    EXPECT_FALSE(log.contains("Deleting rule"));
}

// The inner braces end the context's life before the log is read. After the clear, the only lines
// left are the ones written by destruction.
TEST_F(RuleSteps, RuleContextsLogAndDestroyInOrder)
{
    {
        Vivoda::GetRulesContext context;
        EXPECT_EQ(context.getID(), "GetRulesContext");
        context.response(r.data, Vivoda::RC_CONFLICT, "", "");
        // response with 409 and no text logs "RetCode(409)" followed by a trailing space.
        EXPECT_TRUE(lineEndsWith(log, "[ann] GetRulesContext response RetCode(409) "));
        log.clear();
    }
    const auto lines = log.lines();
    std::vector<std::string> tails;
    // Every line is matched against every tail by suffix, so the collected order follows the log
    // order. The size check keeps the subtraction from wrapping when a line is shorter than the
    // tail.
    for (const std::string& line : lines)
        for (const char* tail : {"~GetRulesContext", "~RulesContext", "~ActivityContext", "clear"})
            if (line.size() >= std::strlen(tail) &&
                line.compare(line.size() - std::strlen(tail), std::string::npos, tail) == 0)
                tails.push_back(tail);
    // The destructors log from the most derived class down to ActivityContext, and then a clear
    // line.
    EXPECT_EQ(tails,
              (std::vector<std::string>{"~GetRulesContext", "~RulesContext", "~ActivityContext", "clear"}));
}

// Without the adapter service every adapter step fails in order and leaves the tree alone.
TEST(StepsWithoutAdapters, FailInOrder)
{
    // Held through the Operation base, so that every step is run and identified in the same way.
    std::vector<std::unique_ptr<StateMachine::Operation>> steps;
    steps.push_back(std::make_unique<Vivoda::ConvertSettings>());
    steps.push_back(std::make_unique<Vivoda::UpdateSettings>());
    steps.push_back(std::make_unique<Vivoda::CreateDevice>());
    steps.push_back(std::make_unique<Vivoda::GetRules>());
    steps.push_back(std::make_unique<Vivoda::PostRule>());
    steps.push_back(std::make_unique<Vivoda::HandleTrainingProgram>());
    steps.push_back(std::make_unique<Vivoda::HandleCustomModes>());
    for (const auto& step : steps) {
        SCOPED_TRACE(step->getID());
        SettingsRun run;
        // Each input a step might read is filled in: a custom mode, plan text, member text and a
        // queued rule list. This way each failure comes from the missing adapters, not from
        // missing input.
        run.data->mUserDeviceTree = info("Settings { CustomModes { \"\" { Name M } } }");
        run.data->mTrainingPlanText = "[]";
        run.data->mMemberText = "{}";
        run.conn->queue("getRules", Vivoda::RC_OK, "[]");
        // The result is preset to OK, so the 417 checked afterwards must have been written by the
        // step.
        run.data->mResult = Vivoda::RC_OK;
        // A copy of the device tree, used to prove that the failing step left it unchanged.
        const pt::ptree before = run.device;
        EXPECT_EQ(step->run(run.data), Vivoda::RC_SERVER_ERROR);
        EXPECT_EQ(run.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
        EXPECT_EQ(run.data->getHttpCode().value(), 500);
        EXPECT_EQ(run.device, before);
        // GetRules sends its request before converting the answer, so it is the only step with a
        // recorded call.
        EXPECT_EQ(run.conn->calls.size(), step->getID() == "GetRules" ? 1u : 0u);
    }
}

// ---- user-device rules ----

TEST_F(RuleSteps, UserDeviceRulesNeedAPositiveFirstId)
{
    // The first record has an empty RuleIDs and the second starts with id 0. The third has a
    // positive id but no RulesURI. In each case GetUserDeviceRules sends nothing, and
    // HandleUserDeviceRules leaves both rule branches present but empty.
    for (const char* record : {"Settings { RuleIDs \"\" }", "Settings { RuleIDs { RuleIDs 0 RuleIDs 5 } }",
                               "Settings { RuleIDs { RuleIDs 5 } }"}) {
        SCOPED_TRACE(record);
        SettingsRun run;
        run.data->mUserDeviceTree = info(record);
        // A stale tml rule entry, which must be gone afterwards.
        run.device.put("tml.DeviceSettings.Rules.Id", "3");
        Vivoda::GetUserDeviceRules get;
        EXPECT_EQ(get.run(run.data), Vivoda::RC_OK);
        EXPECT_TRUE(run.conn->calls.empty());
        Vivoda::HandleUserDeviceRules handle;
        EXPECT_EQ(handle.run(run.data), Vivoda::RC_OK);
        EXPECT_TRUE(run.device.get_child("userdevicerules").empty());
        EXPECT_TRUE(run.device.get_child("tml.DeviceSettings.Rules").empty());
    }
}

TEST_F(RuleSteps, UserDeviceRulesIntoTheTree)
{
    // The record gives rule id 5 and the URI that GetUserDeviceRules requests. The second answer
    // element lacks RuleID, Type and Binary.
    r.data->mUserDeviceTree = info("Settings { RuleIDs { RuleIDs 5 } RulesURI /userdevices/SYNC0001/rules }");
    r.conn->queue("getRule", Vivoda::RC_OK,
                  R"([{"RuleID":5,"Name":"a","Type":"t","ActivityID":300,"Binary":[1,2]},
                      {"Name":"b","ActivityID":7}])");
    // Stale entries in both branches, which HandleUserDeviceRules must replace.
    r.device.put("userdevicerules.old", "x");
    r.device.put("tml.DeviceSettings.Rules.Id", "3");
    Vivoda::GetUserDeviceRules get;
    EXPECT_EQ(get.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_EQ(r.conn->calls.at(0).target, "/userdevices/SYNC0001/rules");
    Vivoda::HandleUserDeviceRules handle;
    EXPECT_EQ(handle.run(r.data), Vivoda::RC_OK);
    // Missing members take defaults: id becomes 0, type becomes an empty string, and binarydata
    // becomes empty. An ActivityID of 300 becomes activityid 1, while 7 stays 7. A Binary array
    // becomes a binarydata list.
    EXPECT_EQ(infoText(r.device.get_child("userdevicerules")),
              infoText(info(R"(rule { id 5 name a type t activityid 1 binarydata { Binary 1 Binary 2 } }
                               rule { id 0 name b type "" activityid 7 binarydata "" })")));
    // The tml rule ids follow the answer order, with the missing RuleID written as 0.
    EXPECT_EQ(values(r.device.get_child("tml.DeviceSettings.Rules"), "Id"),
              (std::vector<std::string>{"5", "0"}));

    // A run whose device tree has no tml branch. The answer is copied in under the same URI key,
    // so no request is needed, and HandleUserDeviceRules does not create a tml branch.
    SettingsRun noTml;
    noTml.data->mUserDeviceTree = r.data->mUserDeviceTree;
    noTml.data->addRuleResponse("/userdevices/SYNC0001/rules",
                                r.data->getRuleTree("/userdevices/SYNC0001/rules"));
    EXPECT_EQ(handle.run(noTml.data), Vivoda::RC_OK);
    EXPECT_FALSE(noTml.device.get_child_optional("tml"));
}

// A 404 passes through. A non-array or truncated body gives 500. Each case sets the result to 417
// and stores no rule tree under the URI.
TEST_F(RuleSteps, UserDeviceRuleListFailures)
{
    struct Case {
        ReturnCode code;
        const char* body;
        ReturnCode returned;
    } cases[] = {
        {Vivoda::RC_NOT_FOUND, "", Vivoda::RC_NOT_FOUND},
        {Vivoda::RC_OK, "{}", Vivoda::RC_SERVER_ERROR},
        {Vivoda::RC_OK, "[1,", Vivoda::RC_SERVER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SettingsRun run;
        run.data->mUserDeviceTree = info("Settings { RuleIDs { RuleIDs 5 } RulesURI /x }");
        run.conn->queue("getRule", c.code, c.body);
        Vivoda::GetUserDeviceRules get;
        EXPECT_EQ(get.run(run.data), c.returned);
        EXPECT_EQ(run.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
        EXPECT_TRUE(run.data->getRuleTree("/x").empty());
    }
}

// ---- training program ----

class Training : public RuleSteps
{
  protected:
    // The plan request window is computed from the injected clock, so a fixed day makes the
    // request targets exact.
    void SetUp() override
    {
        RuleSteps::SetUp();
        Vivoda::GetTPPlan::setClock([] { return boost::gregorian::date(2024, 8, 31); });
    }
    // An empty function resets the clock, so later tests in this program do not see the fixed day.
    void TearDown() override { Vivoda::GetTPPlan::setClock({}); }
};

// The target holds start, end, maximum count and language, separated by spaces. The end is six
// months after the start, clamped to the last day of the shorter month, and the count is 60.
// Without a Language setting the target ends in a space.
TEST_F(Training, PlanWindowAndLanguage)
{
    Vivoda::GetTPPlan plan;
    EXPECT_EQ(plan.run(r.data), Vivoda::RC_OK);
    r.data->mUserDeviceTree = info("Settings { Language fi }");
    plan.run(r.data);
    EXPECT_EQ(r.conn->calls.at(0).target, "2024-08-31 2025-02-28 60 ");
    EXPECT_EQ(r.conn->calls.at(1).target, "2024-08-31 2025-02-28 60 fi");

    // A 404 passes through, and the plan text stored before the run is left as it was.
    r.conn->queue("getTrainingPlan", Vivoda::RC_NOT_FOUND, "nothing");
    r.data->mTrainingPlanText = "kept";
    EXPECT_EQ(plan.run(r.data), Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.data->mTrainingPlanText, "kept");
}

// An empty plan list empties tml.Plans, dropping the preset plan. Two plans give two Plan
// children, and a path lookup finds the first one, ID 77. The member's HRZones land under
// Personal.HeartRateZones.
TEST_F(Training, PlansAndMemberIntoTheTree)
{
    Vivoda::HandleTrainingProgram step;
    r.device.put("tml.Plans.Plan.ID", "1");
    r.data->mTrainingPlanText = "[]";
    r.data->mMemberText = "{}";
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_TRUE(r.device.get_child("tml.Plans").empty());

    r.data->mTrainingPlanText = R"([{"ID":77,"Date":"2016-05-02"},{"ID":78,"Date":"2016-05-04"}])";
    r.data->mMemberText = R"({"HRZones":{"Hard":70}})";
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(values(r.device.get_child("tml.Plans"), "Plan").size(), 2u);
    EXPECT_EQ(r.device.get<std::string>("tml.Plans.Plan.ID"), "77");
    EXPECT_TRUE(r.device.get_child_optional("tml.DeviceSettings.Personal.HeartRateZones.Hard"));
}

// Every case returns 500 with a result of 417. Only a plan without member data produces a details
// text. Empty, truncated, wrongly typed and trailing-text inputs leave the details empty.
TEST_F(Training, FailuresOfTheConversion)
{
    struct Case {
        const char* plans;
        const char* member;
        const char* details;
    } cases[] = {
        {R"([{"ID":77}])", "", "Missing member data in plan object"},
        {"", "{}", ""},
        {"[", "{}", ""},
        {"[]", "", ""},
        {"[]", "[]", ""},
        // Text after the plan list must not reach the work tree as a member of its own.
        {R"([], "x": {})", "{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plans) + " / " + c.member);
        SettingsRun run;
        run.data->mTrainingPlanText = c.plans;
        run.data->mMemberText = c.member;
        run.data->mResult = Vivoda::RC_OK;
        Vivoda::HandleTrainingProgram step;
        EXPECT_EQ(step.run(run.data), Vivoda::RC_SERVER_ERROR);
        EXPECT_EQ(run.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
        EXPECT_EQ(run.data->getHttpCode().value(), 500);
        EXPECT_EQ(run.data->getHttpErrorDetails(), c.details);
    }
}

} // namespace
