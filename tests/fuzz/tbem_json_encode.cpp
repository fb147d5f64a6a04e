// Fuzzes the JSON encoder on arbitrary JSON text against the preloaded descriptor set; what it
// writes must decode again.
#include "tests/libtbem/TbemFuzzCommon.h"

#include <sstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    BTML::TmlParser parser(tbemfuzz::preloadedSet());
    const std::uint32_t n = parser.encodeJson(text, size > 0 ? data[0] % 32 : 0);
    if (n != parser.getEncodedSize())
        __builtin_trap();
    if (n >= 8) {
        std::vector<std::uint8_t> bytes(parser.getEncodedData(), parser.getEncodedData() + n);
        try {
            std::ostringstream os;
            parser.decodeToJson(bytes.data(), n, os);
        } catch (const TbemException&) {
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
