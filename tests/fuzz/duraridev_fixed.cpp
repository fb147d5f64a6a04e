// The fixed frame receiver fed arbitrary bytes in arbitrary pieces: every frame handed up holds
// 1 to 60 bytes; framing the input and receiving it again gives back the input. Byte 0 seeds
// the chunking.
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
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

    DuraridevFuzz::FramedStack<Duraridev::FixedFrameProtocol> stack(64);
    (void)DuraridevFuzz::receiveChunked(*stack.layer, input, data[0]);
    // Each frame handed up by the fuzzed receive must be non-empty and at most kMaxFrameData bytes
    // long.
    for (const Bytes& b : stack.up->received)
        if (b.empty() || b.size() > Duraridev::FixedFrameProtocol::kMaxFrameData)
            DuraridevFuzz::fail();

    // Round trip: the input is framed by transmit, and every frame sent down must fit within
    // kMaxFrameSize.
    if (!input.empty()) {
        Duraridev::ProtocolPacket p(input.data(), static_cast<std::uint32_t>(input.size()));
        if (stack.layer->transmitPacket(&p) != 0)
            DuraridevFuzz::fail();
        // A fresh stack receives the frames, so any partial frame left in the first stack by the
        // fuzzed bytes cannot mix into the round trip.
        DuraridevFuzz::FramedStack<Duraridev::FixedFrameProtocol> rx(64);
        for (const Bytes& frame : stack.down->transmitted) {
            if (frame.size() > Duraridev::FixedFrameProtocol::kMaxFrameSize)
                DuraridevFuzz::fail();
            Duraridev::ProtocolPacket f = packetOf(frame);
            rx.layer->receivePacket(&f);
        }
        // The frames handed up are joined in order; they must rebuild the input byte for byte,
        // however transmit split it.
        Bytes joined;
        for (const Bytes& b : rx.up->received)
            joined.insert(joined.end(), b.begin(), b.end());
        if (joined != Bytes(input.begin(), input.end()))
            DuraridevFuzz::fail();
    }
    return 0;
}
