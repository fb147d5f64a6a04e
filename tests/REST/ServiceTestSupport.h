// Shared pieces of the facade tests: a direct service wired to the service stand-in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QoveloStandin.h"
#include "REST/QoveloService.h"
#include "SettingsTestSupport.h"
#include "TestServer.h"

namespace zibtest
{

class DirectServiceTest : public ::testing::Test
{
  protected:
    // Scenario below the source tree; empty for the default one.
    virtual std::string scenario() const { return std::string(); }

    void SetUp() override
    {
        clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        loadAdapters();
        standin = std::make_unique<QoveloStandin>(false, scenario());
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        service =
            std::make_unique<Vivoda::QoveloService>(QoveloStandin::kAppKey, Qovelo::unknown, standin->base());
        service->setAppName("zibtest");
        service->setUserkey(QoveloStandin::kUserKey);
        service->setUser(QoveloStandin::kEmail);
    }
    void TearDown() override
    {
        EXPECT_FALSE(log.contains(QoveloStandin::kUserKey)) << "the user key reached the log";
        EXPECT_FALSE(log.contains(QoveloStandin::kAppKey)) << "the application key reached the log";
        EXPECT_FALSE(log.contains(QoveloStandin::kEmail)) << "the e-mail address reached the log";
    }

    // "METHOD path" of every logged request.
    std::vector<std::string> requests() const { return standin->requestLines(); }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    std::unique_ptr<Vivoda::QoveloService> service;
};

} // namespace zibtest
