// Arbitrary version texts: a parsed version prints back as the text it came from, less leading
// zeros, and every number stays within its field.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "REST/FirmwareVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto version = Vivoda::parseFirmwareVersion(text);
    if (!version)
        return 0;
    const auto again = Vivoda::parseFirmwareVersion(version->text());
    if (!again || again->number() != version->number())
        std::abort();
    if (text.size() > 17 || version->text().size() > text.size())
        std::abort();
    return 0;
}
