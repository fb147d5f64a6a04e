// Two jobs of the service interface, each next to a system tool doing the same work in one run:
//   - a 50 MB log bundle (five 10 MB log files) packed by makeLogZip, against `zip -7 -j -q` of
//     the same files (process start-up included);
//   - the timeline upload's write-back of 10,000 pending events over a real "timeline.db" (only
//     the flag clearing is timed: the post is answered at once and starts the clock), against one
//     `sqlite3` UPDATE of the same rows.
// The ratio ours/peer is read from the two lines of each pair.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/LogBundle.h"
#include "REST/QoveloService.h"
#include "SQLservices/TimelineSqlService.h"
#include "Storage/LogLibrary.h"
#include "bench/BenchSmoke.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

const int kEvents = ZibBench::smokeSize(10000, 100);
constexpr const char* kSource = "tuvaro-BENCH";

// Log-like text: repeated line shapes with changing numbers.
void writeLogFile(const fs::path& path, std::size_t size, std::uint32_t seed)
{
    std::ofstream out(path, std::ios::binary);
    std::uint32_t x = seed;
    std::size_t written = 0;
    while (written < size) {
        x = x * 1103515245u + 12345u;
        const std::string line = "2026-12-15 00:" + std::to_string((x >> 8) % 60) + ":" +
                                 std::to_string((x >> 16) % 60) + " [INFO] sync step " +
                                 std::to_string(x % 9973) + " answered " + std::to_string((x >> 4) % 600) +
                                 " bytes=" + std::to_string(x) + "\n";
        out << line;
        written += line.size();
    }
}

struct Setup {
    fs::path dir;
    fs::path logs;
    fs::path out;
    Setup()
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        dir = fs::temp_directory_path() / ("zib-service-bench-" + std::to_string(::getpid()));
        logs = dir / "logs";
        out = dir / "out";
        fs::create_directories(logs);
        fs::create_directories(out);
        for (std::uint32_t i = 0; i < 5; ++i)
            writeLogFile(logs / ("tuvaroapp." + std::to_string(i) + ".log"),
                         ZibBench::smokeSize(10u * 1000u * 1000u, 100u * 1000u), i + 1);

        Vermila::LogLibrary::appInstance()->setDataPath((dir / "data").string());
        fs::create_directories(dir / "data");
        pt::ptree part;
        const std::time_t start = 1590969600;
        for (int i = 0; i < kEvents; ++i) {
            char text[32];
            const std::time_t t = start - 60 * i;
            std::tm tm{};
            ::gmtime_r(&t, &tm);
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
            pt::ptree sample;
            sample.put("TimeISO8601", text);
            sample.put("Events.DailyActivity.Sum", i);
            part.add_child("Sample", sample);
        }
        TimelineSQLService::TimelineSqlService::appInstance()->saveTimelinePart(part, "", kSource, true);
    }
    ~Setup()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string database() const { return (dir / "data" / "timeline.db").string(); }
    // Marks every event of the source pending again, through the tool (not timed).
    bool markPending() const
    {
        const std::string command = "sqlite3 '" + database() +
                                    "' \"update DailyActivity set isPendingUpload=1 where source='" +
                                    kSource + "';\"";
        return std::system(command.c_str()) == 0;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_LogBundle50MB(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        const fs::path archive = Vivoda::makeLogZip(s.out, s.logs, nullptr);
        if (archive.empty())
            state.SkipWithError("bundle failed");
        state.PauseTiming();
        std::error_code ec;
        fs::remove(archive, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LogBundle50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogBundleZipTool(benchmark::State& state)
{
    Setup& s = setup();
    const std::string archive = (s.out / "tool.zip").string();
    const std::string command = "zip -7 -j -q '" + archive + "' '" + s.logs.string() + "'/*";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("zip failed");
        state.PauseTiming();
        std::error_code ec;
        fs::remove(archive, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LogBundleZipTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// A service whose timeline post succeeds at once and starts the clock: what follows is the
// write-back of the pending flags.
class ClockedService : public Vivoda::QoveloService
{
  public:
    explicit ClockedService(benchmark::State& state)
        : QoveloService("k", Qovelo::unknown, "http://127.0.0.1:9"), mState(state)
    {
    }
    Vivoda::ServiceCode postTimeline(pt::ptree&, boost::system::error_code& error) override
    {
        error.clear();
        mState.ResumeTiming();
        return Vivoda::ServiceOk;
    }

  private:
    benchmark::State& mState;
};

void BM_ClearPending10000(benchmark::State& state)
{
    Setup& s = setup();
    ClockedService service(state);
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.markPending()) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        // Timing resumes inside the post.
        if (service.postPendingTimeline(kSource, "BENCH") != Vivoda::ServiceOk)
            state.SkipWithError("upload failed");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ClearPending10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClearPendingSqliteTool(benchmark::State& state)
{
    Setup& s = setup();
    const std::string command = "sqlite3 '" + s.database() +
                                "' \"update DailyActivity set isPendingUpload=0 where source='" + kSource +
                                "' and isPendingUpload=1;\"";
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.markPending()) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sqlite3 failed");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ClearPendingSqliteTool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
