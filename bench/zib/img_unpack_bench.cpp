// img_unpack next to `mcopy -s -n` on the same image: 4,000 files of 4 KiB and 200 files of
// 1 MB in one directory of a FAT image made by mkfs.fat and mcopy. Each iteration unpacks the
// whole image into a new, empty directory; the directory of the previous iteration is removed
// and the file system flushed (syncfs) before the clock starts, so no case pays for another's
// write-back. img_unpack's time includes its own final flush; mcopy does not flush.
//
// Counters per iteration: wall_ms, the elapsed time of the unpack (the same as Time, the
// benchmark's real time), and cpu_ms, its processor time (user and system): this process's own
// for img_unpack, the mcopy process's (wait4) for mtools. Ratios: Zib / Mcopy of the same image. The files
// land below $TMPDIR, so the figures are those of that file system; on a machine shared with other builds,
// cpu_ms is the steadier figure.
//
// The images are made once and kept in $TMPDIR/zib_bench_fat_unpack (about 290 MB).
//
// Figures, Release build (bench preset), ext4, in ms per unpack (wall / CPU). Earlier rounds, 8
// cores shared with other builds (load average 11-20), medians of 3 runs of 3 iterations each:
//
//                        4,000 x 4 KiB               200 x 1 MB
//   216f108 img_unpack   41,737 / 7,972              2,510 / 530
//   ce58034 img_unpack      547 / 396                  859 / 316
//   mcopy -s -n             298 / 267                  415 / 336
//
// A new host file written unnamed and linked in at the end, no look at the disk before it in a
// directory the unpack made, the image read in runs of clusters and through a 64 KiB buffer,
// against a087b79 (a temporary file and a rename per file, one read per cluster), 3 alternated
// runs, load 2-5:
//
//                        4,000 x 4 KiB               200 x 1 MB
//   a087b79 img_unpack      213 / 162                  303 / 187
//   now     img_unpack      167 / 120                  219 / 111
//   mcopy -s -n             135 / 135                  181 / 180
//
// Whole processes (img_unpack_driver and mcopy under /usr/bin/time, medians of 5, load 1-5):
// 4,000 x 4 KiB 0.19 s / 0.13 s CPU against mcopy's 0.13 s / 0.12 s (a087b79: 0.24 s / 0.18 s),
// the difference being the loading of the program's libraries; 200 x 1 MB 0.24 s / 0.13 s against
// 0.23 s / 0.22 s (a087b79: 0.39 s / 0.29 s). Per file the command now makes an unnamed file,
// writes it, links it in and closes it; mcopy creates, writes and closes it.
#include "bench/BenchSmoke.h"

#include "zib/FatImageCommands.h"
#include "zib/Options.h"

#include "Common/debug.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace
{

namespace fs = std::filesystem;

const fs::path& workDir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "zib_bench_fat_unpack";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

int shell(const std::string& command)
{
    return std::system(("PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 " + command).c_str());
}

// The image of `count` files of `size` bytes in ::/D, made once: mkfs.fat, then mcopy -s of a
// host directory of those files. Empty when a tool failed.
std::string imageOf(int count, std::size_t size)
{
    const std::string tag = std::to_string(count) + "x" + std::to_string(size);
    const fs::path img = workDir() / (tag + ".img");
    const fs::path done = workDir() / (tag + ".done");
    if (fs::exists(done))
        return img.string();
    const fs::path src = workDir() / ("src_" + tag);
    fs::remove_all(src);
    fs::create_directories(src / "D");
    std::vector<char> data(size);
    for (int f = 0; f < count; ++f) {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(f) * 7 + (i >> 8));
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.BIN", f);
        std::ofstream(src / "D" / name, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(size));
    }
    // The files, a quarter more for the FAT and the directories, and 4 MiB to spare, in KiB.
    const unsigned long long kib =
        (static_cast<unsigned long long>(count) * ((size + 4095) / 4096 * 4) * 5 / 4) + 4096;
    fs::remove(img);
    const bool made = shell("mkfs.fat -C " + img.string() + " " + std::to_string(kib) + " >/dev/null") == 0 &&
                      shell("mcopy -s -i " + img.string() + " " + (src / "D").string() + " ::") == 0;
    fs::remove_all(src);
    if (!made)
        return {};
    std::ofstream(done).close();
    return img.string();
}

// Processor seconds (user and system) of a resource usage.
double seconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An empty destination for the next iteration, with the file system flushed.
fs::path freshDestination()
{
    const fs::path out = workDir() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    return out;
}

// The tree that an unpack left: `count` files of `size` bytes in D.
bool unpackedWhole(const fs::path& out, int count, std::size_t size)
{
    int files = 0;
    for (const auto& e : fs::directory_iterator(out / "D")) {
        if (!e.is_regular_file() || e.file_size() != size)
            return false;
        ++files;
    }
    return files == count;
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, int count, double cpu, double wall)
{
    const auto n = static_cast<double>(state.iterations());
    state.counters["files"] = count;
    state.counters["cpu_ms"] = cpu * 1e3 / n;
    state.counters["wall_ms"] = wall * 1e3 / n;
}

void Zib(benchmark::State& state)
{
    const int count = ZibBench::smokeSize(static_cast<int>(state.range(0)), 20);
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::string img = imageOf(count, size);
    if (img.empty()) {
        state.SkipWithError("mkfs.fat or mcopy failed");
        return;
    }
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    quiet = 1;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshDestination();
        state.ResumeTiming();
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const int result = img_unpack(img, out.string());
        wall += since(start);
        getrusage(RUSAGE_SELF, &after);
        cpu += seconds(after) - seconds(before);
        if (result != 0) {
            state.SkipWithError("img_unpack failed");
            return;
        }
        state.PauseTiming();
        if (!unpackedWhole(out, count, size)) {
            state.SkipWithError("img_unpack left another tree");
            return;
        }
        state.ResumeTiming();
    }
    report(state, count, cpu, wall);
}

void Mcopy(benchmark::State& state)
{
    const int count = ZibBench::smokeSize(static_cast<int>(state.range(0)), 20);
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::string img = imageOf(count, size);
    if (img.empty()) {
        state.SkipWithError("mkfs.fat or mcopy failed");
        return;
    }
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshDestination();
        const std::string target = out.string() + "/";
        std::vector<std::string> args = {"mcopy", "-s", "-n", "-i", img, "::*", target};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "mcopy", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("mcopy cannot be started");
            return;
        }
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("mcopy failed");
            return;
        }
        wall += since(start);
        cpu += seconds(usage);
        state.PauseTiming();
        if (!unpackedWhole(out, count, size)) {
            state.SkipWithError("mcopy left another tree");
            return;
        }
        state.ResumeTiming();
    }
    report(state, count, cpu, wall);
}

const benchmark::IterationCount kIterations = ZibBench::smokeSize<benchmark::IterationCount>(3, 1);

} // namespace

// {files, bytes each}; the smoke run takes 20 files of each size.
BENCHMARK(Zib)
    ->Args({4000, 4096})
    ->Args({200, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->UseRealTime();
BENCHMARK(Mcopy)
    ->Args({4000, 4096})
    ->Args({200, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->UseRealTime();
