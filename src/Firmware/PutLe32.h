// Little-endian store into image buffers whose bounds the caller has already checked.
#pragma once

#include <cstdint>

namespace DDR
{

inline void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace DDR
