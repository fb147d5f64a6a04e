// A 50 MB download and a 20 MB file upload through the transport, each next to the `curl`
// command on the same URL against the same local server, so the ratio shows the transport's
// own cost. Real time is what counts (the curl runs happen in a child process).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/debug.h"
#include "REST/FileDownloader.h"
#include "REST/WebConnection.h"
#include "TestServer.h"
#include "bench/BenchSmoke.h"

namespace
{

// The sizes actually moved. The byte counters use these constants whatever `smokeSize` picks,
// while the benchmark names keep saying 50MB and 20MB.
const std::size_t kDownloadBytes = ZibBench::smokeSize<std::size_t>(50u * 1024 * 1024, 1024 * 1024);
const std::size_t kUploadBytes = ZibBench::smokeSize<std::size_t>(20u * 1024 * 1024, 1024 * 1024);

struct Fixture {
    zibtest::TestServer server;
    std::filesystem::path dir;
    std::filesystem::path uploadFile;

    // The upload file is written in whole 1 MiB blocks until `done` reaches `kUploadBytes`. Both
    // choices of size are multiples of 1 MiB, so the file matches exactly: 20 MiB gives 20 blocks,
    // 1 MiB gives one.
    Fixture()
    {
        zibtest::clearProxyEnvironment();
        Vermila::setDebugLevel(LOG_LEVEL_ERROR); // one INFO line per upload would drown the table
        char templ[] = "/tmp/zib-rest-bench-XXXXXX";
        if (::mkdtemp(templ))
            dir = templ;
        uploadFile = dir / "upload.bin";
        std::vector<char> block(1 << 20);
        // `i * 7` narrowed to char gives a non-constant repeating pattern. Only the size is
        // checked, never the content.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7);
        std::ofstream out(uploadFile, std::ios::binary);
        for (std::size_t done = 0; done < kUploadBytes; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The byte count goes into the path, and the download benchmarks credit `kDownloadBytes` per
    // iteration.
    std::string downloadUrl() const { return server.base() + "/bytes/" + std::to_string(kDownloadBytes); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Shared by all four benchmarks; when the server is down, each one skips before timing anything.
bool ready(benchmark::State& state)
{
    if (!fixture().server.running()) {
        state.SkipWithError("test server did not start");
        return false;
    }
    return true;
}

void BM_Download50MB_FileDownloader(benchmark::State& state)
{
    if (!ready(state))
        return;
    const auto target = fixture().dir / "download.bin";
    for (auto _ : state) {
        // A new downloader each iteration, writing over the same target file.
        Vivoda::FileDownloader dl(fixture().downloadUrl(), target);
        if (!dl.download())
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
}

void BM_Download50MB_CurlCommand(benchmark::State& state)
{
    if (!ready(state))
        return;
    const std::string cmd =
        "curl -s -f -o " + (fixture().dir / "curl.bin").string() + " '" + fixture().downloadUrl() + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
}

void BM_Upload20MB_File(benchmark::State& state)
{
    if (!ready(state))
        return;
    // One connection, built outside the loop, is reused for every upload.
    Vivoda::WebConnection conn(fixture().server.base());
    for (auto _ : state) {
        const std::string answer = conn.upload(fixture().uploadFile, "/upload");
        // The check expects the answer to be the file's byte count in decimal, for example
        // "20971520" for 20 MiB.
        if (answer != std::to_string(kUploadBytes))
            state.SkipWithError("upload answer wrong");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}

void BM_Upload20MB_CurlCommand(benchmark::State& state)
{
    if (!ready(state))
        return;
    // -T streams the file as the transport does; -X POST and no Expect make it the same request.
    const std::string cmd = "curl -s -f -o /dev/null -X POST -H 'Expect:' -T " +
                            fixture().uploadFile.string() + " '" + fixture().server.base() + "/upload'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}

} // namespace

// Real time for all four, so the child-process curl runs and the in-process transport are measured
// alike.
BENCHMARK(BM_Download50MB_FileDownloader)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(8, 1));
BENCHMARK(BM_Download50MB_CurlCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(8, 1));
BENCHMARK(BM_Upload20MB_File)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(8, 1));
BENCHMARK(BM_Upload20MB_CurlCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ZibBench::smokeSize(8, 1));
