// The TBEM chunk packers of the chunked writes (nextNspPacket) and of the path writes
// (packPathChunks) over arbitrary blobs: every packet stays within the room and the blob,
// every call makes progress or fails, and the walk ends.
//
// Input: bytes 0..1 the room (little-endian), byte 2 bit 0 the header-as-chunk flag of the
// path packer; the rest is the blob.
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"

#include "Common/debug.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;
    if (size < 3)
        return 0;
    const std::uint32_t room = data[0] | (data[1] << 8);
    const bool headerAsChunk = (data[2] & 1) != 0;
    const std::uint8_t* blob = data + 3;
    const auto total = static_cast<std::uint32_t>(size - 3);

    for (std::uint32_t i = 0; i < total; ++i)
        (void)Task::NSP::getChunkSize(blob + i, total - i);

    Task::NSP::NspStreamWriteRequest request;
    std::uint32_t position = 0;
    for (int packets = 0; packets <= static_cast<int>(total) + 1; ++packets) {
        std::uint32_t count = 0;
        if (!Task::NSP::nextNspPacket(request, count, position, room, total, blob))
            break;
        if (count > room || count > Task::NSP::kStreamWriteDataSize || position + count > total)
            std::abort();
        if (request.last)
            break;
        if (count == 0)
            std::abort(); // no progress without the end
        position += count;
    }

    position = 0;
    for (int packets = 0; packets <= static_cast<int>(total) + 1; ++packets) {
        std::uint32_t count = 0;
        bool last = false;
        if (!Task::NSP::packPathChunks(blob, total, position, room, count, last, headerAsChunk))
            break;
        if (count > room || position + count > total)
            std::abort();
        if (last)
            break;
        if (count == 0)
            std::abort();
        position += count;
    }
    return 0;
}
