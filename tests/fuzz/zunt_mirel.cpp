// parseMirelSettings over arbitrary record lists: it must never read beyond the size given.
#include "Device/Kestiva/Zunt/ZuntDevice.h"

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    parseMirelSettings(size ? copy.get() : nullptr, static_cast<std::uint32_t>(size));
    return 0;
}
