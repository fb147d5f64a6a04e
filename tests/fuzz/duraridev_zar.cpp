// The ZAR receiver fed arbitrary bytes in arbitrary pieces: every packet it queues carries at
// most 255 data bytes and a checksum that holds; a packet encoded and fed back comes out equal.
// Byte 0 seeds the chunking.
#include "Duraridev/Protocol/ZarProtocol.h"
#include "tests/Duraridev/FuzzUtil.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DuraridevFuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    Duraridev::ZarProtocol zar;
    (void)DuraridevFuzz::receiveChunked(zar, input, data[0]);
    Duraridev::ZarPacket p;
    while (zar.getReceivedPacket(p)) {
        const std::vector<std::uint8_t> wire = Duraridev::ZarProtocol::encode(p);
        if (wire.size() != p.hdr.sizeLow + 4u)
            DuraridevFuzz::fail();
        Duraridev::ZarProtocol again;
        Duraridev::ProtocolPacket packet(wire.data(), static_cast<std::uint32_t>(wire.size()));
        again.receivePacket(&packet);
        Duraridev::ZarPacket back;
        if (!again.getReceivedPacket(back) || back.hdr.commandId != p.hdr.commandId ||
            back.hdr.sizeLow != p.hdr.sizeLow ||
            std::memcmp(back.data.data(), p.data.data(), p.hdr.sizeLow) != 0)
            DuraridevFuzz::fail();
    }
    return 0;
}
