// The ACW receiver fed arbitrary bytes in arbitrary pieces (without its pause after every
// answer): every answer it queues has a count within the data area and a known command byte, and
// a RAM read answer only after a RAM read was sent, with data in one of them at most (that one
// ends the wait, false starts before it are looked at again). Byte 0 seeds the chunking; when it
// is odd, the layer sent a RAM read before the bytes arrive.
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
    DuraridevFuzz::FramedStack<Duraridev::AcwProtocol> stack;
    Duraridev::AcwProtocol& acw = *stack.layer;
    const bool ramRead = (data[0] & 1) != 0;
    if (ramRead) {
        Duraridev::AcwPacket request;
        request.hdr = Duraridev::AcwHeader{Duraridev::ACW_MSG_ID_READ_RAM, 0, 0, 1};
        if (acw.transmitPacket(&request) != 0)
            DuraridevFuzz::fail();
    }
    (void)DuraridevFuzz::receiveChunked(acw, input, data[0]);
    Duraridev::AcwPacket p;
    int ramAnswersWithData = 0;
    while (acw.getReceivedPacket(p)) {
        if (p.hdr.size > Duraridev::AcwPacket::kDataSize)
            DuraridevFuzz::fail();
        switch (p.hdr.commandId) {
        case 2:
            if (!ramRead || (p.hdr.size > 0 && ++ramAnswersWithData > 1))
                DuraridevFuzz::fail();
            break;
        case 0:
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
