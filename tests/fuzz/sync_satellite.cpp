// Satellite-prediction data as the sync engine meets it: the input's first 9 bytes are a device's
// age record (sirfSgeeAge), the rest a downloaded file, checked for its issue date as the engine
// does before it compares the two.
#include "SyncService/SatelliteData.h"

#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= sirfSgeeAge::kSize) {
        const sirfSgeeAge age = sirfSgeeAge::decode(std::span<const std::uint8_t>(data, sirfSgeeAge::kSize));
        if (const auto date = Vermila::satelliteAgeDate(age))
            (void)date->day_of_week();
        data += sirfSgeeAge::kSize;
        size -= sirfSgeeAge::kSize;
    }
    // The device buffer: u32 little-endian length, then the file.
    std::vector<unsigned char> buffer(size + 4);
    for (int i = 0; i < 4; ++i)
        buffer[i] = static_cast<unsigned char>(size >> (8 * i));
    std::copy(data, data + size, buffer.begin() + 4);
    if (const auto date = Vermila::satelliteFileDate(buffer.data(), buffer.size()))
        (void)date->day_of_week();
    return 0;
}
