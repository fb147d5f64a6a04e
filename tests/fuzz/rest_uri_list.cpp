// Arbitrary URI list texts: the pieces are never empty, hold no comma and, joined with commas,
// give back the text without its empty pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "REST/QoveloServiceSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const std::string& piece : Vivoda::splitUriList(text)) {
        if (piece.empty() || piece.find(',') != std::string::npos)
            std::abort();
        joined += piece;
    }
    std::string expected;
    for (char c : text)
        if (c != ',')
            expected.push_back(c);
    if (joined != expected)
        std::abort();
    return 0;
}
