// The smoke run of a benchmark. ctest runs every benchmark program once (bench_smoke.<name>, see
// zib_add_bench in cmake/ZibModule.cmake) with ZIB_BENCH_SMOKE set, in the sanitizer build, to
// see that each case still works. A case whose input has one fixed size, too large for that run,
// takes its size (or its fixed iteration count) from smokeSize: the full one in a measuring run,
// a small one in the smoke run. The figures of a measuring run do not change.
#pragma once

#include <cstdlib>

namespace ZibBench
{

inline bool smokeRun()
{
    static const bool smoke = std::getenv("ZIB_BENCH_SMOKE") != nullptr;
    return smoke;
}

template <typename T> T smokeSize(T full, T smoke)
{
    return smokeRun() ? smoke : full;
}

} // namespace ZibBench
