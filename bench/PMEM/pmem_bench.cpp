// parseSlice of a 10-hour log (72000 samples), parseDump of a 3.75 MB image with 50 exercises
// and finalize of 72000 samples, each beside a Python struct reader of the same records (the
// floor: a reader that only unpacks fields, without building any tree). Each runs on the heap
// as glibc leaves it, then on a warm heap. Then parseSlice of logs with an altitude-source
// record or a swimming turn every 10 samples, at 9000 to 72000 samples: the cost per sample
// must not grow with the log.
#include "Device/Logging/PMEM/PMemExerciseParser.h"

#include "Common/debug.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

const std::string kDir = ZIB_SOURCE_DIR "/tests/Device/Logging/PMEM";

// The parser logs each header field; the figures are of the parsing, not of the log.
const bool kQuietLog = (Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1), true);

std::string tempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("zib_pmem_bench_" + name)).string();
}

const std::string& input(const std::string& name, const std::string& args)
{
    static std::map<std::string, std::string> s_paths;
    auto it = s_paths.find(name);
    if (it != s_paths.end())
        return it->second;
    const std::string path = tempPath(name);
    if (!std::filesystem::exists(path))
        std::system(("python3 " + kDir + "/gen_pmem.py " + args + " " + path).c_str());
    return s_paths[name] = path;
}

// The 10-hour log: 72000 samples.
const int kLongSamples = ZibBench::smokeSize(72000, 900);

const std::string& longLog()
{
    const std::string samples = std::to_string(kLongSamples);
    return input("long" + samples + ".bin", "long-log " + samples);
}

// The smallest of the logs with an altitude source or a turn every 10 samples (the smoke run
// leaves out the larger ones).
const int kFewSamples = ZibBench::smokeSize(9000, 900);

// Rounds of each Python floor.
const int kPythonRounds = ZibBench::smokeSize(3, 1);

std::vector<uint8_t> load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const boost::property_tree::ptree& schema()
{
    static const boost::property_tree::ptree s_schema = [] {
        boost::property_tree::ptree t;
        boost::property_tree::read_xml(kDir + "/schema.xml", t,
                                       boost::property_tree::xml_parser::trim_whitespace);
        return t.get_child("log");
    }();
    return s_schema;
}

double pythonSeconds(const std::string& what, const std::string& path, int rounds)
{
    const std::string cmd = "python3 " ZIB_SOURCE_DIR "/bench/PMEM/py_floor.py " + what + " " + path + " " +
                            std::to_string(rounds);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    if (pipe) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1)
            seconds = 0;
        ::pclose(pipe);
    }
    return seconds;
}

// The Python floor of one kind, measured once per run.
double floorSeconds(const std::string& what)
{
    static std::map<std::string, double> s_seconds;
    auto it = s_seconds.find(what);
    if (it == s_seconds.end()) {
        const std::string path = what == "slice" ? longLog() : input("dump.bin", "dump 50");
        it = s_seconds.emplace(what, pythonSeconds(what, path, kPythonRounds)).first;
    }
    return it->second;
}

// "x_python": the wall time of one round (parse and free) over the floor's; below 1 beats it.
void setFloorRatio(benchmark::State& state, std::chrono::steady_clock::duration total,
                   const std::string& what)
{
    const double floor = floorSeconds(what);
    if (floor > 0 && state.iterations() > 0)
        state.counters["x_python"] =
            std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations()) / floor;
}

// The heap that `build` leaves in use, in MiB (the first touches of a cold round are of these
// pages).
template <typename Build> double heapMiB(Build&& build)
{
    const std::size_t before = ::mallinfo2().uordblks;
    boost::property_tree::ptree tree;
    build(tree);
    return static_cast<double>(::mallinfo2().uordblks - before) / (1024.0 * 1024.0);
}

void BM_parseSlice_10h(benchmark::State& state)
{
    const auto data = load(longLog());
    floorSeconds("slice");
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            boost::property_tree::ptree log;
            benchmark::DoNotOptimize(
                Logging::PMemExerciseParser::parseSlice(log, data.data(), data.size(), schema(), "", true));
        }
        total += std::chrono::steady_clock::now() - start;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    setFloorRatio(state, total, "slice");
    // Measured after the timed rounds: a round before them would warm the heap of the cold run.
    state.counters["tree_MiB"] = heapMiB([&](boost::property_tree::ptree& log) {
        Logging::PMemExerciseParser::parseSlice(log, data.data(), data.size(), schema(), "", true);
    });
}

// Every altitude-source record moves the altitudes of all samples before it.
void BM_parseSlice_altitudeEvery10(benchmark::State& state)
{
    const std::string samples = std::to_string(state.range(0));
    const auto data = load(input("altitude" + samples + ".bin", "altitude-log " + samples + " 10"));
    for (auto _ : state) {
        boost::property_tree::ptree log;
        benchmark::DoNotOptimize(
            Logging::PMemExerciseParser::parseSlice(log, data.data(), data.size(), schema(), "", true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

// Every such turn looks back over all samples before it for a turn to delete.
void BM_parseSlice_swimTurnEvery10(benchmark::State& state)
{
    const std::string samples = std::to_string(state.range(0));
    const auto data = load(input("swim" + samples + ".bin", "swim-log " + samples + " 10"));
    for (auto _ : state) {
        boost::property_tree::ptree log;
        benchmark::DoNotOptimize(
            Logging::PMemExerciseParser::parseSlice(log, data.data(), data.size(), schema(), "", true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

void BM_parseDump_50(benchmark::State& state)
{
    const auto data = load(input("dump.bin", "dump 50"));
    floorSeconds("dump");
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            boost::property_tree::ptree logs;
            Logging::PMemExerciseParser::parseDump(
                logs, data.data(), 1000000, static_cast<uint32_t>(data.size()),
                static_cast<uint32_t>(data.size()) - 1000000, schema(), "");
            benchmark::DoNotOptimize(logs);
        }
        total += std::chrono::steady_clock::now() - start;
    }
    setFloorRatio(state, total, "dump");
}

void BM_finalize_72k(benchmark::State& state)
{
    const auto data = load(longLog());
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto log = std::make_unique<boost::property_tree::ptree>();
            auto parser = std::make_unique<Logging::PMemExerciseParser>(schema(), *log, true, "");
            std::size_t pos = 0;
            while (pos + 2 <= data.size()) {
                const unsigned n = data[pos] | (data[pos + 1] << 8);
                pos += 2;
                if (n == 0)
                    break;
                parser->processDataBuffer(data.data() + pos, n);
                pos += n;
            }
            state.ResumeTiming();
            parser->finalize();
            // Freeing the tree is no part of the finalisation.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

// The same with a warm heap: glibc keeps what the previous round freed instead of giving it
// back to the kernel, so the figures are of the parsing and not of first touches of fresh
// pages (some 12 us per 4 KiB on the build machine; a 72k-sample tree is about 110 MB). The
// first benchmarks above show a process that parses one log; these, one that has parsed one
// before (a sync service).
void warmHeap()
{
    static const bool s_done = [] {
        ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        return true;
    }();
    (void)s_done;
}

void BM_parseSlice_10h_warmHeap(benchmark::State& state)
{
    warmHeap();
    BM_parseSlice_10h(state);
}

void BM_parseDump_50_warmHeap(benchmark::State& state)
{
    warmHeap();
    BM_parseDump_50(state);
}

void BM_finalize_72k_warmHeap(benchmark::State& state)
{
    warmHeap();
    BM_finalize_72k(state);
}

// The floor of the interface: a tree of 72000 samples of 7 children each, made by push_back of
// pre-made keys with short (in-place) values, then freed. No parser that fills a tree of that
// shape can cost less.
void BM_ptreeFloor_72k(benchmark::State& state)
{
    using boost::property_tree::ptree;
    const ptree::value_type samplesProto{"Samples", ptree()};
    const ptree::value_type sampleProto{"Sample", ptree()};
    const std::vector<ptree::value_type> children = {
        {"Time", ptree()},       {"HR", ptree()},      {"Speed", ptree()}, {"Altitude", ptree()},
        {"SampleType", ptree()}, {"Cadence", ptree()}, {"UTC", ptree()},
    };
    const auto build = [&](ptree& log) {
        ptree& samples = log.push_back(samplesProto)->second;
        for (int i = 0; i < kLongSamples; ++i) {
            ptree& sample = samples.push_back(sampleProto)->second;
            for (const auto& child : children)
                sample.push_back(child)->second.data() = "1234";
        }
    };
    floorSeconds("slice");
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            ptree log;
            build(log);
            benchmark::DoNotOptimize(log);
        }
        total += std::chrono::steady_clock::now() - start;
    }
    setFloorRatio(state, total, "slice");
    state.counters["tree_MiB"] = heapMiB(build);
}

void BM_ptreeFloor_72k_warmHeap(benchmark::State& state)
{
    warmHeap();
    BM_ptreeFloor_72k(state);
}

void BM_python_slice_10h(benchmark::State& state)
{
    const std::string path = longLog();
    for (auto _ : state)
        state.SetIterationTime(pythonSeconds("slice", path, kPythonRounds));
}

void BM_python_dump_50(benchmark::State& state)
{
    const std::string path = input("dump.bin", "dump 50");
    for (auto _ : state)
        state.SetIterationTime(pythonSeconds("dump", path, kPythonRounds));
}

} // namespace

BENCHMARK(BM_parseSlice_10h)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_python_slice_10h)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseSlice_altitudeEvery10)
    ->Arg(kFewSamples)
    ->Arg(18000)
    ->Arg(36000)
    ->Arg(72000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseSlice_swimTurnEvery10)
    ->Arg(kFewSamples)
    ->Arg(18000)
    ->Arg(36000)
    ->Arg(72000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseDump_50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_python_dump_50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_finalize_72k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ptreeFloor_72k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseSlice_10h_warmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseDump_50_warmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_finalize_72k_warmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ptreeFloor_72k_warmHeap)->Unit(benchmark::kMillisecond);
