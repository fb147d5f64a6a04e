// The Mivor watch's configuration answer (TML text, "tml.DeviceConfiguration.SubdeviceConfiguration"
// with one "Memory" {Type, Bytes} per memory) as the watch sends it, read into the memory sizes.
#include "Common/debug.h"
#include "Device/Kestiva/Mivor/MivorDevice.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const auto& [type, bytes] : MivorDevice::parseMemorySizes(answer))
        if (type.empty() || bytes < 0)
            __builtin_trap();
    return 0;
}
