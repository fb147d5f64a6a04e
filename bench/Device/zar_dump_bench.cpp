// A whole EEPROM dump of the ZAR simulator over a pseudo-terminal: our stack (serial port, ZAR
// layer, host, chunked read task) against a plain Python loop that sends the same read frames
// over the same kind of line and waits for each answer. Both report time per byte; the ratio
// ours/peer is the figure to watch.
#include "bench/BenchSmoke.h"
#include "tests/sim/DiveSimRig.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace
{

constexpr std::uint32_t kChunk = 240;

void BM_ZarEepromDump_Ours(benchmark::State& state)
{
    Sim::ZarRig rig;
    if (!rig.device->queryDevice()) {
        state.SkipWithError("query failed");
        return;
    }
    const std::uint32_t size = rig.device->getEepromSize();
    std::vector<std::uint8_t> buffer(size);
    for (auto _ : state) {
        if (rig.device->readEeprom(0, buffer.data(), size) != DEVICE_RESULT_OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ZarEepromDump_Ours)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(ZibBench::smokeSize(2.0, 0.001));

const char* const kPeer = R"PY(
import os, select, sys, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
size, chunk = int(sys.argv[2]), int(sys.argv[3])
start = time.perf_counter()
addr = 0
while addr < size:
    n = min(chunk, size - addr)
    req = bytes([5, 0, 3, addr >> 8, addr & 255, n])
    s = 0
    for b in req:
        s ^= b
    os.write(fd, req + bytes([s]))
    need, got = 3 + 3 + n + 1, b""
    while len(got) < need:
        r, _, _ = select.select([fd], [], [], 2.0)
        if not r:
            sys.exit(1)
        got += os.read(fd, need - len(got))
    addr += n
print(time.perf_counter() - start)
)PY";

void BM_ZarEepromDump_PythonPeer(benchmark::State& state)
{
    Sim::ZarSimDevice sim;
    Sim::DiveSimPty pty(sim);
    const std::uint32_t size = Sim::ZarSimConfig{}.eepromSize;
    const std::string script = "/tmp/zar_dump_peer_" + std::to_string(::getpid()) + ".py";
    if (std::FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(kPeer, f);
        std::fclose(f);
    }
    const std::string command =
        "python3 " + script + " " + pty.path() + " " + std::to_string(size) + " " + std::to_string(kChunk);
    for (auto _ : state) {
        std::FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
            if (pipe)
                ::pclose(pipe);
            state.SkipWithError("python peer failed");
            break;
        }
        ::pclose(pipe);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    std::remove(script.c_str());
}
BENCHMARK(BM_ZarEepromDump_PythonPeer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(ZibBench::smokeSize(2.0, 0.001));

} // namespace
