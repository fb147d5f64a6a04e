// The memory of one route sync job (the route part of the waypoint job: GetUserDevice, GetRoutes,
// GetRoutePoints, ProcessRouteUriToDeviceTree) against the number of routes it fetches. An
// endpoint client that sends nothing feeds the answers, so the figures are the job's alone:
//   - BM_DenseRouteJob/<routes>: every points answer is {"RoutePoints":[0,0,...]} of exactly
//     1,048,576 values (2 MB), the most that the value rule lets one answer hold;
//   - BM_RealisticRouteJob: 50 routes of 1,000 points each, compressed as the service sends them.
// Each case reports the job's result, the routes it wrote into the device tree and the process's
// peak resident size so far ("peak_rss_MB"); run one case per process for its own peak, e.g.
//   /usr/bin/time -v rest_route_job_bench --benchmark_filter='BM_DenseRouteJob/8$'
// Time only; there is no peer: no other program runs these steps.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/SyncDeviceWaypointsContext.h"
#include "bench/BenchSmoke.h"
#include "bench/REST/CompressedRoutePoints.h"

namespace
{

namespace pt = boost::property_tree;

// Zeros of a dense points answer: with its text, the object and the list, 1,048,576 values.
const std::uint64_t kDenseZeros = ZibBench::smokeSize<std::uint64_t>(1048574, 1000);

void setup()
{
    static const bool done = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1); // refusals are expected: nothing is logged
        ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                           "/config/ServiceAdapter.xml");
        return true;
    }();
    (void)done;
}

// {"CompressedRoutePoints": base64 of gzip of a list of `count` points}, as the service answers.
std::string compressedAnswer(int count)
{
    return "{\"CompressedRoutePoints\":\"" + ZibBench::compressedPoints(count) + "\"}";
}

// Answers the route part's requests: a record listing `routes` routes, each route's record and
// `points` for every points request. The answers are made when asked, as a transport would.
class FedConn : public Vivoda::QVConn
{
  public:
    FedConn(int routes, std::string points) : mRoutes(routes), mPoints(std::move(points)) {}

    Vivoda::ReturnCode getUserdevice(const std::string&, const std::string&, const std::string&,
                                     std::string& out, bool, bool) override
    {
        out = "{\"Serial\":\"BENCH0001\",\"RouteURIs\":\"";
        for (int i = 0; i < mRoutes; ++i)
            out += (i ? ",/routes/" : "/routes/") + std::to_string(i);
        out += "\"}";
        return Vivoda::RC_OK;
    }
    Vivoda::ReturnCode getRoute(const std::string& path, std::string& out) override
    {
        out = "{\"Name\":\"Route\",\"LastModificationDate\":\"2016-04-01T08:00:00\",\"Distance\":5200,"
              "\"RoutePointsURI\":\"" +
              path + "/points\"}";
        return Vivoda::RC_OK;
    }
    Vivoda::ReturnCode getRoutePoints(const std::string&, std::string& out) override
    {
        out = mPoints;
        return Vivoda::RC_OK;
    }

  private:
    int mRoutes;
    std::string mPoints;
};

void runJob(benchmark::State& state, int routes, const std::string& points)
{
    setup();
    std::size_t written = 0;
    int result = 0;
    for (auto _ : state) {
        pt::ptree device;
        device.put("device.serial", "BENCH0001");
        device.put("device.model", "Ostrel");
        device.put("device.version.software", "1.5.4");
        auto data = boost::make_shared<Vivoda::QSContextData>();
        data->mConnection = boost::make_shared<FedConn>(routes, points);
        data->mUser = "bench";
        data->mSerial = "BENCH0001";
        data->mDeviceTree = &device;
        boost::make_shared<Vivoda::SyncRoutesContext>()->run(data);
        result = data->mResult;
        const auto list = device.get_child_optional("routes");
        written = list ? list->size() : 0;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["result"] = result;
    state.counters["routes_written"] = static_cast<double>(written);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DenseRouteJob(benchmark::State& state)
{
    std::string answer = "{\"RoutePoints\":[0";
    answer.reserve(answer.size() + 2 * kDenseZeros);
    for (std::uint64_t i = 1; i < kDenseZeros; ++i)
        answer += ",0";
    answer += "]}";
    runJob(state, static_cast<int>(state.range(0)), answer);
}
BENCHMARK(BM_DenseRouteJob)->Arg(1)->Arg(4)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RealisticRouteJob(benchmark::State& state)
{
    runJob(state, ZibBench::smokeSize(50, 5), compressedAnswer(1000));
}
BENCHMARK(BM_RealisticRouteJob)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
