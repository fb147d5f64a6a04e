// The Apps area reader over any bytes; an image it accepts is built again in a store of the
// same size, which must succeed within the store.
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"
#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    boost::property_tree::ptree apps;
    std::string error;
    if (!WatchDataReaders::readAppsImage(std::span<const std::uint8_t>(data, size), apps, error))
        return 0;
    const auto store = static_cast<std::uint32_t>(size) + 2;
    Duraridev::BinaryAreaAppsConverter converter(store, "fuzz");
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[store]);
    std::uint32_t length = 0;
    converter.convert(apps, image, length);
    return 0;
}
