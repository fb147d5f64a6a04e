// The USB frame receiver fed arbitrary bytes in arbitrary pieces. Every packet it hands up must
// be one a transmitter could have framed (1 to 65535 bytes); and framing the input itself and
// receiving the frames again must give the input back unchanged. Byte 0 seeds the chunking.
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"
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

    DuraridevFuzz::FramedStack<Duraridev::UsbFrameProtocol> stack(64);
    if (!DuraridevFuzz::receiveChunked(*stack.layer, input, data[0]))
        DuraridevFuzz::fail();
    for (const Bytes& b : stack.up->received)
        if (b.empty() || b.size() > Duraridev::UsbFrameProtocol::kMaxPacketSize)
            DuraridevFuzz::fail();

    // Round trip of the input as a packet.
    if (!input.empty()) {
        Duraridev::ProtocolPacket p(input.data(), static_cast<std::uint32_t>(input.size()));
        if (stack.layer->transmitPacket(&p) != 0)
            DuraridevFuzz::fail();
        DuraridevFuzz::FramedStack<Duraridev::UsbFrameProtocol> rx(64);
        for (Bytes& frame : stack.down->transmitted) {
            if (frame.size() > Duraridev::UsbFrameProtocol::kMaxFrameSize)
                DuraridevFuzz::fail();
            Duraridev::ProtocolPacket f = packetOf(frame);
            rx.layer->receivePacket(&f);
        }
        if (rx.up->received.size() != 1 || rx.up->received[0] != Bytes(input.begin(), input.end()))
            DuraridevFuzz::fail();
    }
    return 0;
}
