// The information memory over any bytes: a 512-byte image is read, merged into itself, given
// calibration values and finalized; any other length goes through the segment checksums with a
// segment size taken from the first byte (the partial last segment must stay untouched).
#include "Device/Kestiva/KestivaInfoMemoryObject.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == KestivaInfoMemoryObject::kImageSize) {
        KestivaInfoMemoryObject memory(std::span<const std::uint8_t>(data, size));
        KestivaInfoMemoryObject other(memory.getMemory());
        KestivaInfoMemoryObject::merge(other, memory);
        other.setCalibrationValues(data + 100);
        other.finalize();
        other.updateCrc();
        if (!KestivaInfoMemoryObject::calculateCrc(memory.getMemory(), 512, 128))
            std::abort();
        return 0;
    }
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> buffer(data, data + size);
    const int segment = data[0];
    const std::vector<std::uint8_t> before = buffer;
    if (KestivaInfoMemoryObject::calculateCrc(buffer.data(), static_cast<int>(buffer.size()), segment)) {
        const std::size_t whole =
            size / static_cast<std::size_t>(segment) * static_cast<std::size_t>(segment);
        if (std::memcmp(buffer.data() + whole, before.data() + whole, size - whole) != 0)
            std::abort();
    }
    return 0;
}
