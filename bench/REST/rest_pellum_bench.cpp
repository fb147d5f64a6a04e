// The proxy's two bulk encodings, each next to the system tools doing the same work in one run:
//   - a 20 MB move into the "/Moves" document (gzip level 6, Base64 in 72-character lines), against
//     `gzip -6 -c | base64 -w72` on the same file (process start-up included);
//   - a 10 MB area content (Base64 of gzip) stored as its ".bin" file, against
//     `base64 -d | gunzip` into a file.
// The ratio ours/peer is read from the two lines of each pair.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/debug.h"
#include "REST/PellumProtocol.h"
#include "bench/BenchSmoke.h"

namespace
{

namespace fs = std::filesystem;

// Sensor-like bytes: compressible, not trivially so.
std::vector<std::uint8_t> moveBytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>((i % 64) + ((x >> 16) & 0x0F));
    }
    return bytes;
}

struct Setup {
    fs::path dir;
    std::vector<std::uint8_t> move = moveBytes(ZibBench::smokeSize(20u * 1000u * 1000u, 200u * 1000u));
    std::vector<std::uint8_t> area = moveBytes(ZibBench::smokeSize(10u * 1000u * 1000u, 100u * 1000u));
    std::string areaText;
    Setup()
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        dir = fs::temp_directory_path() / ("zib-pellum-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "move.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(move.data()), static_cast<std::streamsize>(move.size()));
        areaText = Vivoda::Pellum::gzipBase64Lines(area);
        std::ofstream(dir / "area.b64", std::ios::binary) << areaText;
    }
    ~Setup()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_MoveDocument20MB(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(Vivoda::Pellum::moveUploadJson("ZX9", "2.0", "B", s.move));
}
BENCHMARK(BM_MoveDocument20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MoveGzipBase64Tools(benchmark::State& state)
{
    Setup& s = setup();
    const std::string command = "gzip -6 -c '" + (s.dir / "move.bin").string() + "' | base64 -w72 > '" +
                                (s.dir / "move.b64").string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("gzip or base64 failed");
}
BENCHMARK(BM_MoveGzipBase64Tools)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AreaStore10MB(benchmark::State& state)
{
    Setup& s = setup();
    const std::string path = (s.dir / "area.bin").string();
    for (auto _ : state)
        if (!Vivoda::Pellum::storeBinaryData(path, s.areaText))
            state.SkipWithError("store failed");
}
BENCHMARK(BM_AreaStore10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AreaBase64GunzipTools(benchmark::State& state)
{
    Setup& s = setup();
    const std::string command = "base64 -d '" + (s.dir / "area.b64").string() + "' | gunzip > '" +
                                (s.dir / "area.tool").string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("base64 or gunzip failed");
}
BENCHMARK(BM_AreaBase64GunzipTools)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
