// The host-description parsers over any text: a sysfs attribute's contents (DMI product name),
// an os-release file, a cpuinfo file. Each finds its value or leaves the output alone; a found
// value never holds a line break.
#include "platform/hostinfo/HostInfo.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace platform::hostinfo;
    std::string line = "\n", version = "\n", name = "\n";
    if (parseFirstLine(text, line) != (size > 0))
        std::abort();
    parseOsReleaseVersion(text, version);
    parseCpuModelName(text, name);
    for (const std::string* value : {&line, &name})
        if (*value != "\n" && value->find('\n') != std::string::npos)
            std::abort();
    return 0;
}
