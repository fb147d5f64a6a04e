// The serial frame receiver fed arbitrary bytes in arbitrary pieces: frames handed up are never
// empty and never longer than the receive bound; a frame of the input itself comes back whole.
// Byte 0 seeds the chunking.
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "tests/Duraridev/FuzzUtil.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include <memory>

using namespace DuraridevTest;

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

    DuraridevFuzz::FramedStack<Duraridev::SerialFrameProtocol> stack(1024);
    if (!DuraridevFuzz::receiveChunked(*stack.layer, input, data[0]))
        DuraridevFuzz::fail();
    for (const Bytes& b : stack.up->received)
        if (b.empty() || b.size() > Duraridev::SerialFrameProtocol::kMaxReceiveFrame)
            DuraridevFuzz::fail();

    if (!input.empty()) {
        Duraridev::ProtocolPacket p(input.data(), static_cast<std::uint32_t>(input.size()));
        if (stack.layer->transmitPacket(&p) != 0 || stack.down->transmitted.size() != 1)
            DuraridevFuzz::fail();
        DuraridevFuzz::FramedStack<Duraridev::SerialFrameProtocol> rx(1024);
        (void)DuraridevFuzz::receiveChunked(*rx.layer, stack.down->transmitted[0],
                                            static_cast<std::uint8_t>(data[0] + 1));
        if (rx.up->received.size() != 1 || rx.up->received[0] != Bytes(input.begin(), input.end()))
            DuraridevFuzz::fail();
    }
    return 0;
}
