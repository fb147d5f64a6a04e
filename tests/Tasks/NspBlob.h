// TBEM blobs for the stream and path task tests: an optional header and chunks of chosen sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace TaskTest
{

using Bytes = std::vector<std::uint8_t>;

// A chunk of `size` bytes in all (header included; at least 2, and 6 or more for sizes whose
// payload needs the long length form), id `id` (< 255), payload bytes counting from `fill`.
inline Bytes chunkOfSize(std::uint32_t size, std::uint8_t id = 1, std::uint8_t fill = 0)
{
    Bytes c{id};
    std::uint32_t payload = size - 2;
    if (payload >= 0xFF) {
        payload = size - 6;
        c.push_back(0xFF);
        for (int i = 0; i < 4; ++i)
            c.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
    } else {
        c.push_back(static_cast<std::uint8_t>(payload));
    }
    for (std::uint32_t i = 0; i < payload; ++i)
        c.push_back(static_cast<std::uint8_t>(fill + i));
    return c;
}

// "TBEM0102" (when `header`), then one chunk per size.
inline Bytes blobOf(const std::vector<std::uint32_t>& sizes, bool header = true)
{
    Bytes b;
    if (header)
        b = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    std::uint8_t id = 1;
    for (std::uint32_t s : sizes) {
        const Bytes c = chunkOfSize(s, id, static_cast<std::uint8_t>(id * 17));
        b.insert(b.end(), c.begin(), c.end());
        ++id;
    }
    return b;
}

} // namespace TaskTest
