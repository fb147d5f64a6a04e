// Fuzzes the TML decoder's kept placements and element look-ups: the text of any message,
// against the preloaded set (ids 1..31) and whatever descriptors it brings, must be the same
// byte for byte whether each chunk is placed from scratch or through what earlier chunks
// left. Any difference aborts.
#include "tests/libtbem/TbemFuzzCommon.h"

#include "libtbem/src/TmlDecoder.h"
#include "tests/libtbem/TmlDecoderTestSeam.h"

#include <sstream>

namespace
{
// The text (empty when decoding throws or the text cannot be made) and whether it threw.
std::string tmlText(const std::uint8_t* data, std::size_t size, bool reuse, bool& threw)
{
    auto set = tbemfuzz::preloadedSet();
    BTML::TmlParser parser(set);
    BTML::TmlDecoder decoder(set);
    decoder.keepTextOnly();
    if (!reuse)
        BTML::TmlDecoderTestSeam::resolveEveryChunk(decoder);
    threw = false;
    try {
        BTML::DataBuffer buffer(data, static_cast<std::uint32_t>(size));
        parser.parse(decoder, buffer);
    } catch (const TbemException&) {
        threw = true;
        return std::string();
    }
    std::ostringstream os;
    decoder.get(os);
    if (os.fail())
        return "failed";
    return os.str();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    bool threwReusing = false;
    bool threwFresh = false;
    const std::string reusing = tmlText(copy.data(), copy.size(), true, threwReusing);
    const std::string fresh = tmlText(copy.data(), copy.size(), false, threwFresh);
    if (threwReusing != threwFresh || reusing != fresh)
        __builtin_abort();
    return 0;
}
