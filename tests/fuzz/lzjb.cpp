// LZJB decompression of arbitrary bytes into buffers of several sizes: no read or write
// outside the buffers, and a result within [-1, destination size].
#include "platform/lzjb/Lzjb.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the destination size (0 .. 65535).
    const std::size_t room = (std::size_t(data[0]) << 8) | data[1];
    std::vector<std::uint8_t> source(data + 2, data + size);
    std::vector<std::uint8_t> out(room);
    const long n = platform::lzjb::lzjb_decompress(source.data(), out.data(), source.size(), out.size());
    if (n < -1 || n > static_cast<long>(room))
        std::abort();
    if (n > 0) {
        // What came out goes back in and out again unchanged.
        std::vector<std::uint8_t> packed(std::size_t(n) + std::size_t(n) / 8 + 17);
        const std::size_t m =
            platform::lzjb::lzjb_compress(out.data(), packed.data(), std::size_t(n), packed.size());
        std::vector<std::uint8_t> again(static_cast<std::size_t>(n));
        if (m == 0 || platform::lzjb::lzjb_decompress(packed.data(), again.data(), m, again.size()) != n)
            std::abort();
        if (!std::equal(again.begin(), again.end(), out.begin()))
            std::abort();
    }
    return 0;
}
