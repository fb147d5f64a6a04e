// A 10-hour log (72000 periodic samples): the TML writer's saveLog beside `xmllint --format` of
// the same document, and the move serialization beside Python's json.dumps + gzip + Base64 of
// the same samples. Ratios: ours / peer, read side by side from one run.
#include "Adapter/ServiceAdapter.h"
#include "Common/Json.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/TML/TML.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using boost::property_tree::ptree;

// Folder holding gen_pmem.py and schema.xml.
const std::string kPmem = ZIB_SOURCE_DIR "/tests/Device/Logging/PMEM";

fs::path workDir()
{
    // Runs once per process: makes the output folder, sets the debug level one above
    // LOG_LEVEL_ERROR and loads the service adapter configuration; every benchmark reaches this
    // through workDir or longLog before its own work.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "zib_logexport_bench";
        fs::create_directories(d);
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        ServiceAdapterFactory::appInstance()->initFromFile(ZIB_SOURCE_DIR "/config/ServiceAdapter.xml");
        return d;
    }();
    return dir;
}

// The parsed 72000-sample log in document form ("tml.DeviceLog").
const ptree& longLog()
{
    // Built once per process; the file name carries the sample count, so the smoke run's
    // 900-sample log and the full 72000-sample log are kept apart, and each is generated only when
    // missing.
    static const ptree s_log = [] {
        const std::string samples = ZibBench::smokeSize<std::string>("72000", "900");
        const fs::path bin = workDir() / ("long_" + samples + ".bin");
        if (!fs::exists(bin))
            std::system(
                ("python3 " + kPmem + "/gen_pmem.py long-log " + samples + " " + bin.string()).c_str());
        std::ifstream in(bin, std::ios::binary);
        const std::vector<uint8_t> data(std::istreambuf_iterator<char>(in), {});
        ptree schema;
        boost::property_tree::read_xml(kPmem + "/schema.xml", schema,
                                       boost::property_tree::xml_parser::trim_whitespace);
        ptree log;
        Logging::PMemExerciseParser::parseSlice(log, data.data(), data.size(), schema.get_child("log"), "",
                                                true);
        return log;
    }();
    return s_log;
}

ptree wrapper()
{
    ptree w;
    w.put("device.serial", "1234567890");
    w.put("device.name", "Bench");
    return w;
}

void BM_saveLog_72k(benchmark::State& state)
{
    const ptree info = wrapper();
    for (auto _ : state) {
        state.PauseTiming();
        // Each round saves its own copy of the cached tree, made outside the timed part.
        ptree log = longLog();
        state.ResumeTiming();
        // Writes bench.tml into the work folder on every round.
        benchmark::DoNotOptimize(Logging::TML().saveLog("bench.tml", info, log, workDir().string()));
    }
}

void BM_xmllint_format_72k(benchmark::State& state)
{
    // Writes bench.tml once with saveLog, so xmllint formats the same document measured above; its
    // output is thrown away.
    ptree log = longLog();
    Logging::TML().saveLog("bench.tml", wrapper(), log, workDir().string());
    const std::string cmd = "xmllint --format " + (workDir() / "bench.tml").string() + " >/dev/null";
    for (auto _ : state) {
        // The manual time includes starting the xmllint process.
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("xmllint failed or is missing");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_serializeMove_72k(benchmark::State& state)
{
    // Reads the cached tree by reference; serializeMove gets its tml.DeviceLog child each round.
    const ptree& log = longLog();
    Logging::JSONHelper helper;
    for (auto _ : state) {
        std::string name;
        benchmark::DoNotOptimize(helper.serializeMove(log.get_child("tml.DeviceLog"), name, "Bench",
                                                      "1234567890", "", false, true));
    }
}

// The samples as a JSON array of flat objects (every value as its text), for Python.
std::string samplesJson()
{
    // Writes the file on each call and returns its path; each child's key becomes a key and its
    // data the value, so numbers reach Python as text.
    const fs::path file = workDir() / "samples.json";
    Util::Json::Array samples;
    for (const auto& s : longLog().get_child("tml.DeviceLog.Samples")) {
        Util::Json::Object o;
        for (const auto& v : s.second)
            o[v.first] = v.second.data();
        samples.emplace_back(std::move(o));
    }
    std::ofstream(file) << Util::Json::write(Util::Json::Value(samples));
    return file.string();
}

void BM_python_json_gzip_72k(benchmark::State& state)
{
    // The trailing argument is 3 in the full run and 1 in the smoke run; samplesJson runs once,
    // before the loop.
    const std::string cmd = "python3 " ZIB_SOURCE_DIR "/bench/Logging/py_move.py " + samplesJson() +
                            ZibBench::smokeSize<std::string>(" 3", " 1");
    for (auto _ : state) {
        double seconds = 0;
        // seconds is the first number the script prints; if popen fails or no number is read, it
        // stays zero and the benchmark is marked as skipped.
        if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
            if (std::fscanf(pipe, "%lf", &seconds) != 1)
                seconds = 0;
            ::pclose(pipe);
        }
        if (seconds <= 0)
            state.SkipWithError("python3 failed or is missing");
        state.SetIterationTime(seconds);
    }
}

} // namespace

// saveLog and serializeMove let the library choose the iteration count; the external peers run a
// fixed count with manual time.
BENCHMARK(BM_saveLog_72k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xmllint_format_72k)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(3, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_serializeMove_72k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_python_json_gzip_72k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
