// Shared pieces of the Duraridev fuzz targets: the debug log swallowed (every level still
// formatted, so format faults show), and a deterministic re-chunking of the input.
#pragma once

#include "Common/debug.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace DuraridevFuzz {

inline bool swallowLine(LogLevel, const char*)
{
    return false;
}

inline void quietLog()
{
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::setDebugLogCallback(&swallowLine);
}

// Splits `data` into chunks whose sizes come from a small generator seeded by `seed`
// (1 to 80 bytes, sometimes larger), so the same input always gives the same chunks.
template <typename F>
void forEachChunk(std::span<const std::uint8_t> data, std::uint8_t seed, F&& f)
{
    std::uint32_t state = 0x9E3779B9u ^ seed;
    std::size_t pos = 0;
    while (pos < data.size()) {
        state = state * 1664525u + 1013904223u;
        std::size_t n = 1 + ((state >> 16) % 80);
        if ((state & 0xF) == 0)
            n = 1 + ((state >> 8) % 1500);
        if (n > data.size() - pos)
            n = data.size() - pos;
        f(data.subspan(pos, n));
        pos += n;
    }
}

[[noreturn]] inline void fail()
{
    std::abort();
}

} // namespace DuraridevFuzz
