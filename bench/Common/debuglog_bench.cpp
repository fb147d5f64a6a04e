// Cost of the debug log: dropped messages (with the log mutex held by another thread for the
// whole run, so any lock taken would stall the benchmark) and written lines per second to a
// rotating log file from 1 and 8 threads.
#include "Common/debug.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace
{

std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_holding = false;
bool g_release = false;

// Runs under the log mutex; keeps it held until the benchmark lets go.
bool holdLogMutex(LogLevel, const char*)
{
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_holding = true;
    g_gateCv.notify_all();
    g_gateCv.wait(lock, [] { return g_release; });
    return false;
}

void BM_DroppedMessageWhileLogMutexHeld(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    Vermila::setDebugLogCallback(holdLogMutex);
    g_holding = false;
    g_release = false;
    std::thread holder([] { DBG_ERROR("holding the log mutex"); });
    {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        g_gateCv.wait(lock, [] { return g_holding; });
    }
    int i = 0;
    for (auto _ : state) {
        // Below the level: must return without touching the (held) log mutex.
        DBG_TRACE("dropped %d", i);
        ++i;
    }
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_release = true;
    }
    g_gateCv.notify_all();
    holder.join();
    Vermila::setDebugLogCallback(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DroppedMessageWhileLogMutexHeld);

std::string g_dir;

void BM_WrittenLines(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        char templ[] = "/tmp/zib-logbench-XXXXXX";
        if (!mkdtemp(templ))
            std::abort();
        g_dir = templ;
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        // The library's own start-up settings: 1056784-byte files, 3 copies kept.
        Vermila::setDebugOutput(g_dir + "/tuvaroapp.log", 1056784, 3);
    }
    int i = 0;
    for (auto _ : state) {
        DBG_INFO("NspHost: packet 0x%04x from thread %d, %u bytes", i & 0xffff, state.thread_index(), 64u);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        Vermila::setDebugOutput("", 0, 0);
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}
BENCHMARK(BM_WrittenLines)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
