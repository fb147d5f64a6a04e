#include "formix/Random.h"

#include <atomic>
#include <cmath>
#include <ctime>

namespace Formix
{

namespace
{

std::atomic<std::uint64_t> s_curcall{1};

constexpr double kTwoTo63 = 9223372036854775808.0;

// Converting a NaN or out-of-range double to an integer is undefined; such seeds read as -2^63.
std::int64_t seedToInteger(double value)
{
    if (std::isnan(value) || value >= kTwoTo63 || value <= -kTwoTo63)
        return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

} // namespace

double NextRandom(double* seed)
{
    // Stepped in unsigned arithmetic so the wrap is defined; the conversion back is modular.
    const auto step = static_cast<std::uint64_t>(seedToInteger(*seed)) * 214013u + 2531011u;
    const auto s = static_cast<std::int64_t>(step);
    *seed = static_cast<double>(s);
    return static_cast<double>((s >> 16) & 0x7FFF) / 32767.0;
}

double RandomizeSeed()
{
    const std::uint64_t call = s_curcall.fetch_add(1, std::memory_order_relaxed);
    const auto processor = static_cast<std::uint64_t>(std::clock());
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    return static_cast<double>(((processor + call + 1024u) * now) % 2176971487u);
}

std::uint64_t RandomizeCallCount()
{
    return s_curcall.load(std::memory_order_relaxed);
}

} // namespace Formix
