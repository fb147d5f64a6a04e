// Saving a timeline part of 10,000 samples through the timeline service, against the sqlite3
// command-line tool inserting the same rows one commit per row with the service's settings
// (WAL, synchronous=NORMAL) and with the tool's defaults (rollback journal, synchronous=FULL),
// and in one transaction, and against the table layer writing them inside one transaction. The
// service writes one statement (one transaction) per sample, so the figures show what that
// costs on the file system of the data directory.
//
// The data directory is $ZIB_BENCH_DIR when set, else a fresh directory under the system's
// temporary directory (on the disk here, not in memory).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "SQLservices/SQLService.h"
#include "SQLservices/TimelineEvent.h"
#include "SQLservices/TimelineSqlSchema.h"
#include "SQLservices/TimelineSqlService.h"
#include "Storage/LogLibrary.h"
#include "bench/BenchSmoke.h"

using namespace TimelineSQLService;

namespace
{

const int kSamples = ZibBench::smokeSize(10000, 50);

std::filesystem::path s_scratch;
void removeScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(s_scratch, ec);
}

const std::filesystem::path& benchDir()
{
    static const std::filesystem::path s_dir = [] {
        std::string base = std::getenv("ZIB_BENCH_DIR") ? std::getenv("ZIB_BENCH_DIR")
                                                        : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/zib-sql-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            std::abort();
        s_scratch = buffer.data();
        std::atexit(removeScratch);
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        Vermila::LogLibrary::appInstance()->setDataPath(buffer.data());
        return std::filesystem::path(buffer.data());
    }();
    return s_dir;
}

std::string sampleTime(int i)
{
    char text[40];
    // One sample a minute, two hours east of UTC.
    std::snprintf(text, sizeof text, "2026-01-%02dT%02d:%02d:00+02:00", 1 + i / 1440, (i / 60) % 24, i % 60);
    return text;
}

boost::property_tree::ptree makePart()
{
    boost::property_tree::ptree part;
    for (int i = 0; i < kSamples; ++i) {
        boost::property_tree::ptree sample;
        sample.put("TimeISO8601", sampleTime(i));
        sample.put("Events.DailyActivity.Sum", std::to_string(i));
        part.push_back({"Sample", sample});
    }
    return part;
}

std::string tmlOf(int i)
{
    return "{\"DailyActivity\":{\"Sum\":\"" + std::to_string(i) + "\"}}";
}

void BM_ServiceSavePart(benchmark::State& state)
{
    benchDir();
    TimelineSqlService* service = TimelineSqlService::appInstance();
    const auto part = makePart();
    int round = 0;
    for (auto _ : state) {
        // A new source each round, so every sample is a new row.
        service->saveTimelinePart(part, "", "bench" + std::to_string(round++), true);
    }
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceSavePart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// How the sqlite3 tool writes the rows: the statements before the inserts, whether the inserts
// share one transaction.
struct CliMode {
    const char* name;
    const char* settings;
    bool oneTransaction;
};
constexpr CliMode kCliModes[] = {
    {"one transaction", "", true},
    {"a commit per row, WAL, synchronous=NORMAL", "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n",
     false},
    {"a commit per row, rollback journal, synchronous=FULL", "", false},
};

void BM_Sqlite3Cli(benchmark::State& state)
{
    const CliMode& mode = kCliModes[state.range(0)];
    state.SetLabel(mode.name);
    const auto script = benchDir() / "insert.sql";
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto db =
            benchDir() / ("cli" + std::to_string(state.range(0)) + "_" + std::to_string(round) + ".db");
        {
            std::ofstream out(script);
            out << mode.settings << kTimelineSchema << (mode.oneTransaction ? "BEGIN;\n" : "");
            for (int i = 0; i < kSamples; ++i)
                out << "insert or ignore into DailyActivity values ((SELECT strftime('%s', '" << sampleTime(i)
                    << "')),1,'bench" << round << "'," << i << ",'" << tmlOf(i) << "');\n";
            out << (mode.oneTransaction ? "COMMIT;\n" : "");
        }
        ++round;
        state.ResumeTiming();
        if (std::system(("sqlite3 " + db.string() + " < " + script.string() + " > /dev/null").c_str()) != 0)
            state.SkipWithError("sqlite3 failed");
    }
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sqlite3Cli)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TableInsertsOneTransaction(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = benchDir() / ("table" + std::to_string(round) + ".db");
        std::vector<boost::shared_ptr<TimelineEvent>> events;
        for (int i = 0; i < kSamples; ++i) {
            events.emplace_back(new DailyActivityEvent(sampleTime(i), "bench", i, tmlOf(i)));
            events.back()->setPendingUpload(true);
        }
        ++round;
        state.ResumeTiming();
        sqlite3* db = nullptr;
        SQLService::SqlService().init(path.c_str(), kTimelineSchema, &db);
        {
            TimelineTable table(db, kDailyActivityTable, 5);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (auto& e : events)
                table.sqlInsert(e);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
    }
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TableInsertsOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ZibBench::smokeSize(5, 1))
    ->UseRealTime();

} // namespace
