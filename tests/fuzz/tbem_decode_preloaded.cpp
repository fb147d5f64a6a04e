// Fuzzes decoding arbitrary bytes against a descriptor set that already knows every format,
// groups, blocks, a closer, a reference and modifiers (ids 1..31).
#include "tests/libtbem/TbemFuzzCommon.h"

#include <sstream>

namespace
{
std::shared_ptr<BTML::TmlDescriptor> g_set;

// Whether the message carries a descriptor chunk (id 0), walking the chunk headers.
bool carriesDescriptors(const std::uint8_t* data, std::size_t size)
{
    std::size_t pos = 8;
    while (pos < size) {
        std::uint32_t id = data[pos++];
        if (id == 0xFF) {
            if (size - pos < 2)
                return false;
            id = data[pos] | (data[pos + 1] << 8);
            pos += 2;
        }
        if (id == 0)
            return true;
        if (pos >= size)
            return false;
        std::uint64_t len = data[pos++];
        if (len == 0xFF) {
            if (size - pos < 4)
                return false;
            len = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16) |
                  (std::uint64_t(data[pos + 3]) << 24);
            pos += 4;
        }
        pos += len;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    g_set = tbemfuzz::preloadedSet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    // Descriptor chunks in the input must not leak into the next run: those inputs get a copy.
    auto set = carriesDescriptors(data, size) ? std::make_shared<BTML::TmlDescriptor>(*g_set) : g_set;
    BTML::TmlParser parser(set);
    tbemfuzz::decodeBoth(parser, copy.data(), copy.size());
    return 0;
}
