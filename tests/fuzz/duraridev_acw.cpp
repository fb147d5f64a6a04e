// The ACW receiver fed arbitrary bytes in arbitrary pieces (without its pause after every
// answer): every answer it queues has a count within the data area and a known command byte.
// Byte 0 seeds the chunking.
#include "Duraridev/Protocol/AcwProtocol.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "tests/Duraridev/FuzzUtil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DuraridevFuzz::quietLog();
    Duraridev::setDiveTimingProvider([](const std::string&) { return std::optional<std::uint32_t>(0); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    Duraridev::AcwProtocol acw;
    (void)DuraridevFuzz::receiveChunked(acw, input, data[0]);
    Duraridev::AcwPacket p;
    while (acw.getReceivedPacket(p)) {
        if (p.hdr.size > Duraridev::AcwPacket::kDataSize)
            DuraridevFuzz::fail();
        switch (p.hdr.commandId) {
        case 0:
        case 2:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            break;
        default:
            DuraridevFuzz::fail();
        }
        // Whatever arrived can be laid out as a request without passing the packet.
        (void)Duraridev::AcwProtocol::encodeRequest(p);
    }
    return 0;
}
