// The NSP device against the simulator: throughput of a 1 MiB external-flash read in-process
// (loopback port pair) and over TCP loopback, and the CPU a connected device costs while idle
// (the host's poll thread must sleep, not spin).
#include "bench/BenchSmoke.h"
#include "tests/Device/NspDeviceRig.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <time.h>

namespace
{

const std::uint32_t kReadSize = ZibBench::smokeSize<std::uint32_t>(1024 * 1024, 64 * 1024);

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class Rig> void readLoop(benchmark::State& state, Rig& rig, EndDevice& device)
{
    // Production time-outs: a benchmark never waits for one.
    Task::setDefaultTimeoutProvider({});
    std::vector<std::uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        if (device.readExtFlash(0, buffer.data(), kReadSize) != DEVICE_RESULT_OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSize);
    state.counters["KiB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kReadSize / 1024.0,
                                                 benchmark::Counter::kIsRate);
    (void)rig;
}

void BM_ReadExtFlash1MiB_InProcess(benchmark::State& state)
{
    DeviceTest::NspDeviceRig rig;
    auto device = rig.device();
    if (!device->isValid()) {
        state.SkipWithError("query failed");
        return;
    }
    readLoop(state, rig, *device);
}
BENCHMARK(BM_ReadExtFlash1MiB_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadExtFlash1MiB_Tcp(benchmark::State& state)
{
    DeviceTest::NspTcpRig rig;
    auto device = rig.makeDevice();
    if (!device->isValid()) {
        state.SkipWithError("query failed");
        return;
    }
    readLoop(state, rig, *device);
}
BENCHMARK(BM_ReadExtFlash1MiB_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();

// A queried device on its host, nobody talking: CPU time of the whole process (host poll
// thread, simulator thread) per wall second, as a percentage of one core.
void BM_IdleConnectedDevice(benchmark::State& state)
{
    DeviceTest::NspDeviceRig rig;
    auto device = rig.device();
    if (!device->isValid()) {
        state.SkipWithError("query failed");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ZibBench::smokeSize(500, 50)));
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(w);
        cpu += processCpuSeconds() - cpu0;
        wall += w;
    }
    state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}
BENCHMARK(BM_IdleConnectedDevice)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(4, 1))
    ->Unit(benchmark::kMillisecond);

} // namespace
