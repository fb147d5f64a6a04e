// The NSP assembler fed arbitrary bytes in arbitrary pieces: every queued packet must carry a
// DataSize within the limit, and feeding must never crash or hang. Byte 0 seeds the chunking.
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "tests/Duraridev/FuzzUtil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DuraridevFuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Duraridev::NspProtocol nsp;
    // Half the inputs run as the factory programmer's bridge, whose default flags are 0.
    if (data[0] & 0x80)
        nsp.setDefaultFlags(0);
    DuraridevFuzz::forEachChunk({data + 1, size - 1}, data[0], [&](std::span<const std::uint8_t> chunk) {
        Duraridev::ProtocolPacket p(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (nsp.receivePacket(&p) != 0)
            DuraridevFuzz::fail();
        if (data[0] & 0x40)
            nsp.resetReceive();
    });
    NspPacket out;
    while (nsp.getReceivedPacket(out)) {
        if (out.getDataSize() > NSP_MAX_DATA_SIZE)
            DuraridevFuzz::fail();
        if ((out.header().Flags & 3) == (nsp.getDefaultFlags() & 3))
            DuraridevFuzz::fail();
    }
    return 0;
}
