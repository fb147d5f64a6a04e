// The Ostrel data converters: the 188-byte settings block to its tree and back, and a route
// store image of 10000 points (altitude-graph form), each beside a Python peer on the same data
// (bench/Device/py_ostrel.py: struct for the block, the tests' independent route packer).
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Duraridev::Ostrel;

namespace
{

// Builds a settings block of kSettingsSetSize bytes whose byte i is (i * 7 + 3) masked to seven
// bits. Every value lies in 0..127 and each run converts the same data; for i = 20 that is 143 &
// 0x7F = 15.
std::vector<std::uint8_t> block()
{
    std::vector<std::uint8_t> b(kSettingsSetSize);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0x7F);
    return b;
}

// 10 routes of 1000 points each, a slow climb to the north-east with some altitudes missing.
boost::property_tree::ptree routes()
{
    boost::property_tree::ptree all;
    // ZibBench::smokeSize chooses between 10 routes and 1, and each route holds the 1000 points
    // counted here.
    const int count = ZibBench::smokeSize(10, 1);
    for (int r = 0; r < count; ++r) {
        boost::property_tree::ptree route;
        route.put("name", "Route" + std::to_string(r));
        route.put("pointcount", "1000");
        route.put("distance", "25000");
        route.put("ascent", "400");
        route.put("descent", "380");
        boost::property_tree::ptree& points = route.put_child("routepoints", {});
        for (int i = 0; i < 1000; ++i) {
            boost::property_tree::ptree p;
            // Coordinates are stored in radians. Each route starts 0.1 degree further north, and
            // each point moves 1e-4 degree north and 1.5e-4 degree east; route 1, point 500 gives
            // 46.15 degrees, about 0.80547.
            p.put("latitude", formatNumber((46.0 + r * 0.1 + i * 1e-4) * 3.141592653589793 / 180));
            p.put("longitude", formatNumber((7.0 + i * 1.5e-4) * 3.141592653589793 / 180));
            // Every seventh point, starting at point 0, gets 30000, the altitudes the route
            // comment calls missing; the others cycle through 400..449.
            p.put("altitude", i % 7 == 0 ? "30000" : std::to_string(400 + i % 50));
            p.put("type", std::to_string(i % 40));
            points.add_child("routepoint", p);
        }
        all.add_child("route", route);
    }
    return all;
}

// Runs the Python peer with the given arguments and returns the first number it prints, taken as
// seconds. When popen fails or no number can be read, the result is 0.
double pythonSeconds(const std::string& args)
{
    const std::string cmd = "python3 " ZIB_SOURCE_DIR "/bench/Device/py_ostrel.py " + args;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    if (pipe) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1)
            seconds = 0;
        ::pclose(pipe);
    }
    return seconds;
}

void quiet()
{
    Vermila::setDebugLevel(5);
}

// The layout is looked up once, so each iteration times only block to tree and tree back into the
// preallocated out buffer.
void BM_settingsRoundTrip(benchmark::State& state)
{
    quiet();
    const auto in = block();
    const SettingsLayout& layout = settingsLayout(SettingsSetKind::Current);
    std::vector<std::uint8_t> out(kSettingsSetSize);
    for (auto _ : state) {
        const auto tree = settingsToTree(layout, in);
        benchmark::DoNotOptimize(treeToSettings(layout, tree, out));
    }
}

void BM_python_settingsRoundTrip(benchmark::State& state)
{
    // With manual time the iteration lasts as long as the number the script prints, not the wall
    // time of starting it.
    for (auto _ : state)
        state.SetIterationTime(pythonSeconds(ZibBench::smokeSize<std::string>("settings 5", "settings 1")));
}

void BM_routeImage10000(benchmark::State& state)
{
    quiet();
    const auto tree = routes();
    for (auto _ : state) {
        RouteImage image;
        benchmark::DoNotOptimize(buildRouteImage(tree, RouteForm::AltiGraph, true, image));
    }
}

void BM_python_routeImage10000(benchmark::State& state)
{
    // The process id in the name keeps concurrent runs from sharing one temporary JSON file, which
    // is removed after the loop.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("zib_ostrel_bench_" + std::to_string(::getpid()) + ".json"))
                                 .string();
    boost::property_tree::ptree doc;
    doc.put_child("routes", routes());
    boost::property_tree::write_json(path, doc);
    for (auto _ : state)
        state.SetIterationTime(
            pythonSeconds("routes " + path + ZibBench::smokeSize<std::string>(" 3", " 1")));
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_settingsRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_python_settingsRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_routeImage10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_python_routeImage10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
