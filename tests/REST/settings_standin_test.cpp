// A settings sync end to end against the loopback stand-in of the service: the requests in the
// order the server logged them, the branches the device tree gains, and the early ends.
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "SettingsTestSupport.h"

namespace
{

using namespace zibtest;

// Fixture for full syncs against the loopback service. Proxy variables are cleared so that
// requests go straight to it, and the test is skipped when python3 is absent. Adapters are loaded
// first, the service starts from a scenario file, and the client is pointed at it. The plan clock
// is fixed, and the data carries the device identity.
class SettingsSync : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        loadAdapters();
        standin = std::make_unique<QoveloStandin>(false, "tests/sim/qovelo/settings_scenario.json");
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        client = boost::make_shared<Vivoda::QVConn>();
        standin->configure(*client);
        Vivoda::GetTPPlan::setClock([] { return boost::gregorian::date(2016, 4, 29); });
        data = boost::make_shared<Vivoda::QSContextData>();
        data->mConnection = client;
        data->mUser = "ann";
        data->mSerial = "SIM-NEW-7";
        data->mModel = "Ostrel";
        data->mSoftwareVersion = "1.5.4";
        // A pointer to the fixture's own tree, so the sync writes the branches that the tests read
        // afterwards.
        data->mDeviceTree = &device;
        device = info(R"(device { serial SIM-NEW-7 model Ostrel name "New watch"
                          version { software 1.5.4 hardware B bsl 1.0.2 } }
                          settings { device { formats { language 0 } time { format 1 } } })");
    }
    // Besides resetting the clock, checks that the user key from the scenario never appeared in
    // any logged line.
    void TearDown() override
    {
        Vivoda::GetTPPlan::setClock({});
        EXPECT_FALSE(log.contains(QoveloStandin::kUserKey)) << "the user key reached the log";
    }

    // A new context on each call, so a second sync starts fresh. It returns mResult rather than
    // the value returned by run.
    Vivoda::ReturnCode sync()
    {
        auto context = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
        context->run(data);
        return data->mResult;
    }

    // "METHOD path" of every logged request, and the queries by position.
    std::vector<std::string> requests()
    {
        // Rebuilt on each call, so that queries[i] always belongs to the i-th request returned.
        std::vector<std::string> out;
        queries.clear();
        for (const auto& r : standin->requestLog()) {
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
            queries.push_back(r["query"].get<std::string>());
        }
        return out;
    }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    boost::shared_ptr<Vivoda::QVConn> client;
    boost::shared_ptr<Vivoda::QSContextData> data;
    pt::ptree device;
    std::vector<std::string> queries;
};

// An unknown serial first gets 404, then the device is created and fetched again with only changed
// settings. The changes are put back with a reset flag and the full record is read. Three rules,
// the plan, the member and the user-device rules follow.
TEST_F(SettingsSync, UnknownSerial)
{
    ASSERT_EQ(sync(), Vivoda::RC_OK);
    const std::vector<std::string> expected = {
        "GET /userdevices/SIM-NEW-7",
        "POST /userdevices/",
        "GET /userdevices/SIM-NEW-7",
        "PUT /userdevices/SIM-NEW-7",
        "GET /userdevices/SIM-NEW-7",
        "GET /rules/4711",
        "GET /rules/4712",
        "GET /rules/4713",
        "GET /training/plannedtrainingprogram/plannedtrainingprogrammoves",
        "GET /members/private",
        "GET /userdevices/SIM-NEW-7",
        "GET /userdevices/SIM-NEW-7/rules",
    };
    ASSERT_EQ(requests(), expected);
    // Indexes refer to the expected list: 2 is the fetch after creation, 3 the PUT, 4 the full
    // fetch, and 8 the plan request.
    EXPECT_NE(queries[2].find("onlychangedsettings=true"), std::string::npos) << queries[2];
    EXPECT_NE(queries[3].find("&resetchangedsettings=true"), std::string::npos) << queries[3];
    EXPECT_EQ(queries[4].find("onlychangedsettings"), std::string::npos) << queries[4];
    // The plan window runs six months from the fixed day, with at most 60 entries.
    EXPECT_NE(queries[8].find("&startdate=2016-04-29&enddate=2016-10-29&maxcount=60"), std::string::npos)
        << queries[8];
    EXPECT_NE(queries[8].find("&activitynamelanguage=en"), std::string::npos) << queries[8];

    // The device keeps its own language value instead of taking the one in the server record.
    EXPECT_EQ(device.get<std::string>("settings.device.formats.language"), "0")
        << "the record kept our language";
    EXPECT_EQ(device.get_child("sport_modes").count("sport_mode"), 1u);
    EXPECT_EQ(device.get_child("custom_modes").count("custom_mode"), 2u);
    ASSERT_EQ(device.count("rules"), 1u);
    EXPECT_EQ(values(device.get_child("rules"), "rule").size(), 3u);
    EXPECT_EQ(device.get<std::string>("rules.rule.name"), "Lap pace");
    EXPECT_EQ(device.get_child("tml.Plans").count("Plan"), 2u);
    EXPECT_EQ(device.get_child("userdevicerules").count("rule"), 2u);
    // The reset flag on the PUT left the server with no pending changed settings.
    EXPECT_TRUE(standin->state()["userdevices"]["SIM-NEW-7"]["ChangedSettings"].empty());

    // Again, now that the device is known: one rule list still.
    ASSERT_EQ(sync(), Vivoda::RC_OK);
    EXPECT_EQ(device.count("rules"), 1u);
}

// Every GET under /userdevices answers 401. The device is still created by POST, then the sync
// ends with OK and writes no custom modes.
TEST_F(SettingsSync, UnauthorizedFetchCreatesTheDeviceAndEnds)
{
    standin->addFaults(nlohmann::json::parse(R"([{"path":"/userdevices/*","method":"GET","status":401}])"));
    EXPECT_EQ(sync(), Vivoda::RC_OK);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /userdevices/SIM-NEW-7", "POST /userdevices/"}));
    EXPECT_FALSE(device.get_child_optional("custom_modes"));
}

// The record keeps answering 404 even after it has been created, so it is posted once and fetched
// once more. The sync then ends with 404 instead of looping.
TEST_F(SettingsSync, RecordThatStaysMissingIsPostedOnce)
{
    standin->addFaults(
        nlohmann::json::parse(R"([{"path":"/userdevices/SIM-NEW-7","method":"GET","status":404}])"));
    EXPECT_EQ(sync(), Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /userdevices/SIM-NEW-7", "POST /userdevices/",
                                                    "GET /userdevices/SIM-NEW-7"}));
}

} // namespace
