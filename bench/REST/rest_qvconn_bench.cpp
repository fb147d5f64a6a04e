// 1,000 user-device record fetches through QVConn against the service stand-in
// (tests/sim/qovelo_standin.py), next to one `curl -K` process fetching the same 1,000 URLs, so
// the ratio shows the client's and transport's own cost per request. Both open one connection
// per request (the stand-in closes each). Real time is what counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/debug.h"
#include "REST/QVConn.h"
#include "TestServer.h"
#include "bench/BenchSmoke.h"

namespace
{

const int kFetches = ZibBench::smokeSize(1000, 10);
const char* const kAppKey = "test-app-key-ZQ";
const char* const kUserKey = "test-user-key-ZQ";

struct Fixture {
    zibtest::TestServer server{"tests/sim/qovelo_standin.py", {}, false};
    std::filesystem::path config;

    Fixture()
    {
        zibtest::clearProxyEnvironment();
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        config = std::filesystem::temp_directory_path() /
                 ("zib-qvconn-bench-" + std::to_string(::getpid()) + ".cfg");
        // A throwaway client, configured like the benchmarked one, only supplies the request path
        // and query.
        Vivoda::QVConn client;
        configure(client);
        std::ofstream out(config);
        // silent drops the progress output, fail turns HTTP errors into a nonzero exit, and
        // noproxy "*" bypasses any proxy; each output line sends the url before it to /dev/null.
        out << "silent\nfail\nnoproxy = \"*\"\n";
        for (int i = 0; i < kFetches; ++i)
            out << "url = \"" << server.base() << client.buildURI("/userdevices/1234567890", false)
                << "&includeallcustommodes=true&model=Ostrel\"\noutput = \"/dev/null\"\n";
    }
    ~Fixture()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing at exit.
        std::filesystem::remove(config, ec);
    }
    // Shared by the config writer and the benchmark, so both talk to the same host with the same
    // keys.
    void configure(Vivoda::QVConn& client) const
    {
        client.setHost(server.base());
        client.setAppName("zibbench");
        client.setAppkey(kAppKey);
        client.setUserkey(kUserKey);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_Fetch1000Records_QVConn(benchmark::State& state)
{
    if (!fixture().server.running()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    Vivoda::QVConn client;
    fixture().configure(client);
    std::string out;
    for (auto _ : state) {
        for (int i = 0; i < kFetches; ++i) {
            if (client.getUserdevice("1234567890", "Ostrel", "", out, true, true) != Vivoda::RC_OK) {
                state.SkipWithError("fetch failed");
                return;
            }
        }
    }
    // Items per iteration equal kFetches in both cases, so the per-request rates compare directly.
    state.SetItemsProcessed(state.iterations() * kFetches);
}

void BM_Fetch1000Records_CurlK(benchmark::State& state)
{
    if (!fixture().server.running()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    // One curl process per iteration fetches all kFetches URLs listed in the config.
    const std::string cmd = "curl -K " + fixture().config.string();
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetItemsProcessed(state.iterations() * kFetches);
}

} // namespace

BENCHMARK(BM_Fetch1000Records_QVConn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(3, 1));
BENCHMARK(BM_Fetch1000Records_CurlK)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(3, 1));
