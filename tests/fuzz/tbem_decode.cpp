// Fuzzes decoding arbitrary bytes with an empty descriptor set: the message brings its own
// descriptor chunks.
#include "tests/libtbem/TbemFuzzCommon.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    BTML::TmlParser parser;
    tbemfuzz::decodeBoth(parser, copy.data(), copy.size());
    return 0;
}
