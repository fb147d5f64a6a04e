// Fuzzes the TML encoder on arbitrary XML text against the preloaded descriptor set; what it
// writes must decode again.
#include "tests/libtbem/TbemFuzzCommon.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    BTML::TmlParser parser(tbemfuzz::preloadedSet());
    const std::size_t max = size > 0 ? data[0] % 64 : 0;
    const std::uint32_t n = parser.encode(xml, size > 1 && (data[1] & 1) ? "Log" : "", max);
    if (n != parser.getEncodedSize())
        __builtin_trap();
    if (n >= 8) {
        std::vector<std::uint8_t> bytes(parser.getEncodedData(), parser.getEncodedData() + n);
        tbemfuzz::decodeBoth(parser, bytes.data(), bytes.size());
    }
    return 0;
}
