// One settings sync of an unknown device (twelve requests: fetch, create, fetch, update, the
// custom modes with three rules, plan, member, the user-device rules) against the service
// stand-in, next to one `curl -K` process sending the same twelve requests with the same bodies.
// The stand-in is reset before every iteration, outside the timing. Real time is what counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/info_parser.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "bench/BenchSmoke.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// Each call parses a fresh tree. `sync` hands the context a pointer to the tree it is given, so
// each run works on its own copy and never on a tree another run has used.
pt::ptree deviceTree()
{
    pt::ptree tree;
    std::istringstream in(R"(device { serial SIM-NEW-7 model Ostrel name "New watch"
                             version { software 1.5.4 hardware B bsl 1.0.2 } }
                             settings { device { formats { language 0 } time { format 1 } } })");
    pt::read_info(in, tree);
    return tree;
}

struct Fixture {
    zibtest::QoveloStandin standin{false, "tests/sim/qovelo/settings_scenario.json"};
    fs::path dir;
    bool ready = false;

    Fixture()
    {
        zibtest::clearProxyEnvironment();
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                           "/config/ServiceAdapter.xml");
        // Pins the date the plan code reads, so it is the same for the learning sync and for every
        // timed one.
        Vivoda::GetTPPlan::setClock([] { return boost::gregorian::date(2016, 4, 30); });
        if (!standin.running())
            return;
        // The process id in the name keeps two bench processes from sharing one directory.
        dir = fs::temp_directory_path() / ("zib-settings-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // One sync to learn the requests and the bodies, then the curl configuration from them.
        pt::ptree device = deviceTree();
        // Taken before the sync, since `sync` receives this same tree by reference.
        const std::string postBody = Vivoda::recordText(device, "bench", "settings");
        std::string putBody;
        if (sync(device, &putBody) != Vivoda::RC_OK)
            return;
        std::ofstream(dir / "post.json") << postBody;
        std::ofstream(dir / "put.json") << putBody;
        std::ofstream out(dir / "requests.cfg");
        bool first = true;
        for (const auto& r : standin.requestLog()) {
            // `next` separates blocks, so the `first` flag keeps one from going before the first
            // block.
            if (!first)
                out << "next\n";
            first = false;
            const std::string method = r["method"].get<std::string>();
            out << "silent\nnoproxy = \"*\"\noutput = \"/dev/null\"\nurl = \"" << standin.base()
                << r["target"].get<std::string>() << "\"\nrequest = \"" << method << "\"\n";
            // Only POST and PUT carry a body. Every POST sends post.json and every PUT sends
            // put.json, so the replay has one body per method.
            if (method == "POST" || method == "PUT")
                out << "header = \"Content-Type: application/json\"\ndata-binary = \"@"
                    << (dir / (method == "POST" ? "post.json" : "put.json")).string() << "\"\n";
        }
        // Set only once the configuration is complete; both benchmarks check it before their
        // loops.
        ready = true;
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    Vivoda::ReturnCode sync(pt::ptree& device, std::string* putBody = nullptr)
    {
        auto client = boost::make_shared<Vivoda::QVConn>();
        standin.configure(*client);
        auto data = boost::make_shared<Vivoda::QSContextData>();
        data->mConnection = client;
        data->mUser = "bench";
        data->mSerial = "SIM-NEW-7";
        data->mModel = "Ostrel";
        data->mSoftwareVersion = "1.5.4";
        // A raw pointer to the caller's tree, so the tree must outlive `run`.
        data->mDeviceTree = &device;
        auto context = boost::make_shared<Vivoda::SyncDeviceSettingsContext>();
        context->run(data);
        if (putBody)
            *putBody = data->mRequestBody;
        return data->mResult;
    }
};

// The function-local static is built on the first call. Both benchmarks make that call before
// their loops, so the learning sync and the file writing stay out of any timed region.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_SettingsSync_Activity(benchmark::State& state)
{
    if (!fixture().ready) {
        state.SkipWithError("stand-in did not start or the first sync failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fixture().standin.reset();
        pt::ptree device = deviceTree();
        state.ResumeTiming();
        // A failed sync ends the benchmark at once.
        if (fixture().sync(device) != Vivoda::RC_OK) {
            state.SkipWithError("sync failed");
            return;
        }
    }
}

void BM_SettingsSync_CurlK(benchmark::State& state)
{
    if (!fixture().ready) {
        state.SkipWithError("stand-in did not start or the first sync failed");
        return;
    }
    // curl reads all twelve requests from the configuration, so each iteration pays for one
    // process start plus the requests.
    const std::string cmd = "curl -K " + (fixture().dir / "requests.cfg").string();
    for (auto _ : state) {
        state.PauseTiming();
        fixture().standin.reset();
        state.ResumeTiming();
        // A failure marks the run but the loop goes on.
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
}

} // namespace

// Real time, because the curl runs happen in a child process whose CPU time the benchmark thread
// does not see.
BENCHMARK(BM_SettingsSync_Activity)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(20, 1));
BENCHMARK(BM_SettingsSync_CurlK)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(20, 1));
