// Unpacking a large FAT32 volume the way img_unpack walks it, with the module's default cache of
// 8,192 FAT and directory sectors: each directory listed, each file opened with the walk's
// shared chain marks and copied in 4 KiB reads to a host file. The image is sparse, 1,100 MiB,
// made by mkfs.fat -F 32 -s 1 and filled by mcopy: first BIG.BIN, 1,068,236,800 bytes of zeros
// whose chain spans 16,300 FAT sectors, then DIR, 2,000 files of 1 to 700 bytes (126 directory
// sectors). Reading BIG.BIN fills the cache once and empties it, and its remaining 8,108 FAT
// sectors leave the cache so full that it is emptied again inside the pass that indexes DIR.
// Every host file is then compared with what mcopy -s extracts; files that differ are counted
// (lost_files) and fail the case. The smoke run takes a 40 MiB image with a 16 MiB BIG.BIN and
// 300 files.
//
// The image and mcopy's extraction are made once and kept in the temporary directory
// (zib_bench_fat_unpack), so that a second run measures the unpack and the comparison only.
// mcopy writes BIG.BIN out in full, holes or not; fallocate --dig-holes, where present, makes
// the image sparse again. peak_rss_mib is this process's peak resident size.
#include "bench/BenchSmoke.h"

#include "Filesystem/Fat/Fat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace
{

namespace fs = std::filesystem;

struct Shape {
    unsigned imageMiB;
    std::uint64_t bigBytes;
    unsigned files;
};

Shape shape()
{
    return ZibBench::smokeRun() ? Shape{40, 16u << 20, 300} : Shape{1100, 16300ull * 128 * 512, 2000};
}

std::string fileName(unsigned i)
{
    char name[16];
    std::snprintf(name, sizeof name, "F%04u.TXT", i);
    return name;
}

std::vector<char> fileBytes(unsigned i)
{
    std::vector<char> v(1 + i % 700);
    std::uint32_t x = i * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return v;
}

bool run(const std::string& command)
{
    return std::system(
               ("PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str()) ==
           0;
}

std::string quote(const fs::path& p)
{
    return "'" + p.string() + "'";
}

// The folder of one shape: large.img, and theirs/ (mcopy -s's extraction) once both are made.
fs::path prepared(const Shape& s, std::string& error)
{
    const fs::path dir =
        fs::temp_directory_path() / "zib_bench_fat_unpack" /
        (std::to_string(s.imageMiB) + "_" + std::to_string(s.bigBytes) + "_" + std::to_string(s.files));
    if (fs::exists(dir / "ready"))
        return dir;
    fs::remove_all(dir);
    fs::create_directories(dir / "src" / "DIR");
    fs::create_directories(dir / "theirs");
    {
        std::ofstream big(dir / "src" / "BIG.BIN", std::ios::binary);
    }
    fs::resize_file(dir / "src" / "BIG.BIN", s.bigBytes);
    for (unsigned i = 0; i < s.files; ++i) {
        const std::vector<char> b = fileBytes(i);
        std::ofstream(dir / "src" / "DIR" / fileName(i), std::ios::binary)
            .write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    const fs::path image = dir / "large.img";
    if (!run("mkfs.fat -F 32 -s 1 -C " + quote(image) + " " + std::to_string(s.imageMiB * 1024)) ||
        !run("mcopy -s -i " + quote(image) + " " + quote(dir / "src" / "BIG.BIN") + " " +
             quote(dir / "src" / "DIR") + " ::")) {
        error = "mkfs.fat or mcopy failed";
        return {};
    }
    run("fallocate --dig-holes " + quote(image));
    fs::remove_all(dir / "src");
    if (!run("mcopy -s -n -i " + quote(image) + " '::*' " + quote(dir / "theirs") + "/")) {
        error = "mcopy -s failed";
        return {};
    }
    std::ofstream(dir / "ready").close();
    return dir;
}

// One directory of the image below host directory `to`, depth first, as img_unpack walks it.
bool unpack(Vermila::FatFS& volume, const std::string& from, const fs::path& to, Fat::ChainMarks& used)
{
    Vermila::FatFS::iterator it = volume.readDir(from.c_str());
    std::vector<char> chunk(4096);
    for (++it; !it.isEnd(); ++it) {
        const std::string name = it.fileName();
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = from + "/" + name;
        if (it.isDir()) {
            fs::create_directories(to / name);
            if (!unpack(volume, path, to / name, used))
                return false;
            continue;
        }
        std::ofstream out(to / name, std::ios::binary);
        std::unique_ptr<Vermila::FatFS::File> file(volume.open(path.c_str(), used));
        if (!file)
            continue; // an empty host file, as img_unpack leaves one
        for (unsigned long long left = file->size(); left > 0;) {
            const auto want = static_cast<std::uint32_t>(std::min<unsigned long long>(left, chunk.size()));
            if (file->read(chunk.data(), want) != want)
                break;
            out.write(chunk.data(), want);
            left -= want;
        }
    }
    return true;
}

// Files below `theirs` that `mine` lacks or holds with other bytes.
unsigned lostFiles(const fs::path& mine, const fs::path& theirs)
{
    unsigned lost = 0;
    for (const auto& e : fs::recursive_directory_iterator(theirs)) {
        if (!e.is_regular_file())
            continue;
        const fs::path other = mine / fs::relative(e.path(), theirs);
        std::ifstream a(e.path(), std::ios::binary), b(other, std::ios::binary);
        if (!b || fs::file_size(e.path()) != fs::file_size(other) ||
            !std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(b))) {
            if (++lost <= 3)
                std::fprintf(stderr, "differs from mcopy: %s\n", fs::relative(e.path(), theirs).c_str());
        }
    }
    return lost;
}

void UnpackLargeVolume(benchmark::State& state)
{
    const Shape s = shape();
    std::string error;
    const fs::path dir = prepared(s, error);
    if (dir.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const fs::path mine = dir / "mine";
    unsigned lost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(mine);
        fs::create_directories(mine);
        state.ResumeTiming();
        {
            Vermila::FatFS volume((dir / "large.img").c_str());
            Fat::ChainMarks used;
            unpack(volume, "0:", mine, used);
        }
        state.PauseTiming();
        lost = lostFiles(mine, dir / "theirs");
        state.ResumeTiming();
    }
    fs::remove_all(mine);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["files"] = s.files + 1;
    state.counters["lost_files"] = lost;
    state.counters["peak_rss_mib"] = static_cast<double>(u.ru_maxrss) / 1024.0;
    if (lost != 0)
        state.SkipWithError((std::to_string(lost) + " files differ from mcopy's").c_str());
}

} // namespace

BENCHMARK(UnpackLargeVolume)->Unit(benchmark::kMillisecond)->Iterations(1);
