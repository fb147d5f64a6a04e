// Runs tests/sim/qovelo_standin.py, the loopback stand-in of the Qovelo web service, for one
// test: plain http, or https with a test authority made by makeTestPki (trusted by the client
// through WebConnection::mGlobalOptions while the stand-in runs). Its control routes (request
// log, state, faults, reset) are reached with libcurl directly, so they never pass through the
// code under test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestServer.h"

namespace Vivoda
{
class QVConn;
}

namespace zibtest
{

class QoveloStandin
{
  public:
    // The keys that the default scenario knows.
    static constexpr const char* kAppKey = "test-app-key-ZQ";
    static constexpr const char* kUserKey = "test-user-key-ZQ";
    static constexpr const char* kEmail = "tester.zq@example.org";

    // `scenario` below the source tree; empty for tests/sim/qovelo/default_scenario.json.
    explicit QoveloStandin(bool tls = false, const std::string& scenario = std::string());
    ~QoveloStandin();
    QoveloStandin(const QoveloStandin&) = delete;
    QoveloStandin& operator=(const QoveloStandin&) = delete;

    // False when python3 or (with TLS) openssl is missing, or the stand-in did not start.
    bool running() const { return mServer && mServer->running(); }
    std::string base() const { return mServer ? mServer->base() : std::string(); }
    int port() const { return mServer ? mServer->port() : 0; }
    const std::string& caFile() const { return mPki.caFile; }

    // Host and the default scenario's identity (application name "zibtest").
    void configure(Vivoda::QVConn& client) const;

    // The request log: a list of {method, path, query, target, headers, body_length, body_sha256}.
    nlohmann::json requestLog() const;
    // "METHOD path" of every logged request.
    std::vector<std::string> requestLines() const;
    nlohmann::json state() const;
    // Adds fault rules (a JSON list, see the stand-in's documentation).
    void addFaults(const nlohmann::json& rules) const;
    // Replaces the state's members named in the object (e.g. "firmware", "sgee"); reset() undoes it.
    void patchState(const nlohmann::json& members) const;
    // Clears log and faults, reloads the scenario.
    void reset() const;

  private:
    std::string control(const std::string& method, const std::string& path, const std::string& body) const;

    TestPki mPki;
    bool mTls;
    std::unique_ptr<TestServer> mServer;
};

} // namespace zibtest
