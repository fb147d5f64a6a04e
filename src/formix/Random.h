// The generator behind "rand", "random" and "randomize". It keeps no state of its own: the seed
// is a double in the caller's value list, so every seed variable carries its own sequence.
#pragma once

#include <cstdint>

namespace Formix
{

// Advances the seed at `seed` and returns the next value in [0, 1] (the divisor is 32767, so
// both ends occur). The seed is read as a signed 64-bit integer truncated toward zero (NaN and
// values at or beyond +-2^63 read as -2^63), stepped as s * 214013 + 2531011 wrapping modulo
// 2^64, and stored back as the nearest double; the result comes from the exact integer:
// ((s >> 16) & 0x7FFF) / 32767 with an arithmetic shift.
double NextRandom(double* seed);

// A fresh seed for "randomize": ((clock() + callCount + 1024) * time()) mod 2176971487 in
// unsigned 64-bit arithmetic, the product wrapping. Takes the process-wide call count (1 for the
// first call in a process) and raises it by one; safe from any thread.
double RandomizeSeed();

// The call count that the next RandomizeSeed will use.
std::uint64_t RandomizeCallCount();

} // namespace Formix
