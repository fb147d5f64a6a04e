// Shared helpers of the REST tests: a fixture with a local test server, log capture and the
// expected outcome of a failed call.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Common/debug.h"
#include "REST/VivodaException.h"
#include "REST/WebConnection.h"
#include "TestServer.h"
#include "tests/TestSupport.h"

namespace zibtest
{

// Every debug-log line of the test process (the log callback runs under the log mutex).
struct LogCapture : TestSupport::CapturedLog {
    static void install()
    {
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&TestSupport::CapturedLog::captureLine);
    }
};

// Runs `call` and returns the VivodaException it throws; fails the test when it throws none.
inline Vivoda::VivodaException expectFailure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Vivoda::VivodaException& e) {
        return e;
    }
    ADD_FAILURE() << "no VivodaException";
    return Vivoda::VivodaException(boost::system::error_code(), "none");
}

inline bool isHttp(const boost::system::error_code& ec, int status)
{
    return ec.category() == urdl::http::error_category() && ec.value() == status;
}

inline bool isCondition(const boost::system::error_code& ec, boost::system::errc::errc_t condition)
{
    return ec == boost::system::errc::make_error_condition(condition);
}

class RestTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        LogCapture::install();
        if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 is needed for the test server";
        server = std::make_unique<TestServer>();
        ASSERT_TRUE(server->running()) << "test server did not start";
    }
    void TearDown() override { Vermila::setDebugLogCallback(nullptr); }

    // The echo document of a request: method, target, request line, headers, body as hex.
    static nlohmann::json echo(const std::string& text) { return nlohmann::json::parse(text); }

    // Header names and values in the order the server received them.
    static std::vector<std::pair<std::string, std::string>> headersOf(const nlohmann::json& doc)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& h : doc["headers"])
            out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        return out;
    }

    std::unique_ptr<TestServer> server;
};

// A TLS server whose authority the transport trusts through mGlobalOptions (never by switching
// verification off).
class RestTlsTest : public RestTest
{
  protected:
    void SetUp() override
    {
        RestTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!makeTestPki(pki))
            GTEST_SKIP() << "openssl could not make the test certificates";
        tls = std::make_unique<TestServer>(pki.serverCert, pki.serverKey);
        ASSERT_TRUE(tls->running());
    }
    void TearDown() override
    {
        tls.reset();
        removePki(pki);
        Vivoda::WebConnection::mGlobalOptions = urdl::option_set();
        RestTest::TearDown();
    }
    void trustTestAuthority()
    {
        Vivoda::WebConnection::mGlobalOptions.set_option(urdl::ssl::ca_file(pki.caFile));
    }

    TestPki pki;
    std::unique_ptr<TestServer> tls;
};

} // namespace zibtest
