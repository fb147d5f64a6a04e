// Fields of the dive computers' raw log headers, which are little-endian.
#pragma once

#include <cstdint>

namespace DiveBytes
{

// The 16-bit value at byte `at` of a header the caller has checked to hold at + 2 bytes.
inline std::uint16_t u16At(const std::uint8_t* h, int at)
{
    return std::uint16_t(h[at] | (h[at + 1] << 8));
}

} // namespace DiveBytes
