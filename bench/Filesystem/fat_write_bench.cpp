// Writing 200 MB of files (200 files of 1 MB) into a fresh 1 GB FAT32 image file: the module
// (format, create, write) next to mkfs.fat + mcopy doing the same. Each iteration starts from
// a new sparse image. Ratio = ModuleWrite / Mcopy (wall time: mcopy works in child processes).
// The files have short (8.3) names, F0000.BIN to F0199.BIN: the module writes no long names.
#include "Filesystem/Fat/Fat.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

const int kFiles = ZibBench::smokeSize(200, 10);
constexpr std::size_t kFileSize = 1000000;

std::string fileName(int f)
{
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.BIN", f);
    return name;
}

// The source files, made afresh at each start: mcopy copies every file of the folder, so none
// may be left from another version of this program.
const std::filesystem::path& workDir()
{
    static const std::filesystem::path dir = [] {
        const auto d = std::filesystem::temp_directory_path() / "zib_bench_fat";
        std::filesystem::remove_all(d / "src");
        std::filesystem::create_directories(d / "src");
        std::vector<char> data(kFileSize);
        for (int f = 0; f < kFiles; ++f) {
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i * 31 + f);
            std::ofstream(d / "src" / fileName(f), std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        return d;
    }();
    return dir;
}

void freshImage(const std::string& path)
{
    std::filesystem::remove(path);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 1000ULL * 1000 * 1000);
}

void ModuleWrite(benchmark::State& state)
{
    const auto& dir = workDir();
    const std::string img = (dir / "module.img").string();
    std::vector<char> data(kFileSize);
    for (auto _ : state) {
        state.PauseTiming();
        freshImage(img);
        state.ResumeTiming();
        Vermila::FatFS fs(img.c_str());
        if (!fs.format()) {
            state.SkipWithError("format failed");
            break;
        }
        for (int f = 0; f < kFiles; ++f) {
            const std::string name = fileName(f);
            std::ifstream(dir / "src" / name, std::ios::binary)
                .read(data.data(), static_cast<std::streamsize>(data.size()));
            std::unique_ptr<Vermila::FatFS::File> file(fs.create(name.c_str()));
            if (!file || file->write(data.data(), data.size()) != data.size()) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles *
                            static_cast<int64_t>(kFileSize));
    std::filesystem::remove(img);
}

void Mcopy(benchmark::State& state)
{
    const auto& dir = workDir();
    const std::string img = (dir / "mtools.img").string();
    const std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 " + img + " >/dev/null && cd " +
                            (dir / "src").string() + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " ./* ::/";
    for (auto _ : state) {
        state.PauseTiming();
        freshImage(img);
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("mkfs.fat or mcopy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles *
                            static_cast<int64_t>(kFileSize));
    std::filesystem::remove(img);
}

} // namespace

BENCHMARK(ModuleWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Mcopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
