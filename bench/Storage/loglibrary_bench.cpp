// The cost of the log library's whole-index rewrite: adding N logs to one device with a save
// after each (what a device family does that saves per log) or once at the end, and looking
// every log up again; beside them, writing an index of N entries alone, which adding with one
// save cannot undercut.
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

struct DataDir {
    DataDir() : path(fs::temp_directory_path() / fs::unique_path("zib-bench-library-%%%%-%%%%"))
    {
        fs::create_directories(path);
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    }
    ~DataDir() { fs::remove_all(path); }
    fs::path path;
};

// CPU time of the calling thread, for a figure timed by hand beside the benchmark's own.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

ptree deviceInfo()
{
    ptree info;
    info.put("serial", "BENCH0001");
    info.put("name", "Bench");
    info.put("model", "Model");
    info.put("version.software", "1.2.3");
    info.put("version.hardware", "HW");
    return info;
}

std::string logTime(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "2016-%02d-%02dT%02d:%02d:%02d", 1 + i / 10000 % 12, 1 + i / 400 % 28,
                  i / 60 / 60 % 24, i / 60 % 60, i % 60);
    return text + std::to_string(i);
}

ptree logInfo(int i)
{
    ptree log;
    log.put("LogTime", logTime(i));
    log.put("Filename", "log-" + std::to_string(i) + ".tml");
    return log;
}

// What a device hands the library for its first n logs; made before the clock runs, since the
// cost of a caller's trees is not the library's.
std::vector<ptree> logInfos(int n)
{
    std::vector<ptree> logs;
    logs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        logs.push_back(logInfo(i));
    return logs;
}

void addLogs(Vermila::LogLibrary& lib, const std::vector<ptree>& logs, bool saveEach)
{
    const ptree info = deviceInfo();
    for (const ptree& log : logs) {
        lib.addDeviceLog(info, log);
        if (saveEach)
            lib.save();
    }
    lib.save();
}

void addLogs(Vermila::LogLibrary& lib, int n, bool saveEach)
{
    addLogs(lib, logInfos(n), saveEach);
}

void BM_AddLogsSavingEach(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        DataDir dir;
        {
            Vermila::LogLibrary lib;
            lib.setDataPath(dir.path);
            const std::vector<ptree> logs = logInfos(n);
            state.ResumeTiming();
            addLogs(lib, logs, true);
            state.PauseTiming();
            state.counters["index_bytes"] = static_cast<double>(fs::file_size(dir.path / "library.xml"));
            lib.setDataPath(fs::path());
        }
        state.ResumeTiming();
    }
    state.counters["per_log"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AddLogsSavingOnce(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        DataDir dir;
        {
            Vermila::LogLibrary lib;
            lib.setDataPath(dir.path);
            const std::vector<ptree> logs = logInfos(n);
            state.ResumeTiming();
            const double start = threadSeconds();
            addLogs(lib, logs, false);
            const double added = threadSeconds() - start;
            state.PauseTiming();
            // The same index written once more, straight after: the peer of the whole run, timed
            // pair by pair so that the ratio holds while the machine's speed drifts.
            const double writeStart = threadSeconds();
            if (!lib.save())
                state.SkipWithError("the index was not written");
            const double written = threadSeconds() - writeStart;
            state.counters["x_write_once"] = added / written;
            lib.setDataPath(fs::path());
        }
        state.ResumeTiming();
    }
    state.counters["per_log"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LookUpEachLog(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    DataDir dir;
    Vermila::LogLibrary lib;
    lib.setDataPath(dir.path);
    addLogs(lib, n, false);
    for (auto _ : state) {
        int found = 0;
        for (int i = 0; i < n; ++i)
            found += lib.hasLog("BENCH0001", logTime(i)) ? 1 : 0;
        if (found != n)
            state.SkipWithError("a log was not found");
        benchmark::DoNotOptimize(found);
    }
    state.counters["per_lookup"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    lib.setDataPath(fs::path());
}

// The peer of adding with one save: writing an index that already holds the N entries, once.
void BM_WriteIndexOnly(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    DataDir dir;
    Vermila::LogLibrary lib;
    lib.setDataPath(dir.path);
    addLogs(lib, n, false);
    for (auto _ : state)
        if (!lib.save())
            state.SkipWithError("the index was not written");
    state.counters["per_log"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    lib.setDataPath(fs::path());
}

void BM_LoadIndex(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    DataDir dir;
    Vermila::LogLibrary lib;
    lib.setDataPath(dir.path);
    addLogs(lib, n, false);
    for (auto _ : state)
        lib.load();
    lib.setDataPath(fs::path());
}

// The smaller log count; the smoke run takes 20 logs instead (and leaves out 5000).
const int kFewLogs = ZibBench::smokeSize(500, 20);

BENCHMARK(BM_AddLogsSavingEach)->Arg(kFewLogs)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);
// Five runs of one: the first in a process pays for the heap's first touch of every page the new
// entries take (several thousand page faults at 5,000 logs), which a write of the index, repeated
// on a warm heap, never pays; the median is the library's own cost, the runs are shown.
// "x_write_once" is each run's time over the time of writing its index once more.
BENCHMARK(BM_AddLogsSavingOnce)
    ->Arg(kFewLogs)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(ZibBench::smokeSize(5, 1));
BENCHMARK(BM_LookUpEachLog)->Arg(kFewLogs)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndexOnly)->Arg(kFewLogs)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIndex)->Arg(ZibBench::smokeSize(5000, kFewLogs))->Unit(benchmark::kMillisecond);

} // namespace
