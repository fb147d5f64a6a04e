// Decoding a 1,000,000-chunk TBEM message to a TML tree and to TML text, with and without a
// value modifier on every value. Reports MB/s (message bytes) and chunks/s.
#include "Common/debug.h"
#include "bench/BenchSmoke.h"
#include "libtbem/src/BTML.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Value chunks after the descriptors; a smoke run uses 3000.
const std::uint32_t kChunks = ZibBench::smokeSize<std::uint32_t>(1000000, 3000);

// A chunk is its id byte, a one-byte length, then the payload, so a payload must stay under 256
// bytes.
void chunk(std::vector<std::uint8_t>& out, std::uint8_t id, std::initializer_list<std::uint8_t> payload)
{
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload);
}

// A descriptor is a chunk with id 0. Its payload is the described id, a zero byte, then each entry
// followed by a newline. Its length byte is p.size() cut to 8 bits, so the entries must stay
// short.
void descriptor(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::string>& entries)
{
    std::vector<std::uint8_t> p{id, 0};
    for (const auto& e : entries) {
        p.insert(p.end(), e.begin(), e.end());
        p.push_back('\n');
    }
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
}

// A sample log: time, heart rate and speed per sample, each its own value chunk.
std::vector<std::uint8_t> makeMessage(bool modifiers)
{
    // Eight-byte header before the descriptors.
    std::vector<std::uint8_t> m{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::string mod = "<MOD>x*2,y/2";
    descriptor(m, 1,
               modifiers ? std::vector<std::string>{"<PTH>Log.Samples+Sample.Time", "<FRM>utc32", mod}
                         : std::vector<std::string>{"<PTH>Log.Samples+Sample.Time", "<FRM>utc32"});
    descriptor(m, 2,
               modifiers ? std::vector<std::string>{"<PTH>Log.Samples.Sample.Hr", "<FRM>uint8", mod}
                         : std::vector<std::string>{"<PTH>Log.Samples.Sample.Hr", "<FRM>uint8"});
    descriptor(m, 3,
               modifiers
                   ? std::vector<std::string>{"<PTH>Log.Samples.Sample.Speed", "<FRM>uint16,prec=1", mod}
                   : std::vector<std::string>{"<PTH>Log.Samples.Sample.Speed", "<FRM>uint16,prec=1"});
    std::uint32_t t = 1500000000;
    // Chunks rotate time, heart rate and speed. 1,000,000 chunks give 333,334 time chunks of 6
    // bytes, 333,333 heart-rate chunks of 3 and 333,333 speed chunks of 4, which is 4,333,335
    // bytes plus header and descriptors.
    for (std::uint32_t i = 0; i < kChunks; ++i) {
        switch (i % 3) {
        case 0:
            // The time steps by one per sample and is written little-endian in four bytes.
            ++t;
            chunk(m, 1,
                  {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                   static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 24)});
            break;
        case 1:
            // Heart rate cycles through 60..159, inside uint8.
            chunk(m, 2, {static_cast<std::uint8_t>(60 + i % 100)});
            break;
        default:
            // Speed takes the low 16 bits of i, little-endian, so it wraps every 65,536 chunks.
            chunk(m, 3, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
            break;
        }
    }
    return m;
}

// Items and chunks/s both count kChunks per iteration. Bytes count the whole message, header and
// descriptors included.
void setCounters(benchmark::State& state, std::size_t bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks);
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChunks, benchmark::Counter::kIsRate);
}

void BM_DecodeToTree(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    const auto message = makeMessage(state.range(0) != 0);
    for (auto _ : state) {
        // A new parser per iteration, so no state from the previous decode is reused.
        BTML::TmlParser parser;
        auto tree = parser.decode(message.data(), static_cast<std::uint32_t>(message.size()));
        benchmark::DoNotOptimize(tree);
    }
    setCounters(state, message.size());
}

void BM_DecodeToTmlText(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    const auto message = makeMessage(state.range(0) != 0);
    std::size_t textSize = 0;
    for (auto _ : state) {
        BTML::TmlParser parser;
        std::ostringstream os;
        parser.decodeToTml(message.data(), static_cast<std::uint32_t>(message.size()), os);
        // Keeps the last iteration's text size for tml_bytes. Building the string stream's text is
        // inside the timing.
        textSize = os.str().size();
        benchmark::DoNotOptimize(textSize);
    }
    setCounters(state, message.size());
    state.counters["tml_bytes"] = static_cast<double>(textSize);
}

} // namespace

// Arg 0 builds the message without modifiers, and 1 puts the same modifier on all three values.
// The iteration count is small and fixed because each iteration decodes the whole message.
BENCHMARK(BM_DecodeToTree)
    ->ArgName("modifier")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ZibBench::smokeSize(3, 1));
BENCHMARK(BM_DecodeToTmlText)
    ->ArgName("modifier")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ZibBench::smokeSize(3, 1));
