// TFI container images: header, flag names and the chunk walk of a chunk-form body.
#include "Firmware/TfiReader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DDR::TFIHeaderInfo header;
    if (!DDR::readTfiHeader(data, size, header))
        return 0;
    DDR::tfiFlagNames(header.flags, header.version);
    std::vector<DDR::TFIChunk> chunks;
    if (!header.enciphered)
        DDR::readTfiChunks(data, size, header, chunks);
    for (const DDR::TFIChunk& c : chunks) {
        if (c.offset > size || c.length > size - c.offset)
            __builtin_trap();
    }
    return 0;
}
