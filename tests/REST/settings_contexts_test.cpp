// The settings activity contexts against a recording endpoint client: their names, the roads of
// the settings sync (404, 401, early ends), nesting, repeated runs and the exit function's
// weak reference.
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "SettingsTestSupport.h"

namespace
{

using namespace zibtest;
using Vivoda::ReturnCode;

// A record that names a displayed rule and a user-device rule list.
const char* const kRecord = R"({"Serial":"SYNC0001","Settings":{"Language":"de","RuleIDs":[5],
    "RulesURI":"/userdevices/SYNC0001/rules",
    "CustomModes":[{"Name":"M","DisplayedRuleURIs":"/rules/5"}]}})";

// The answers of a service that knows the device.
RecordingConn::Answer knownDevice(const RecordingConn::Call& call)
{
    // The fallback answers every call that has no queued answer. It returns the record for each
    // fetch, a rule object or rule list for getRule, one plan, a member with zones, and "{}" for
    // anything else.
    if (call.op == "getUserdevice")
        return {Vivoda::RC_OK, kRecord};
    // /rules/5 is the displayed rule URI in kRecord, so only that fetch gets an object with
    // Binary. The record's RulesURI fetch gets an array instead.
    if (call.op == "getRule" && call.target == "/rules/5")
        return {Vivoda::RC_OK, R"({"RuleID":5,"Name":"r","Binary":[1]})"};
    if (call.op == "getRule")
        return {Vivoda::RC_OK, R"([{"RuleID":5,"Name":"r"}])"};
    if (call.op == "getTrainingPlan")
        return {Vivoda::RC_OK, R"([{"ID":77,"Date":"2016-05-02"}])"};
    if (call.op == "getMember")
        return {Vivoda::RC_OK, R"({"HRZones":{"Hard":70}})"};
    return {Vivoda::RC_OK, "{}"};
}

ReturnCode runSync(SettingsRun& run)
{
    // The context is created through a shared pointer because nested contexts keep a weak
    // reference to it.
    auto context = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
    context->run(run.data);
    return run.data->mResult;
}

class Contexts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Adapters are loaded before any step converts trees.
        loadAdapters();
        // A fixed clock makes plan handling independent of today's date. TearDown puts back the
        // default with an empty function.
        Vivoda::GetTPPlan::setClock([] { return boost::gregorian::date(2016, 4, 30); });
        // Calls without a queued answer go to knownDevice.
        r.conn->fallback = knownDevice;
    }
    void TearDown() override { Vivoda::GetTPPlan::setClock({}); }

    ReturnCode sync() { return runSync(r); }

    TestSupport::LogCapture log;
    SettingsRun r;
};

TEST_F(Contexts, Names)
{
    // Each context reports its class name as its ID.
    EXPECT_EQ(Vivoda::SyncDeviceSettingsContext().getID(), "SyncDeviceSettingsContext");
    EXPECT_EQ(Vivoda::GetDeviceSettingsContext().getID(), "GetDeviceSettingsContext");
    EXPECT_EQ(Vivoda::CreateDeviceContext().getID(), "CreateDeviceContext");
    EXPECT_EQ(Vivoda::GetUserDeviceContext().getID(), "GetUserDeviceContext");
    EXPECT_EQ(Vivoda::GetSgeeFileContext().getID(), "GetSgeeFileContext");
    EXPECT_EQ(Vivoda::RulesContext().getID(), "RulesContext");
    EXPECT_EQ(Vivoda::PostRuleContext().getID(), "PostRuleContext");
    EXPECT_EQ(Vivoda::DeleteRuleContext().getID(), "DeleteRuleContext");
    EXPECT_EQ(Vivoda::CustomModesContext().getID(), "CustomModesContext");
    EXPECT_EQ(Vivoda::TrainingProgramContext().getID(), "TrainingProgramContext");
    EXPECT_EQ(Vivoda::UserDeviceRulesContext().getID(), "UserDeviceRulesContext");

    Vivoda::SyncDeviceSettingsContext sync;
    // init builds the step objects; getOperation finds nothing before it runs.
    sync.init();
    // After UpdateUserDevice succeeds, the next step is the nested custom-mode context.
    const auto next = sync.getNextOperation(sync.getOperation("UpdateUserDevice"), Vivoda::RC_OK);
    EXPECT_EQ(next->getID(), "CustomModesContext");
}

TEST_F(Contexts, FullRoad)
{
    r.device.put("tml.DeviceSettings.Rules.Id", "1");
    EXPECT_EQ(sync(), Vivoda::RC_OK);
    // The order is: fetch, update, refetch, then the nested steps. These are custom modes
    // (/rules/5), the plan, the member, and the user-device rules (a fetch and the rule list).
    EXPECT_EQ(r.conn->ops(),
              (std::vector<std::string>{"getUserdevice", "updateUserdevice", "getUserdevice", "getRule",
                                        "getTrainingPlan", "getMember", "getUserdevice", "getRule"}));
    EXPECT_TRUE(r.data->mFullSettings) << "the nested contexts ask for the whole record";
    // The first fetch is recorded with "changed". The refetch is recorded with "full" because the
    // nested contexts set mFullSettings in between.
    EXPECT_EQ(r.conn->calls[0].body, "changed,Ostrel,1.5.4");
    EXPECT_EQ(r.conn->calls[2].body, "full,Ostrel,1.5.4");
    EXPECT_EQ(r.device.count("rules"), 1u);
    EXPECT_TRUE(r.device.get_child_optional("custom_modes"));
    EXPECT_EQ(r.device.get<std::string>("tml.Plans.Plan.ID"), "77");
    EXPECT_EQ(r.device.get<std::string>("userdevicerules.rule.name"), "r");
    EXPECT_EQ(r.device.get<std::string>("tml.DeviceSettings.Rules.Id"), "5");

    // A second sync with the same tree leaves one rule list.
    EXPECT_EQ(sync(), Vivoda::RC_OK);
    // The rule list is put, not added, so a second sync over the same tree still leaves one
    // "rules" child.
    EXPECT_EQ(r.device.count("rules"), 1u);
}

TEST_F(Contexts, UnknownDeviceIsCreatedOnce)
{
    // Only the first fetch gets 404. The device is posted, and the refetch then succeeds through
    // the fallback and leads on to the update.
    r.conn->queue("getUserdevice", Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(sync(), Vivoda::RC_OK);
    const auto ops = r.conn->ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(ops.begin(), ops.begin() + 4),
        (std::vector<std::string>{"getUserdevice", "postUserdevice", "getUserdevice", "updateUserdevice"}));

    // Here every fetch gets 404. The device is posted once, the refetch still fails, and the sync
    // ends with NOT_FOUND without a second post.
    SettingsRun stubborn;
    stubborn.conn->fallback = [](const RecordingConn::Call& call) -> RecordingConn::Answer {
        return {call.op == "getUserdevice" ? Vivoda::RC_NOT_FOUND : Vivoda::RC_OK, "{}"};
    };
    auto context = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
    context->run(stubborn.data);
    EXPECT_EQ(stubborn.data->mResult, Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(stubborn.conn->ops(),
              (std::vector<std::string>{"getUserdevice", "postUserdevice", "getUserdevice"}));
}

TEST_F(Contexts, EarlyEnds)
{
    struct Case {
        const char* op;
        ReturnCode code;
        ReturnCode result;
        std::vector<std::string> ops;
    } cases[] = {
        {"getUserdevice", Vivoda::RC_UNAUTHORIZED, Vivoda::RC_OK, {"getUserdevice", "postUserdevice"}},
        {"updateUserdevice",
         Vivoda::RC_SERVER_ERROR,
         Vivoda::RC_SERVER_ERROR,
         {"getUserdevice", "updateUserdevice"}},
        {"getTrainingPlan",
         Vivoda::RC_NOT_FOUND,
         Vivoda::RC_NOT_FOUND,
         {"getUserdevice", "updateUserdevice", "getUserdevice", "getRule", "getTrainingPlan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Each case uses a fresh run so recorded calls and queued answers do not carry over.
        SettingsRun run;
        run.conn->fallback = knownDevice;
        run.conn->queue(c.op, c.code);
        EXPECT_EQ(runSync(run), c.result);
        EXPECT_EQ(run.conn->ops(), c.ops);
    }
}

TEST_F(Contexts, MissingMemberEndsTheSyncWith500)
{
    // An empty member answer makes run return SERVER_ERROR while mResult holds EXPECTATION_FAILED.
    r.conn->queue("getMember", Vivoda::RC_OK, "");
    auto context = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
    EXPECT_EQ(context->run(r.data), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_EQ(r.data->getHttpErrorDetails(), "Missing member data in plan object");
    // The sync stops at the member step, so the user-device rules never fetch.
    EXPECT_EQ(r.conn->ops().back(), "getMember") << "the user-device rules do not run";
}

TEST_F(Contexts, DeviceSettingsDownload)
{
    // With mFullSettings false, the first fetch asks for "changed". The download context has no
    // update step; it goes straight to the nested steps.
    r.data->mFullSettings = false;
    Vivoda::GetDeviceSettingsContext context;
    context.run(r.data);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);
    EXPECT_EQ(r.conn->ops(), (std::vector<std::string>{"getUserdevice", "getRule", "getTrainingPlan",
                                                       "getMember", "getUserdevice", "getRule"}));
    EXPECT_EQ(r.conn->calls[0].body, "changed,Ostrel,1.5.4");
}

TEST_F(Contexts, RunningTwiceStartsAgain)
{
    Vivoda::CustomModesContext context;
    r.data->mFullSettings = false;
    // The context sets mFullSettings to true even though it started false.
    EXPECT_EQ(context.run(r.data), Vivoda::RC_OK);
    EXPECT_TRUE(r.data->mFullSettings);
    // This pointer is kept from the first run so it can be compared after the second run rebuilds
    // its steps.
    const auto first = context.getOperation("GetUserDevice");
    EXPECT_EQ(context.run(r.data), Vivoda::RC_OK);
    EXPECT_NE(context.getOperation("GetUserDevice"), first) << "fresh step objects";
    EXPECT_EQ(r.conn->ops(),
              (std::vector<std::string>{"getUserdevice", "getRule", "getUserdevice", "getRule"}));
}

// The exit function of a nested context holds its parent weakly: once the parent is gone, a
// late answer finishing the nested activity reaches nothing.
TEST_F(Contexts, ExitFunctionHoldsItsParentWeakly)
{
    auto parent = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
    parent->run(r.data);
    // The cast gives null if the operation is not a TrainingProgramContext, and the ASSERT then
    // stops the test.
    auto nested = boost::dynamic_pointer_cast<Vivoda::TrainingProgramContext>(
        parent->getOperation("TrainingProgramContext"));
    ASSERT_TRUE(nested);
    log.clear();
    nested->continue_("GetTPPlan", Vivoda::RC_NOT_FOUND); // while the parent lives: its response runs
    EXPECT_TRUE(log.contains("[ann] SyncDeviceSettingsContext response "));
    // This drops the test's owner of the parent. The nested context's weak reference can then no
    // longer reach it.
    parent.reset();
    log.clear();
    nested->continue_("GetTPPlan", Vivoda::RC_NOT_FOUND);
    EXPECT_FALSE(log.contains("SyncDeviceSettingsContext response"));
}

TEST_F(Contexts, ContextLogFormats)
{
    Vivoda::CreateDeviceContext create;
    create.run(r.data);
    // Each check looks at the last log line. The two trailing spaces after the ID are part of the
    // expected format when no method name follows.
    create.async_response(Vivoda::RC_OK, "", "", {});
    EXPECT_TRUE(lineEndsWith(log, "[ann] CreateDeviceContext  "));
    Vivoda::SyncDeviceSettingsContext sync;
    sync.run(r.data);
    sync.async_response(Vivoda::RC_WAIT, "", "", {});
    EXPECT_TRUE(lineEndsWith(log, "[ann] SyncDeviceSettingsContext  async_response"));
    Vivoda::CustomModesContext modes;
    modes.response(r.data, Vivoda::RC_OK, "", "");
    EXPECT_TRUE(lineEndsWith(log, "[ann] CustomModesContext response"));
}

} // namespace
