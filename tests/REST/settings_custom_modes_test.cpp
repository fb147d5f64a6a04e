// The custom-mode steps: fetching the displayed rules (counting, first failure, order) and
// writing groups, modes, displays, rule lists and rules into the device tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "REST/QVConn.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/WebConnection.h"
#include "SettingsTestSupport.h"
#include "platform/http/http_options.h"

namespace
{

using namespace zibtest;
using Vivoda::ReturnCode;

class CustomModes : public ::testing::Test
{
  protected:
    void SetUp() override { loadAdapters(); }
    TestSupport::LogCapture log;
    SettingsRun r;
};

// Splitting on commas drops empty pieces but keeps order, duplicates and spaces. For example,
// ",/a, /b,/a," gives "/a", " /b", "/a".
TEST(UriList, Splitting)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Vivoda::splitUriList(""), V{});
    EXPECT_EQ(Vivoda::splitUriList(",,,"), V{});
    EXPECT_EQ(Vivoda::splitUriList("/a,,/b"), (V{"/a", "/b"}));
    EXPECT_EQ(Vivoda::splitUriList(",/a, /b,/a,"), (V{"/a", " /b", "/a"}));
}

TEST_F(CustomModes, RecordsWithoutDisplayedRulesSendNothing)
{
    // There is no CustomModes, a mode without the key, a key holding only commas, and a mode with
    // only LoggedRuleURIs. None has a displayed URI to fetch.
    for (const char* record : {"Settings { MaxHR 180 }", "Settings { CustomModes { \"\" { Name a } } }",
                               "Settings { CustomModes { \"\" { DisplayedRuleURIs \",,\" } } }",
                               "Settings { CustomModes { \"\" { LoggedRuleURIs /rules/1 } } }"}) {
        SCOPED_TRACE(record);
        SettingsRun run;
        run.data->mUserDeviceTree = info(record);
        run.data->mResult = Vivoda::RC_CONFLICT;
        Vivoda::GetCustomModesRules step;
        EXPECT_EQ(step.run(run.data), Vivoda::RC_OK);
        EXPECT_EQ(run.data->mResult, Vivoda::RC_CONFLICT);
        EXPECT_TRUE(run.conn->calls.empty());
    }
}

TEST_F(CustomModes, SecondOfThreeRulesFails)
{
    // The empty piece is dropped, leaving /rules/1 and /rules/2 in the first mode and /rules/3 in
    // the second.
    r.data->mUserDeviceTree = info(R"(Settings { CustomModes { "" { DisplayedRuleURIs "/rules/1,,/rules/2" }
                                                              "" { DisplayedRuleURIs "/rules/3" } } })");
    r.conn->queue("getRule", Vivoda::RC_OK, R"({"RuleID":1})");
    // The second fetch fails and the step stops at it: only two calls are made, and /rules/3 is
    // never requested.
    r.conn->queue("getRule", Vivoda::RC_NOT_FOUND);
    Vivoda::GetCustomModesRules step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_NOT_FOUND);
    ASSERT_EQ(r.conn->calls.size(), 2u);
    EXPECT_EQ(r.conn->calls[1].target, "/rules/2");
    // mResult becomes EXPECTATION_FAILED, while the return value and the processed-rules status
    // keep the failing code.
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_EQ(r.data->getProcessedRulesStatus(), Vivoda::RC_NOT_FOUND);
    // The answer that came before the failure stays stored; the failing URI stores nothing, and
    // the counter is back at 0.
    EXPECT_EQ(r.data->getRuleTree("/rules/1").get<std::string>("RuleID"), "1");
    EXPECT_TRUE(r.data->getRuleTree("/rules/2").empty());
    EXPECT_EQ(r.data->getRuleCounter(), 0);
}

TEST_F(CustomModes, RuleAnswerThatIsNoObject)
{
    r.data->mUserDeviceTree = info(R"(Settings { CustomModes { "" { DisplayedRuleURIs "/rules/1" } } })");
    // A JSON array where an object is expected fails the step with SERVER_ERROR and HTTP code 500.
    r.conn->queue("getRule", Vivoda::RC_OK, "[]");
    Vivoda::GetCustomModesRules step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_EQ(r.data->getHttpCode().value(), 500);
    EXPECT_EQ(r.data->getProcessedRulesStatus(), Vivoda::RC_SERVER_ERROR);
}

TEST_F(CustomModes, ResponseCounting)
{
    Vivoda::GetCustomModesRules step;
    // A WAIT answer leaves the counter at 0 and copies WAIT into mResult.
    EXPECT_EQ(step.response(r.data, Vivoda::RC_WAIT, "/rules/1", ""), Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->getRuleCounter(), 0);

    // With two fetches outstanding, one OK answer lowers the counter to 1 and stores its tree. The
    // step still returns WAIT because one answer is pending.
    r.data->ruleCounterUp(2);
    EXPECT_EQ(step.response(r.data, Vivoda::RC_OK, "/rules/1", R"({"Name":"a"})"), Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->getRuleCounter(), 1);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->getRuleTree("/rules/1").get<std::string>("Name"), "a");

    // Once the processed status holds a failure, later answers return that status and are not
    // stored.
    r.data->setProcessedRulesStatus(Vivoda::RC_FORBIDDEN);
    EXPECT_EQ(step.response(r.data, Vivoda::RC_OK, "/rules/2", R"({"Name":"b"})"), Vivoda::RC_FORBIDDEN);
    EXPECT_TRUE(r.data->getRuleTree("/rules/2").empty()) << "answers after a failure are dropped";
}

TEST_F(CustomModes, SameUriTwiceIsFetchedTwice)
{
    r.data->mUserDeviceTree = info(R"(Settings { CustomModes { "" { DisplayedRuleURIs "/rules/1" }
                                                              "" { DisplayedRuleURIs "/rules/1" } } })");
    // URIs are not made unique: both fetches run, and the second answer overwrites the first under
    // the same key.
    r.conn->queue("getRule", Vivoda::RC_OK, R"({"Name":"first"})");
    r.conn->queue("getRule", Vivoda::RC_OK, R"({"Name":"second"})");
    Vivoda::GetCustomModesRules step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.conn->calls.size(), 2u);
    EXPECT_EQ(r.data->getRuleTree("/rules/1").get<std::string>("Name"), "second");
}

// The rule answers that one job keeps share the job's value budget (1048576 values) with its other
// kept answers: sixteen answers of a record's whole budget (65536 values each) load, a
// seventeenth is refused before it is parsed, and the job ends as for any refused answer.
TEST_F(CustomModes, RuleAnswersOfOneJobShareOneBudget)
{
    // Sixteen answers of 65536 values each make exactly 16 × 65536 = 1048576, the whole budget; a
    // seventeenth goes over it.
    constexpr std::uint64_t kRecordValues =
        Vivoda::QVConn::kRecordAnswerLimit / Vivoda::WebConnection::kBytesPerAnswerValue;
    // {"a":[null,...,0]}: its braces, commas and the text itself make kRecordValues values; the
    // reader drops the nulls.
    std::string answer = R"({"a":[)";
    // The bound is written as i + 3 < n so it cannot wrap for unsigned n. The loop leaves three
    // values for the rest of the text.
    for (std::uint64_t i = 0; i + 3 < kRecordValues; ++i)
        answer += "null,";
    answer += "0]}";
    for (const int rules : {16, 17}) {
        SCOPED_TRACE(rules);
        SettingsRun run;
        log.clear();
        std::string uris;
        for (int i = 1; i <= rules; ++i) {
            uris += (i > 1 ? "," : "") + ("/rules/" + std::to_string(i));
            // Each URI gets its own queued copy of the large answer, in the order of the URI list.
            run.conn->queue("getRule", Vivoda::RC_OK, answer);
        }
        run.data->mUserDeviceTree =
            info("Settings { CustomModes { \"\" { DisplayedRuleURIs \"" + uris + "\" } } }");
        Vivoda::GetCustomModesRules step;
        const bool fits = rules == 16;
        EXPECT_EQ(step.run(run.data), fits ? Vivoda::RC_OK : Vivoda::RC_SERVER_ERROR);
        EXPECT_EQ(run.data->getProcessedRulesStatus(), fits ? Vivoda::RC_OK : Vivoda::RC_SERVER_ERROR);
        // Even at seventeen, every rule is requested. The last answer is refused after it arrives,
        // not before the fetch.
        EXPECT_EQ(run.conn->calls.size(), static_cast<std::size_t>(rules));
        // All answers before the last one load in both runs; only the last depends on the budget.
        for (int i = 1; i < rules; ++i)
            EXPECT_FALSE(run.data->getRuleTree("/rules/" + std::to_string(i)).empty()) << i;
        EXPECT_EQ(run.data->getRuleTree("/rules/" + std::to_string(rules)).empty(), !fits);
        EXPECT_EQ(log.contains("answer holds more than 1048576 values"), !fits);
    }
}

// The two-mode example: references and device rules line up; defaults of a rule answer.
TEST_F(CustomModes, GoldenTree)
{
    // The groups cover IsVisible 1, 0 and no flag. The modes cover displays with and without
    // views, displayed plus logged URIs, no URIs, and an empty URI string.
    r.data->mUserDeviceTree = info(R"(Settings {
        CustomModeGroups {
          "" { Name Running ActivityID 3 IsVisible 1 CustomModeIDs { "" 3 "" 7 } }
          "" { Name Hidden IsVisible 0 CustomModeIDs { "" 9 } }
          "" { Name NoFlag }
        }
        CustomModes {
          "" { CustomModeID 11 Name One Displays { "" { Type 5 Views { "" 1 "" 2 } } "" { Type 6 } }
               DisplayedRuleURIs "/rules/a,/rules/b" LoggedRuleURIs "/rules/b,/rules/x" }
          "" { CustomModeID 12 Name Plain }
          "" { CustomModeID 13 Name Two DisplayedRuleURIs "/rules/c" }
          "" { CustomModeID 14 Name Empty DisplayedRuleURIs "" }
        } })");
    r.data->addRuleResponse("/rules/a",
                            info("RuleID -5 Name A Type pace ActivityID 3 Binary { \"\" 1 \"\" 2 }"));
    r.data->addRuleResponse("/rules/b", info("RuleID 6 ActivityID 300 Binary { \"\" 9 }"));
    r.data->addRuleResponse("/rules/c", info("RuleID 7 Name C Binary \"\""));
    // These preset entries show that the custom_modes and rules branches are replaced, not merged.
    r.device.put("custom_modes.old", "x");
    r.device.add("rules.rule.id", "99");

    Vivoda::HandleCustomModes step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);

    const pt::ptree& sportModes = r.device.get_child("sport_modes");
    // The group with IsVisible 0 is dropped, and the group with no flag is kept, giving two.
    ASSERT_EQ(childCount(sportModes, "sport_mode"), 2u) << "hidden groups are left out";
    const pt::ptree& running = sportModes.begin()->second;
    EXPECT_EQ(running.get<std::string>("name"), "Running");
    // CustomModeIDs become exercise children in their order, placed after the group's other
    // children.
    EXPECT_EQ(values(running, "exercise"), (std::vector<std::string>{"3", "7"}));
    EXPECT_EQ(std::prev(running.end())->first, "exercise");

    const pt::ptree& modes = r.device.get_child("custom_modes");
    EXPECT_FALSE(modes.get_child_optional("old"));
    ASSERT_EQ(childCount(modes, "custom_mode"), 4u);
    auto mode = modes.begin();
    const pt::ptree& one = mode->second;
    EXPECT_EQ(one.get<std::string>("settings.name"), "One");
    ASSERT_EQ(childCount(one.get_child("displays"), "display"), 2u);
    EXPECT_EQ(values(one.get_child("displays.display.views"), "view"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(std::next(one.get_child("displays").begin())->second.get_child_optional("views"));
    // Indexes count rules across all modes. a is 0 and b is 1; b is also logged because it appears
    // in LoggedRuleURIs. /rules/x is only logged and gets no entry.
    EXPECT_EQ(
        infoText(one.get_child("rulelist")),
        infoText(info(
            "rule { index 0 displayed true logged false } rule { index 1 displayed true logged true }")));
    // A mode without DisplayedRuleURIs gets an empty displays child and no rulelist. A mode whose
    // URI string is empty gets an empty rulelist.
    const pt::ptree& plain = (++mode)->second;
    EXPECT_TRUE(plain.get_child("displays").empty());
    EXPECT_FALSE(plain.get_child_optional("rulelist"));
    const pt::ptree& two = (++mode)->second;
    // The third mode's rule continues the shared numbering at index 2.
    EXPECT_EQ(infoText(two.get_child("rulelist")),
              infoText(info("rule { index 2 displayed true logged false }")));
    const pt::ptree& empty = (++mode)->second;
    EXPECT_TRUE(empty.get_child("rulelist").empty());

    // The preset rule with id 99 is gone because the list replaces the old branch.
    ASSERT_EQ(r.device.count("rules"), 1u) << "the rule list is put, not added";
    EXPECT_EQ(infoText(r.device.get_child("rules")),
              infoText(info(R"(rule { id -5 name A type pace activityid 3 binarydata { "" 1 "" 2 } }
                               rule { id 6 name "" type generic activityid 1 binarydata { "" 9 } }
                               rule { id 7 name C type generic activityid 1 binarydata "" })")));
}

TEST_F(CustomModes, EmptyBranchesWriteNothing)
{
    // Both branches are plain empty values, not child lists, so the tree stays equal to its copy.
    r.data->mUserDeviceTree = info("Settings { CustomModeGroups \"\" CustomModes \"\" }");
    const pt::ptree before = r.device;
    Vivoda::HandleCustomModes step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.device, before);
}

TEST_F(CustomModes, InvalidCustomModeIdFailsTheStep)
{
    // "seven" is not a number. The tree compares equal afterwards, so IDs are checked before
    // anything is written.
    r.data->mUserDeviceTree = info(R"(Settings { CustomModeGroups { "" { CustomModeIDs { "" 3 "" seven } } }
                                                 CustomModes { "" { Name a } } })");
    r.data->mResult = Vivoda::RC_OK;
    const pt::ptree before = r.device;
    Vivoda::HandleCustomModes step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_EQ(r.data->getHttpCode().value(), 500);
    EXPECT_EQ(r.data->getHttpErrorDetails(), "Invalid CustomModeID entry");
    EXPECT_EQ(r.device, before);
}

TEST_F(CustomModes, RuleAnswerWithoutBinary)
{
    // No response is stored for /rules/none, so it has no Binary. sport_modes is already written
    // when the step fails, but custom_modes and rules are not.
    r.data->mUserDeviceTree = info(R"(Settings { CustomModeGroups { "" { Name G } }
                                                 CustomModes { "" { DisplayedRuleURIs /rules/none } } })");
    Vivoda::HandleCustomModes step;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_TRUE(r.device.get_child_optional("sport_modes"));
    EXPECT_FALSE(r.device.get_child_optional("custom_modes"));
    EXPECT_FALSE(r.device.get_child_optional("rules"));
}

// A definition file without one of the adapters: the step fails in order and the device tree
// stays as it was.
TEST(CustomModesWithoutAdapter, FailsInOrder)
{
    for (const char* missing : {"sport_mode", "custom_mode", "custom_mode_display"}) {
        SCOPED_TRACE(missing);
        // Each pass loads every adapter except the named one.
        loadAdapters({missing});
        SettingsRun r;
        r.data->mUserDeviceTree = info(R"(Settings { CustomModeGroups { "" { Name G } }
                                                     CustomModes { "" { Name M } } })");
        r.data->mResult = Vivoda::RC_OK;
        const pt::ptree before = r.device;
        Vivoda::HandleCustomModes step;
        EXPECT_EQ(step.run(r.data), Vivoda::RC_SERVER_ERROR);
        EXPECT_EQ(r.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
        EXPECT_EQ(r.data->getHttpCode().value(), 500);
        // Whichever adapter is missing, the step fails with 500 and leaves the tree unchanged.
        EXPECT_EQ(r.device, before);
    }
}

} // namespace
