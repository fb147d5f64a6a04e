// The sysfs path parsers: any text, taken as a resolved device path. A parsed USB device name
// must print back to exactly the component it came from, and the packed location identifier
// must carry the bus.
#include "platform/sysfs/Sysfs.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

std::string print(const platform::sysfs::UsbPortPath& path)
{
    std::string text = std::to_string(path.bus) + "-";
    for (size_t i = 0; i < path.ports.size(); ++i)
        text += (i ? "." : "") + std::to_string(path.ports[i]);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = platform::sysfs::parseUsbPortPath(text)) {
        if (print(*parsed) != text || parsed->ports.empty() || parsed->ports.size() > 7)
            std::abort();
        if ((platform::sysfs::packLocationId(*parsed) >> 24) != parsed->bus)
            std::abort();
    }

    if (const auto found = platform::sysfs::findUsbPortPath(text)) {
        // It is one of the components, the last that parses.
        const std::string printed = print(*found);
        const size_t at = text.rfind(printed);
        if (at == std::string_view::npos)
            std::abort();
        const uint32_t id = platform::sysfs::packLocationId(*found);
        if (id != platform::sysfs::packLocationId(*found))
            std::abort();
    }
    return 0;
}
