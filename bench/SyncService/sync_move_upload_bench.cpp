// 1,000 moves of one device through the moves step of the device sync (load from the log
// library, upload to the service stand-in, record in the index), next to one `curl -K` process
// posting the same 1,000 move documents to the same address. The index is restored and the
// stand-in reset before every iteration, outside the timing. The counter "index_writes" is the
// number of times "library.xml" was renamed into place during one iteration (inotify).
#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "QoveloStandin.h"
#include "REST/QoveloService.h"
#include "Storage/LogLibrary.h"
#include "SyncService/SyncStep.h"
#include "bench/BenchSmoke.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// Moves filed and synced per iteration. The second argument is the size used on a smoke run.
const int kMoves = ZibBench::smokeSize(1000, 10);
constexpr const char* kSerial = "BENCH0001";

// The tree from info() is passed to addDeviceLog when the moves are filed, and the same tree is
// returned by getDeviceInfoTree during the sync.
class BenchDevice : public EndDevice
{
  public:
    bool queryDevice() override { return true; }
    std::string getName() override { return "Ostrel"; }
    std::string getSerialNumber() override { return kSerial; }
    std::string getClassName() override { return "BenchDevice"; }
    std::string getDeviceFamily() override { return "Bench"; }
    pt::ptree getDeviceInfoTree() override { return info(); }
    static pt::ptree info()
    {
        pt::ptree tree;
        tree.put("name", "Ostrel");
        tree.put("model", "Ostrel");
        tree.put("serial", kSerial);
        tree.put("version.software", "1.2.3");
        tree.put("version.hardware", "4.5.6");
        return tree;
    }
};

// Counts renames of "library.xml" into the data directory.
class IndexWrites
{
  public:
    // IN_NONBLOCK makes drain's read return at once when nothing is queued. If inotify_init1
    // fails, mFd stays negative, no watch is added, read fails, and every drain returns 0.
    explicit IndexWrites(const fs::path& dir) : mFd(::inotify_init1(IN_NONBLOCK))
    {
        if (mFd >= 0)
            ::inotify_add_watch(mFd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~IndexWrites()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // Reads every queued event and returns how many were renames of library.xml into the
    // directory. Close-write events are queued by the same watch but only consumed here, never
    // counted. The loop ends when read returns 0 or -1, which on this non-blocking descriptor
    // means the queue is empty.
    int drain()
    {
        int count = 0;
        // alignas lets each event header be read in place from the buffer.
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(mFd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) && event->len && std::strcmp(event->name, "library.xml") == 0)
                    ++count;
                // Each record is the header plus len name bytes; len already covers the name's
                // terminator and padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int mFd;
};

struct Fixture {
    zibtest::QoveloStandin standin;
    fs::path dir;
    bool ready = false;

    Fixture()
    {
        zibtest::clearProxyEnvironment();
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                           "/config/ServiceAdapter.xml");
        if (!standin.running())
            return;
        // The pid keeps benchmark processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("zib-move-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
        library->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
        library->setDataPath(boost::filesystem::path(dir.string()));
        library->load();
        // Each move is an XML log of 20 samples plus a library entry naming its file. The time is
        // 10:MM:SS from i/60 and i%60, so i=75 gives 10:01:15, and 1,000 moves end at 10:16:39
        // with every time distinct.
        for (int i = 0; i < kMoves; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2026-01-01T10:%02d:%02d", i / 60, i % 60);
            const std::string name = "move-" + std::to_string(i) + ".xml";
            pt::ptree move;
            move.put("logs.Log.header.DateTime", time);
            move.put("logs.Log.header.Duration", "1800");
            move.put("logs.Log.header.Activity", "Run");
            for (int s = 0; s < 20; ++s) {
                pt::ptree sample;
                sample.put("Time", s);
                sample.put("HR", 100 + s);
                move.add_child("logs.Log.Samples.Sample", sample);
            }
            pt::write_xml((dir / name).string(), move);
            pt::ptree entry;
            entry.put("LogTime", time);
            entry.put("Filename", name);
            library->addDeviceLog(BenchDevice::info(), entry);
        }
        library->save();
        // Snapshot of the index with every move still unsynced; restore copies it back before each
        // iteration.
        fs::copy_file(dir / "library.xml", dir / "library.start", fs::copy_options::overwrite_existing);
        // One run to learn the bodies and the address, then the curl configuration from them.
        if (!run())
            return;
        const nlohmann::json moves = standin.state()["moves"];
        const nlohmann::json log = standin.requestLog();
        if (moves.size() != static_cast<std::size_t>(kMoves) || log.empty())
            return;
        // In a curl config file, "next" starts a new URL's option set, so one curl process posts
        // every body in turn. The @ makes data-binary read each body from its file, noproxy "*"
        // bypasses proxies, and responses go to /dev/null.
        std::ofstream out(dir / "requests.cfg");
        for (std::size_t i = 0; i < moves.size(); ++i) {
            const fs::path body = dir / ("body-" + std::to_string(i) + ".json");
            std::ofstream(body) << moves[i].dump();
            if (i)
                out << "next\n";
            out << "silent\nnoproxy = \"*\"\noutput = \"/dev/null\"\nurl = \"" << standin.base()
                << log[0]["target"].get<std::string>()
                << "\"\nrequest = \"POST\"\nheader = \"Content-Type: application/json\"\ndata-binary = \"@"
                << body.string() << "\"\n";
        }
        ready = true;
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void restore()
    {
        standin.reset();
        fs::copy_file(dir / "library.start", dir / "library.xml", fs::copy_options::overwrite_existing);
        Vermila::LogLibrary::appInstance()->load();
    }

    bool run()
    {
        auto service = std::make_shared<Vivoda::QoveloService>(zibtest::QoveloStandin::kAppKey,
                                                               Qovelo::unknown, standin.base());
        service->setAppName("zibtest");
        service->setUserkey(zibtest::QoveloStandin::kUserKey);
        service->setUser(zibtest::QoveloStandin::kEmail);
        const auto result = Vermila::SyncStep::syncUnsyncedMoves(
            std::make_shared<BenchDevice>(), service, "bench", Vermila::LogLibrary::appInstance(), {});
        return result.code == Vivoda::ServiceOk;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_MoveUpload_SyncStep(benchmark::State& state)
{
    if (!fixture().ready) {
        state.SkipWithError("stand-in did not start or the first run failed");
        return;
    }
    // The drain after restore throws away the events caused by the restore's copy and reload, so
    // only renames made during run() are counted.
    IndexWrites writes(fixture().dir);
    int counted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture().restore();
        writes.drain();
        state.ResumeTiming();
        // A failed sync stops the benchmark instead of timing further runs.
        if (!fixture().run()) {
            state.SkipWithError("upload failed");
            return;
        }
        state.PauseTiming();
        counted += writes.drain();
        state.ResumeTiming();
    }
    // kAvgIterations divides by the iteration count: 3 iterations with 6 renames in all report 2.
    state.counters["index_writes"] = benchmark::Counter(counted, benchmark::Counter::kAvgIterations);
    state.counters["moves"] = kMoves;
}

void BM_MoveUpload_CurlK(benchmark::State& state)
{
    if (!fixture().ready) {
        state.SkipWithError("stand-in did not start or the first run failed");
        return;
    }
    const std::string cmd = "curl -K " + (fixture().dir / "requests.cfg").string();
    for (auto _ : state) {
        state.PauseTiming();
        // Resets so curl posts into the same starting state the sync sees.
        fixture().restore();
        state.ResumeTiming();
        // A non-zero status marks the benchmark as errored, but the loop goes on.
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.counters["moves"] = kMoves;
}

} // namespace

BENCHMARK(BM_MoveUpload_SyncStep)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(3, 1));
BENCHMARK(BM_MoveUpload_CurlK)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(3, 1));
