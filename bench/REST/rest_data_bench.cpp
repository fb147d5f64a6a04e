// The data activities' hot paths, each next to a peer measured in the same run:
//   - the timeline upload document of 10,000 samples, against Python's json.dumps building the
//     same document from the same samples (timed inside Python, so interpreter start-up is out);
//   - 1,000 compressed route points into a tree, against `base64 -d | gunzip | jq -c .` on the
//     same text (one pipeline per iteration, process start-up included);
//   - a merge of 5,000 service waypoints with 5,000 device waypoints marked "delete" (time only).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"
#include "bench/BenchSmoke.h"
#include "bench/REST/CompressedRoutePoints.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// Samples of the timeline upload, and waypoints of each side of the merge.
const int kTimelineSamples = ZibBench::smokeSize(10000, 100);
const int kMergeWaypoints = ZibBench::smokeSize(5000, 50);

// Process-wide state shared by the benchmarks: errors-only logging, the adapter configuration
// loaded from the source tree, and a scratch directory that the destructor removes at exit.
struct Setup {
    fs::path dir;
    Setup()
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                           "/config/ServiceAdapter.xml");
        // The process id in the name keeps two benchmark processes running at once from sharing or
        // deleting each other's files.
        dir = fs::temp_directory_path() / ("zib-data-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Setup()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing at exit if removal fails.
        fs::remove_all(dir, ec);
    }
};

// Built on the first call, so every benchmark calls it before use and the configuration is loaded
// once per process, whichever benchmark runs first.
Setup& setup()
{
    static Setup s;
    return s;
}

// Builds a request with one "Samples" child holding count "Sample" entries; the step count is i
// and the energy is 3*i, e.g. i = 4 gives 4 and 12.
pt::ptree timelineRequest(int count)
{
    pt::ptree request;
    pt::ptree& samples = request.put_child("Samples", pt::ptree());
    for (int i = 0; i < count; ++i) {
        pt::ptree s;
        s.put("Serial", "BENCH0001");
        s.put("Source", "Zunt");
        // Minutes cycle through 10 to 59: i = 49 gives "10:59:00" and i = 50 wraps back to
        // "10:10:00".
        s.put("TimeISO8601", "2016-05-01T10:" + std::to_string(10 + i % 50) + ":00");
        s.put("Events.Steps.Count", i);
        s.put("Events.Energy.Value", i * 3);
        samples.add_child("Sample", s);
    }
    return request;
}

void BM_TimelineDocument(benchmark::State& state)
{
    setup();
    // The request is built before the loop, so only buildDocument is timed.
    const pt::ptree request = timelineRequest(kTimelineSamples);
    Vivoda::PostTimeline step;
    for (auto _ : state)
        benchmark::DoNotOptimize(step.buildDocument(request, "bench"));
}
BENCHMARK(BM_TimelineDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Python peer gets its repetition count and sample count as arguments and prints the mean
// seconds per repetition, timed inside the script; counts are stored as strings, as the tree holds
// them.
void BM_TimelineDocumentPython(benchmark::State& state)
{
    const fs::path script = setup().dir / "timeline.py";
    std::ofstream(script) << R"(import json, sys, time
samples = [{"Serial": "BENCH0001", "Source": "Zunt", "TimeISO8601": "2016-05-01T10:%d:00" % (10 + i % 50),
            "Events": {"Steps": {"Count": str(i)}, "Energy": {"Value": str(i * 3)}}} for i in range(int(sys.argv[2]))]
n = int(sys.argv[1]); start = time.perf_counter()
for _ in range(n):
    out = []
    for s in samples:
        attrs = json.dumps({"Events": s["Events"], "Serial": s["Serial"]}, indent=4)
        a = json.loads(attrs)
        out.append({"Source": s["Source"], "TimeISO8601": s["TimeISO8601"], "Attributes": {
            "tuvaro/tml/activity": {"Header": {"Device": {"SerialNumber": a["Serial"]}, "Name": "Unknown"},
                                    "Sample": {"Events": [a["Events"]]}}}})
    text = json.dumps({"Samples": out}, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print((time.perf_counter() - start) / n)
)";
    for (auto _ : state) {
        FILE* pipe =
            ::popen(("python3 " + script.string() + " 1 " + std::to_string(kTimelineSamples)).c_str(), "r");
        double seconds = 0;
        // No number comes back when python3 is missing or the script fails; the pipe is closed
        // before skipping.
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
            if (pipe)
                ::pclose(pipe);
            state.SkipWithError("python3 did not run");
            return;
        }
        ::pclose(pipe);
        // With manual time, the reported iteration time is the Python figure, not the wall time of
        // the whole process.
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_TimelineDocumentPython)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(5, 1));

void BM_RoutePoints(benchmark::State& state)
{
    setup();
    // The text is made once, outside the timed loop.
    const std::string text = ZibBench::compressedPoints(1000);
    for (auto _ : state) {
        // A fresh tree each iteration, so no pass sees what an earlier uncompressRoutePoints call
        // left in it.
        pt::ptree points;
        points.put("CompressedRoutePoints", text);
        Vivoda::uncompressRoutePoints(points, "bench");
        benchmark::DoNotOptimize(points);
    }
}
BENCHMARK(BM_RoutePoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoutePointsShell(benchmark::State& state)
{
    const fs::path file = setup().dir / "points.b64";
    std::ofstream(file) << ZibBench::compressedPoints(1000);
    const std::string command = "base64 -d " + file.string() + " | gunzip | jq -c . >/dev/null";
    // Checked before the loop, so a missing jq skips the case instead of failing every pipeline.
    if (std::system("command -v jq >/dev/null 2>&1") != 0) {
        state.SkipWithError("jq is missing");
        return;
    }
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the pipeline failed");
            return;
        }
}
BENCHMARK(BM_RoutePointsShell)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server record and the device list are built once; each iteration copies them into a fresh
// device tree and context, so that copying is timed along with the merge.
void BM_Merge5000(benchmark::State& state)
{
    setup();
    pt::ptree record;
    pt::ptree& server = record.put_child("Waypoints", pt::ptree());
    pt::ptree deviceList;
    for (int i = 0; i < kMergeWaypoints; ++i) {
        pt::ptree p;
        p.put("Name", "P" + std::to_string(i));
        p.put("Latitude", 60 + i * 0.001);
        p.put("Longitude", 24.0);
        p.put("CreationTime", "2016-03-01T10:00:00");
        // Added with push_back under the key "Waypoints", so every entry is kept as its own child
        // under the same key.
        server.push_back({"Waypoints", p});
        pt::ptree d;
        d.put("name", "Q" + std::to_string(i)); // matches no server entry: every scan is whole
        d.put("timestamp", "2016-03-01T10:00:00");
        d.put("latitude", 1.0);
        d.put("longitude", 0.4);
        d.put("action", "delete");
        deviceList.add_child("waypoint", d);
    }
    for (auto _ : state) {
        pt::ptree device;
        device.put("device.serial", "BENCH0001");
        device.put_child("waypoints", deviceList);
        auto data = boost::make_shared<Vivoda::QSContextData>();
        data->mUser = "bench";
        // Points at the loop-local tree, which outlives the run call below.
        data->mDeviceTree = &device;
        data->mUserDeviceTree = record;
        Vivoda::ConvertAndMergeDevicePOIs step;
        if (step.run(data) != Vivoda::RC_OK) {
            state.SkipWithError("merge failed");
            return;
        }
    }
}
// A single iteration, so the figure is one whole merge with its copying.
BENCHMARK(BM_Merge5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
