// convertUnicodeEscapes on arbitrary text: it never reads past the end (an escape cut short
// included) and never makes the text longer.
#include "Common/StringConv.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exactly sized copy, so a read behind the last character is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string out = Util::convertUnicodeEscapes(text);
    if (out.size() > text.size())
        std::abort();
    if (text.find("\\u") == std::string::npos && out != text)
        std::abort();
    return 0;
}
