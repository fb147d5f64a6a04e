// Fuzzes decoding arbitrary bytes against a descriptor set that already knows every format,
// groups, blocks, a closer, a reference and modifiers (ids 1..31).
#include "tests/libtbem/TbemFuzzCommon.h"

#include <sstream>

namespace
{
std::shared_ptr<BTML::TmlDescriptor> g_set;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    g_set = tbemfuzz::preloadedSet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    // A fresh copy per input: descriptor chunks in the input must not leak into the next run.
    auto set = std::make_shared<BTML::TmlDescriptor>(*g_set);
    BTML::TmlParser parser(set);
    tbemfuzz::decodeBoth(parser, copy.data(), copy.size());
    return 0;
}
