// Decoding a full 64 KiB dive computer image of 40 dives into dive log trees, against the
// independent generator's own reader of the same image (Python, building the same trees) as
// the floor. The ratio counter is ours / theirs, measured side by side in one run.
#include "bench/BenchSmoke.h"
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace
{

const std::string& imagePath()
{
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "zib_divezar_bench.bin").string();
        DiveTest::python("image " + p);
        return p;
    }();
    return path;
}

double cppSecondsPerDecode(DiveTest::TestDiveModel& model, int rounds)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        boost::property_tree::ptree tree;
        model.ParseLogs(tree);
        benchmark::DoNotOptimize(tree);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_decode_ring_40_dives(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    auto model = std::make_unique<DiveTest::TestDiveModel>();
    model->load(DiveTest::readFile(imagePath()));
    std::size_t logs = 0;
    for (auto _ : state) {
        boost::property_tree::ptree tree;
        model->ParseLogs(tree);
        logs = tree.size();
        benchmark::DoNotOptimize(tree);
    }
    state.counters["logs"] = double(logs);
}

void BM_python_reader_floor(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    auto model = std::make_unique<DiveTest::TestDiveModel>();
    model->load(DiveTest::readFile(imagePath()));
    for (auto _ : state) {
        const double python = std::stod(
            DiveTest::python("bench " + imagePath() + " " + std::to_string(ZibBench::smokeSize(20, 1))));
        const double ours = cppSecondsPerDecode(*model, ZibBench::smokeSize(200, 1));
        state.SetIterationTime(python);
        state.counters["ratio_ours_to_python"] = ours / python;
    }
}

} // namespace

BENCHMARK(BM_decode_ring_40_dives)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_python_reader_floor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
