// The codec measured side by side in one run:
//   - decoding to TML and to JSON: a message of plain value chunks and one of sample groups
//     whose members carry a modifier, at 4 KB and at about 5 MB (cost per chunk must not grow
//     with the size), and a 1,000,000-chunk timeline;
//   - a message of long utf8 texts at 4 KB and about 5 MB;
//   - the independent Python reader (tests/libtbem/tbem_decode_reference.py) on the same
//     1,000,000-chunk file, the 5 MB groups and the 5 MB texts, for the ratios;
//   - encodeJson of 200,000 samples and the split of 250,000 samples.
// Reports MB/s of message bytes and chunks/s; peak memory is the process's maximum resident
// set, read after each benchmark (run one benchmark per process to attribute it). The text
// written goes to a stream that counts it ("textMB") and keeps nothing.
#include "Common/debug.h"
#include "bench/BenchSmoke.h"
#include "libtbem/src/BTML.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

void chunk(Bytes& out, std::uint16_t id, const Bytes& payload)
{
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

void descriptor(Bytes& out, std::uint16_t id, const std::vector<std::string>& entries)
{
    Bytes p{static_cast<std::uint8_t>(id), 0};
    for (const auto& e : entries) {
        p.insert(p.end(), e.begin(), e.end());
        p.push_back('\n');
    }
    chunk(out, 0, p);
}

Bytes le(std::uint64_t v, int width)
{
    Bytes b;
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// Plain value chunks: time, heart rate and speed per sample, each its own chunk.
Bytes plainMessage(std::size_t bytes, std::size_t& chunks)
{
    Bytes m{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    descriptor(m, 1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utc32"});
    descriptor(m, 2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8,nill=255"});
    descriptor(m, 3, {"<PTH>Samples.Sample.Speed", "<FRM>uint16,prec=1"});
    chunks = 0;
    std::uint32_t t = 1500000000;
    while (m.size() < bytes) {
        chunk(m, 1, le(++t, 4));
        chunk(m, 2, le(60 + t % 100, 1));
        chunk(m, 3, le(t % 5000, 2));
        chunks += 3;
    }
    return m;
}

// Sample groups (time, heart rate, speed, altitude difference) with a modifier.
Bytes groupMessage(std::size_t bytes, std::size_t& chunks)
{
    Bytes m{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    descriptor(m, 1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utc32"});
    descriptor(m, 2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8", "<MOD>x*2,y/2"});
    descriptor(m, 3, {"<PTH>Samples.Sample.Speed", "<FRM>uint16,prec=2", "<MOD>x/100,y*100"});
    descriptor(m, 4, {"<PTH>Samples.Sample.Alt", "<FRM>dint8"});
    descriptor(m, 5, {"<GRP>1,2,3,4"});
    chunks = 0;
    std::uint32_t t = 1500000000;
    while (m.size() < bytes) {
        Bytes p;
        for (int i = 0; i < 20; ++i) {
            const Bytes a = le(++t, 4), b = le(60 + t % 100, 1), c = le(t % 5000, 2), d = le(t % 7, 1);
            p.insert(p.end(), a.begin(), a.end());
            p.insert(p.end(), b.begin(), b.end());
            p.insert(p.end(), c.begin(), c.end());
            p.insert(p.end(), d.begin(), d.end());
            chunks += 4;
        }
        chunk(m, 5, p);
    }
    return m;
}

// The decoded text goes here: counted and dropped, as a file takes it. (A string stream
// would add the growth of one string of the text's size to every figure.)
class CountingBuffer : public std::streambuf
{
  public:
    std::size_t count = 0;

  protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            ++count;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

// Long utf8 texts (about 240 bytes, some of them outside ASCII) with a time, per sample.
Bytes textMessage(std::size_t bytes, std::size_t& chunks)
{
    Bytes m{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    descriptor(m, 1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utc32"});
    descriptor(m, 2, {"<PTH>Samples.Sample.Note", "<FRM>utf8"});
    chunks = 0;
    std::uint32_t t = 1500000000;
    const std::string word = "Stra\xC3\x9F"
                             "e & <Weg> km ";
    while (m.size() < bytes) {
        chunk(m, 1, le(++t, 4));
        std::string text;
        while (text.size() < 230)
            text += word + std::to_string(t % 97) + ' ';
        Bytes p(text.begin(), text.end());
        p.push_back(0);
        chunk(m, 2, p);
        chunks += 2;
    }
    return m;
}

void counters(benchmark::State& state, std::size_t bytes, std::size_t chunks)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chunks), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
    // Seconds per chunk (shown with its unit prefix: "1.2us" is 1.2 microseconds).
    state.counters["s/chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Bytes makeMessage(const benchmark::State& state, std::size_t& chunks)
{
    const auto size = static_cast<std::size_t>(state.range(1));
    switch (state.range(0)) {
    case 0:
        return plainMessage(size, chunks);
    case 1:
        return groupMessage(size, chunks);
    default:
        return textMessage(size, chunks);
    }
}

void BM_DecodeToTml(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    std::size_t chunks = 0;
    const Bytes m = makeMessage(state, chunks);
    CountingBuffer sink;
    for (auto _ : state) {
        BTML::TmlParser parser;
        sink.count = 0;
        std::ostream os(&sink);
        parser.decodeToTml(m.data(), static_cast<std::uint32_t>(m.size()), os);
        benchmark::DoNotOptimize(sink.count);
    }
    counters(state, m.size(), chunks);
    state.counters["textMB"] = static_cast<double>(sink.count) / 1e6;
}

void BM_DecodeToJson(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    std::size_t chunks = 0;
    const Bytes m = makeMessage(state, chunks);
    CountingBuffer sink;
    for (auto _ : state) {
        BTML::TmlParser parser;
        sink.count = 0;
        std::ostream os(&sink);
        parser.decodeToJson(m.data(), static_cast<std::uint32_t>(m.size()), os);
        benchmark::DoNotOptimize(sink.count);
    }
    counters(state, m.size(), chunks);
    state.counters["textMB"] = static_cast<double>(sink.count) / 1e6;
}

// The independent Python reader on the same files (the 1,000,000-chunk timeline, the groups
// and the utf8 texts), timed as one manual run each.
void BM_PythonReferenceToTml(benchmark::State& state)
{
    std::size_t chunks = 0;
    const Bytes m = makeMessage(state, chunks);
    const std::string file = "/tmp/tbem_bench_" + std::to_string(::getpid()) + ".tbem";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    const std::string command = "python3 '" + std::string(ZIB_SOURCE_DIR) +
                                "/tests/libtbem/tbem_decode_reference.py' tml '" + file + "' >/dev/null";
    // Timed by the processor time the reader used (user and system), as the decoders' "CPU"
    // column is, so that a loaded machine does not tilt the ratio; the wall time is a counter.
    auto childSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    double wall = 0;
    for (auto _ : state) {
        const double before = childSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("python3 reference failed");
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(childSeconds() - before);
    }
    state.counters["wallSeconds"] = wall;
    std::remove(file.c_str());
    counters(state, m.size(), chunks);
}

std::string samplesJson(std::size_t n)
{
    std::string text = R"({"Samples":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            text += ',';
        text += R"({"Hr":)" + std::to_string(60 + i % 100) + R"(,"Speed":)" + std::to_string(i % 5000) +
                R"(,"TimeISO8601":"2017-07-14T02:40:)" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                R"(.000+00:00"})";
    }
    return text + "]}";
}

void BM_EncodeJson(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    std::size_t chunks = 0;
    const Bytes descriptors = plainMessage(0, chunks);
    const std::string text = samplesJson(static_cast<std::size_t>(state.range(0)));
    BTML::TmlParser parser;
    parser.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(parser.encodeJson(text, 0));
    counters(state, text.size(), static_cast<std::size_t>(state.range(0)) * 3);
}

void BM_Split(benchmark::State& state)
{
    const Util::Json::Value document =
        Util::Json::parse(samplesJson(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        state.PauseTiming();
        Util::Json::Value copy = document;
        state.ResumeTiming();
        BTML::TimelineJsonFormatter formatter{BTML::TimelineJsonFormatter::Options()};
        benchmark::DoNotOptimize(formatter.split(copy).size());
    }
    counters(state, 0, static_cast<std::size_t>(state.range(0)));
}

// The sizes of the cases with one size. The smoke run takes 4 KB messages and 100 samples, and
// leaves out the 5 MB sizes of the cases with two.
const std::int64_t kTimelineBytes = ZibBench::smokeSize<std::int64_t>(4340000, 4096);
const std::int64_t kReferenceBytes = ZibBench::smokeSize<std::int64_t>(5000000, 4096);
const int kTwice = ZibBench::smokeSize(2, 1);

} // namespace

// Args: {0 plain / 1 groups with modifiers / 2 long utf8 texts, message bytes}.
BENCHMARK(BM_DecodeToTml)->ArgsProduct({{0, 1, 2}, {4096, 5000000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToJson)->ArgsProduct({{0, 1, 2}, {4096, 5000000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToTml)
    ->Name("BM_DecodeToTml_1M")
    ->Args({0, kTimelineBytes})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTwice);
BENCHMARK(BM_DecodeToJson)
    ->Name("BM_DecodeToJson_1M")
    ->Args({0, kTimelineBytes})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTwice);
BENCHMARK(BM_PythonReferenceToTml)
    ->Args({0, kTimelineBytes})
    ->Args({1, kReferenceBytes})
    ->Args({2, kReferenceBytes})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJson)
    ->Arg(ZibBench::smokeSize(200000, 100))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTwice);
BENCHMARK(BM_Split)->Arg(ZibBench::smokeSize(250000, 100))->Unit(benchmark::kMillisecond)->Iterations(kTwice);
