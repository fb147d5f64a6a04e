// Many small files: 500, 2,000 and 8,000 files of 4 KiB written into one directory of a 64 MiB
// image file and read back, by the module (as img_pack and img_unpack drive it: 512-byte writes,
// 4 KiB reads, host files on both sides) next to mcopy on the same host files. The module's
// image is read by both readers. Ratios: ModuleWrite / McopyWrite and ModuleRead / McopyRead at
// the same file count; the counter us_per_file shows whether the cost per file stays flat.
// cpu_us_per_file is the processor time per file (user and system) of the timed work: this
// program's own for the module, the mcopy processes' for mtools. On a loaded machine it is the
// steadier of the two figures.
//
// Each written image is checked with fsck.fat -n. With ZIB_FAT_BENCH_KEEP=<dir> the module's
// images are also copied there as module_<count>.img, so that images of two builds can be
// compared with cmp.
#include "Filesystem/Fat/Fat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace
{

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 4096;
constexpr unsigned long long kImageSize = 64ULL << 20;

const fs::path& workDir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "zib_bench_fat_files";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string fileName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.BIN", i);
    return name;
}

// The host files of one count, made once: src_<count>/F00000.BIN ...
fs::path sourceDir(int count)
{
    const fs::path d = workDir() / ("src_" + std::to_string(count));
    if (fs::exists(d / fileName(count - 1)))
        return d;
    fs::create_directories(d);
    std::vector<char> data(kFileSize);
    for (int f = 0; f < count; ++f) {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 31 + f * 7 + (i >> 8));
        std::ofstream(d / fileName(f), std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return d;
}

std::string moduleImage(int count)
{
    return (workDir() / ("module_" + std::to_string(count) + ".img")).string();
}

void freshImage(const std::string& path)
{
    fs::remove(path);
    std::ofstream(path).close();
    fs::resize_file(path, kImageSize);
}

int shell(const std::string& command)
{
    return std::system(("PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 " + command).c_str());
}

// Processor seconds (user and system) of this process or of its finished children so far.
double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Microseconds per file: the rate counter divides by the elapsed time, kInvert turns it round.
void perFile(benchmark::State& state, int count, double cpu)
{
    state.counters["files"] = count;
    state.counters["cpu_us_per_file"] =
        cpu * 1e6 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
    state.counters["us_per_file"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ModuleWrite(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const fs::path src = sourceDir(count);
    const std::string img = moduleImage(count);
    std::vector<char> data(kFileSize);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        freshImage(img);
        auto volume = std::make_unique<Vermila::FatFS>(img.c_str());
        if (!volume->format() || !volume->mkdir("0:/D")) {
            state.SkipWithError("format failed");
            return;
        }
        state.ResumeTiming();
        cpu -= cpuSeconds(RUSAGE_SELF);
        for (int f = 0; f < count; ++f) {
            const std::string name = fileName(f);
            std::ifstream in(src / name, std::ios::binary);
            in.read(data.data(), static_cast<std::streamsize>(data.size()));
            std::unique_ptr<Vermila::FatFS::File> file(volume->create(("0:/D/" + name).c_str()));
            if (!file) {
                state.SkipWithError("create failed");
                return;
            }
            for (std::size_t at = 0; at < data.size(); at += 512) {
                if (file->write(data.data() + at, 512) != 512) {
                    state.SkipWithError("write failed");
                    return;
                }
            }
        }
        volume.reset();
        cpu += cpuSeconds(RUSAGE_SELF);
    }
    perFile(state, count, cpu);
    if (shell("fsck.fat -n " + img + " >/dev/null 2>&1") != 0)
        state.SkipWithError("fsck.fat -n reports errors");
    if (const char* keep = std::getenv("ZIB_FAT_BENCH_KEEP"))
        fs::copy_file(img, fs::path(keep) / fs::path(img).filename(), fs::copy_options::overwrite_existing);
}

void McopyWrite(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const fs::path src = sourceDir(count);
    const std::string img = (workDir() / ("mtools_" + std::to_string(count) + ".img")).string();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        freshImage(img);
        if (shell("mkfs.fat " + img + " >/dev/null && mmd -i " + img + " ::/D") != 0) {
            state.SkipWithError("mkfs.fat or mmd failed");
            return;
        }
        state.ResumeTiming();
        cpu -= cpuSeconds(RUSAGE_CHILDREN);
        if (shell("cd " + src.string() + " && mcopy -i " + img + " ./* ::/D/") != 0) {
            state.SkipWithError("mcopy failed");
            return;
        }
        cpu += cpuSeconds(RUSAGE_CHILDREN);
    }
    perFile(state, count, cpu);
    fs::remove(img);
}

void ModuleRead(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string img = moduleImage(count);
    const fs::path out = workDir() / "out_module";
    std::vector<char> data(kFileSize);
    if (!fs::exists(img)) {
        state.SkipWithError("run ModuleWrite first");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        cpu -= cpuSeconds(RUSAGE_SELF);
        Vermila::FatFS volume(img.c_str());
        // The files share one set of cluster marks, as img_unpack opens them.
        Fat::ChainMarks used;
        int files = 0;
        Vermila::FatFS::iterator it = volume.readDir("0:/D");
        for (++it; !it.isEnd(); ++it) {
            const std::string name = it.fileName();
            if (name[0] == '.' || it.isDir())
                continue;
            std::unique_ptr<Vermila::FatFS::File> file(volume.open(("0:/D/" + name).c_str(), used));
            if (!file) {
                state.SkipWithError("open failed");
                return;
            }
            std::ofstream host(out / name, std::ios::binary);
            for (unsigned long long left = file->size(); left > 0;) {
                const std::uint32_t got =
                    file->read(data.data(), std::min<unsigned long long>(left, data.size()));
                if (got == 0) {
                    state.SkipWithError("read failed");
                    return;
                }
                host.write(data.data(), got);
                left -= got;
            }
            ++files;
        }
        if (files != count) {
            state.SkipWithError("wrong file count");
            return;
        }
        cpu += cpuSeconds(RUSAGE_SELF);
    }
    perFile(state, count, cpu);
}

void McopyRead(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string img = moduleImage(count);
    const fs::path out = workDir() / "out_mtools";
    if (!fs::exists(img)) {
        state.SkipWithError("run ModuleWrite first");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        cpu -= cpuSeconds(RUSAGE_CHILDREN);
        if (shell("mcopy -n -i " + img + " '::/D/*' " + out.string() + "/") != 0) {
            state.SkipWithError("mcopy failed");
            return;
        }
        cpu += cpuSeconds(RUSAGE_CHILDREN);
    }
    perFile(state, count, cpu);
}

} // namespace

BENCHMARK(ModuleWrite)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(McopyWrite)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(ModuleRead)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(McopyRead)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
