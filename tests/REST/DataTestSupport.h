// Shared pieces of the data-activity tests: the stand-in started on the data scenario, a client
// configured for it, and activity data filled as the facade's jobs fill it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "SettingsTestSupport.h"

namespace zibtest
{

class DataStandinTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        loadAdapters();
        standin = std::make_unique<QoveloStandin>(false, "tests/sim/qovelo/data_scenario.json");
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        client = boost::make_shared<Vivoda::QVConn>();
        standin->configure(*client);
    }
    void TearDown() override
    {
        EXPECT_FALSE(log.contains(QoveloStandin::kUserKey)) << "the user key reached the log";
    }

    // New data for one job on `tree`, as the facade fills it.
    boost::shared_ptr<Vivoda::QSContextData> newData(pt::ptree* tree)
    {
        auto data = boost::make_shared<Vivoda::QSContextData>();
        data->mConnection = client;
        data->mUser = "ann";
        data->mDeviceTree = tree;
        if (tree) {
            data->mSerial = tree->get<std::string>("device.serial", "");
            data->mModel = tree->get<std::string>("device.model", "");
            data->mSoftwareVersion = tree->get<std::string>("device.version.software", "");
        }
        return data;
    }

    // "METHOD path" of every logged request.
    std::vector<std::string> requests() const { return standin->requestLines(); }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    boost::shared_ptr<Vivoda::QVConn> client;
};

} // namespace zibtest
