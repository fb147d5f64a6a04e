// The library version parser: any text. Texts without a digit or without three numbers throw
// their documented errors; a result is always "%d.%d.%d".
#include "Common/version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string revision;
    try {
        const std::string version = Util::rescueVermilaVersionString(text, revision);
        std::string again;
        // A normalised text normalises to itself with no revision.
        if (Util::rescueVermilaVersionString(version, again) != version || !again.empty())
            std::abort();
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
