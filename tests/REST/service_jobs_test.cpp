// The direct service's jobs against the service stand-in.
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "REST/QoveloServiceContextData.h"
#include "ServiceTestSupport.h"

namespace
{

using namespace zibtest;

using DirectJobs = DirectServiceTest;

// Builds the minimal device tree the jobs read. `withSettings` adds a settings child, which
// changes how settings sync asks the server.
pt::ptree ostrel(bool withSettings)
{
    pt::ptree tree;
    tree.put("device.serial", "1234567890");
    tree.put("device.model", "Ostrel");
    tree.put("device.version.software", "1.5.0");
    if (withSettings)
        tree.put("settings.Language", "en");
    return tree;
}

// The query of the first request to `path`.
std::string queryOf(const QoveloStandin& standin, const std::string& path)
{
    // Only the first request to `path` counts. "<not requested>" is returned when no request went
    // there, and no real query can equal it.
    for (const auto& r : standin.requestLog())
        if (r["path"].get<std::string>() == path)
            return r["query"].get<std::string>();
    return "<not requested>";
}

TEST_F(DirectJobs, SettingsSyncAsksForTheWholeRecordOnlyWithoutSettings)
{
    const struct {
        bool withSettings;
        bool full;
        bool expectFull;
    } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        standin->reset();
        pt::ptree tree = ostrel(c.withSettings);
        service->syncDeviceSettings(tree, c.full);
        ASSERT_TRUE(service->lastData());
        EXPECT_EQ(service->lastData()->mSerial, "1234567890");
        // The user is logged as "t***", never as the full e-mail address.
        EXPECT_EQ(service->lastData()->mUser, "t***") << "the activity names the user without the e-mail";
        const std::string query = queryOf(*standin, "/userdevices/1234567890");
        EXPECT_NE(query, "<not requested>");
        // A full request leaves out "onlychangedsettings=true". A missing flag must match
        // `expectFull`.
        EXPECT_EQ(query.find("onlychangedsettings=true") == std::string::npos, c.expectFull) << query;
    }
}

TEST_F(DirectJobs, SettingsSyncWithTimestampRunsTheSameJob)
{
    pt::ptree tree = ostrel(false);
    std::string stamp = "2016-01-01";
    service->syncDeviceSettings(tree, stamp, false);
    // The timestamp overload runs the same job and hands the caller's stamp back unchanged.
    EXPECT_EQ(stamp, "2016-01-01");
    // The one job writes the "[t***] syncDeviceSettings" line twice.
    EXPECT_EQ(log.count("[t***] syncDeviceSettings"), 2u);
}

TEST_F(DirectJobs, MissingSerialEndsBeforeAnyRequest)
{
    pt::ptree tree;
    EXPECT_THROW(service->createDevice(tree), pt::ptree_bad_path);
    EXPECT_THROW(service->getDeviceSettings(tree, false), pt::ptree_bad_path);
    EXPECT_TRUE(requests().empty());
}

TEST_F(DirectJobs, GetDeviceSettingsTakesTheTmlFlagFromTheTree)
{
    pt::ptree tml;
    tml.put("device.serial", "1234567890");
    tml.put("tml.DeviceSettings.Language", "en");
    service->getDeviceSettings(tml, false);
    // A "tml" subtree in the request sets the TML flag in the activity data. The plain tree from
    // `ostrel` clears it again.
    EXPECT_TRUE(service->lastData()->mTmlFormat);

    pt::ptree plain = ostrel(true);
    service->getDeviceSettings(plain, false);
    EXPECT_FALSE(service->lastData()->mTmlFormat);
}

TEST_F(DirectJobs, PostedRuleTravelsInBase64AndComesBackPlain)
{
    pt::ptree rule;
    rule.put("name", "Zq pace");
    rule.put("public", "false");
    rule.put("Source", "abc \xC3\xA9");
    // The source is sent base64-encoded. After the call the caller's tree holds the plain text
    // again, plus the RuleID the server gave.
    EXPECT_EQ(service->postRule(rule), Vivoda::ServiceOk);
    EXPECT_EQ(rule.get<std::string>("Source"), "abc \xC3\xA9");
    const std::string id = rule.get<std::string>("RuleID", "");
    ASSERT_FALSE(id.empty());
    const auto stored = standin->state()["rules"][id];
    EXPECT_EQ(stored["Source"], "YWJjIMOp") << stored.dump();

    pt::ptree rules;
    EXPECT_EQ(service->getRules(rules, ""), Vivoda::ServiceOk);
    int withSource = 0;
    // Every child of "Rules" is a "Rule". Only the rule posted above has a Source, and it comes
    // back decoded.
    for (const auto& [key, entry] : rules.get_child("Rules")) {
        EXPECT_EQ(key, "Rule");
        if (auto source = entry.get_optional<std::string>("Source")) {
            ++withSource;
            EXPECT_EQ(*source, "abc \xC3\xA9");
        }
    }
    EXPECT_EQ(withSource, 1) << "the rule without a source stays without";
}

TEST_F(DirectJobs, RuleWithoutSourceGainsNone)
{
    pt::ptree rule;
    rule.put("name", "Zq plain");
    EXPECT_EQ(service->postRule(rule), Vivoda::ServiceOk);
    // A rule posted without a Source does not get one added.
    EXPECT_FALSE(rule.get_child_optional("Source"));
}

TEST(DirectRuleSources, PlainSourceIsRestoredWhenTheJobThrows)
{
    // The service here is built directly, not through the fixture, so loadAdapters is called
    // first.
    loadAdapters();
    // A service whose client is gone: the rule step's request throws out of the job.
    struct NoClient : Vivoda::QoveloService {
        // Resetting mConnection leaves the service without a client, so the request in the rule
        // step throws std::logic_error out of postRule.
        NoClient() : QoveloService("k", Qovelo::unknown, "http://127.0.0.1:9") { mConnection.reset(); }
    } service;
    pt::ptree rule;
    rule.put("name", "x");
    rule.put("Source", "plain text");
    EXPECT_THROW(service.postRule(rule), std::logic_error);
    // Even when the job throws, the plain source is put back and no RuleID is added.
    EXPECT_EQ(rule.get<std::string>("Source"), "plain text");
    EXPECT_FALSE(rule.get_child_optional("RuleID"));
}

TEST(DirectRuleSources, DecodingTouchesOnlyRuleSources)
{
    pt::ptree tree = info("Rules { Rule { Source YWJj } Rule { name n } Other { Source YWJj } }");
    // Only a Source under a "Rule" directly inside "Rules" is decoded ("YWJj" becomes "abc"). The
    // rule without a Source stays without one, and the "Other" child keeps its encoded text.
    Vivoda::decodeRuleSources(tree);
    auto it = tree.get_child("Rules").begin();
    EXPECT_EQ(it->second.get<std::string>("Source"), "abc");
    ++it;
    EXPECT_FALSE(it->second.get_child_optional("Source"));
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Source"), "YWJj");
}

TEST_F(DirectJobs, UserDeviceAndChangedSettings)
{
    pt::ptree record;
    // getUserDevice asks for the full record, with no onlychangedsettings parameter, and marks the
    // activity as full settings.
    EXPECT_EQ(service->getUserDevice(record, "1234567890", "Ostrel", "1.5.0"), Vivoda::ServiceOk);
    EXPECT_TRUE(service->lastData()->mFullSettings);
    EXPECT_FALSE(record.empty());
    EXPECT_EQ(queryOf(*standin, "/userdevices/1234567890").find("onlychangedsettings"), std::string::npos);

    standin->reset();
    EXPECT_TRUE(service->settingsChangedInServer("1234567890", "Ostrel", "1.5.0"));
    const std::string query = queryOf(*standin, "/userdevices/1234567890");
    // settingsChangedInServer asks only for changed settings, without all custom modes.
    EXPECT_NE(query.find("&onlychangedsettings=true&includeallcustommodes=false"), std::string::npos)
        << query;
    // An unknown serial makes the request fail, which reads as "no change".
    EXPECT_FALSE(service->settingsChangedInServer("0000000001", "Ostrel", "1.5.0")) << "a failed request";
    standin->addFaults(
        nlohmann::json::parse(R"([{"path": "/userdevices/1234567890", "malformed": "bad_json"}])"));
    EXPECT_FALSE(service->settingsChangedInServer("1234567890", "Ostrel", "1.5.0"))
        << "an answer that is no JSON";
}

TEST_F(DirectJobs, SatelliteFileGivesTheCallerItsTextBack)
{
    std::string sgee = "mine";
    // The satellite file call makes no request and returns ServiceInternalServerError. The
    // caller's string comes back as it was.
    EXPECT_EQ(service->getSgeeFile(sgee), Vivoda::ServiceInternalServerError);
    EXPECT_EQ(sgee, "mine");
    EXPECT_TRUE(requests().empty());
}

TEST_F(DirectJobs, WaypointsOnAnEmptyTreeRunWithEmptyFields)
{
    pt::ptree tree;
    // An empty tree does not throw here, unlike createDevice above. The job runs with an empty
    // serial and without full settings.
    service->syncDeviceWaypoints(tree, false, false);
    ASSERT_TRUE(service->lastData());
    EXPECT_EQ(service->lastData()->mSerial, "");
    EXPECT_FALSE(service->lastData()->mFullSettings);
}

TEST_F(DirectJobs, DeleteRuleRemovesIt)
{
    EXPECT_EQ(service->deleteRule("4711"), Vivoda::ServiceOk);
    EXPECT_TRUE(standin->state()["rules"].empty());
}

} // namespace

namespace
{

class DirectMoves : public zibtest::DirectServiceTest
{
  protected:
    std::string scenario() const override { return "tests/sim/qovelo/data_scenario.json"; }
};

TEST_F(DirectMoves, CounterCountsAcceptedMovesOnly)
{
    pt::ptree tree;
    tree.put("device.model", "Ostrel");
    tree.put("device.serial", "DATA0001");
    tree.put("logs.Log.header.DateTime", "2016-05-01T10:11:12");
    tree.put("logs.Log.header.Duration", "3600.5");
    tree.put("logs.Log.header.Activity", "Run");
    tree.put("logs.Log.Samples.Sample.Time", "1");
    std::int32_t sent = 0;
    // One log with a header and one sample is accepted, so the counter becomes 1. Moves without a
    // counter are not recorded in it.
    EXPECT_EQ(service->syncDeviceMoves(tree, &sent, true), Vivoda::ServiceOk);
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(service->lastData()->mTmlFormat);
    // Without a counter the job runs the same; the service now holds the move.
    EXPECT_EQ(service->syncDeviceMoves(tree, nullptr, false), Vivoda::ServiceOk);
    EXPECT_EQ(sent, 1);
}

} // namespace
