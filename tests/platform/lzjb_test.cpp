// LZJB: hand-made streams decode as the format says, round trips keep every byte, and malformed
// or truncated streams never read or write outside their buffers.
#include "platform/lzjb/Lzjb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using platform::lzjb::lzjb_compress;
using platform::lzjb::lzjb_decompress;
using Bytes = std::vector<std::uint8_t>;

namespace
{

Bytes compress(const Bytes& in)
{
    Bytes out(in.size() + in.size() / 8 + 17);
    const std::size_t n = lzjb_compress(in.data(), out.data(), in.size(), out.size());
    out.resize(n);
    return out;
}

Bytes decompress(const Bytes& in, std::size_t size, long* result = nullptr)
{
    Bytes out(size, 0xEE);
    const long n = lzjb_decompress(in.data(), out.data(), in.size(), size);
    if (result)
        *result = n;
    return out;
}

} // namespace

TEST(Lzjb, HandMadeStreamsDecodeLiteralsAndOverlappingMatches)
{
    // Map 0b00001000: three literals "abc", then a match of length 3 + 3 at distance 3, then a
    // literal 'z'; the match overlaps the bytes it produces.
    const Bytes stream{0x08, 'a', 'b', 'c', (3 << 2) | 0, 3, 'z'};
    long n = 0;
    const Bytes out = decompress(stream, 10, &n);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcabcabcz");
    // A run of one byte: distance 1.
    const Bytes run{0x02, 'x', (0 << 2) | 0, 1};
    EXPECT_EQ(decompress(run, 4), (Bytes{'x', 'x', 'x', 'x'}));
}

TEST(Lzjb, RoundTripsKeepEveryByte)
{
    std::mt19937 rng(7);
    std::vector<Bytes> inputs{{}, {1}, Bytes(5000, 0), Bytes(70, 0xAB)};
    Bytes text;
    for (int i = 0; i < 400; ++i)
        for (char c : std::string("screen row ") + std::to_string(i % 17))
            text.push_back(static_cast<std::uint8_t>(c));
    inputs.push_back(text);
    Bytes noise(4096);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    inputs.push_back(noise);
    for (const Bytes& in : inputs) {
        const Bytes packed = compress(in);
        ASSERT_TRUE(in.empty() || !packed.empty()) << in.size();
        long n = 0;
        EXPECT_EQ(decompress(packed, in.size(), &n), in);
        EXPECT_EQ(n, static_cast<long>(in.size()));
    }
    EXPECT_LT(compress(Bytes(5000, 0)).size(), 300u);
    // A destination too small for incompressible data is refused, not overrun.
    Bytes small(100);
    EXPECT_EQ(lzjb_compress(noise.data(), small.data(), noise.size(), small.size()), 0u);
}

TEST(Lzjb, MalformedAndTruncatedStreamsStayInsideTheirBuffers)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::size_t size;
        long expected;
    };
    const std::vector<Case> cases{
        {"match before the start", {0x01, 0x00, 0x05}, 8, -1},
        {"distance 0", {0x02, 'a', 0x00, 0x00}, 8, -1},
        {"source ends inside a match", {0x02, 'a', 0x00}, 8, 1},
        {"source ends after the map", {0xFF}, 8, 0},
        {"empty source", {}, 8, 0},
        {"match longer than the room", {0x02, 'a', 0xFC, 0x01}, 5, 5},
    };
    for (const Case& c : cases) {
        // The stream sits at the end of its buffer, so a read past it is caught by ASan.
        std::vector<std::uint8_t> source(c.stream);
        auto dest = std::make_unique<std::uint8_t[]>(c.size);
        const long n = lzjb_decompress(source.data(), dest.get(), source.size(), c.size);
        EXPECT_EQ(n, c.expected) << c.what;
    }
}
