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

    auto serial = std::make_shared<Duraridev::SerialFrameProtocol>(1024);
    auto up = std::make_shared<RecordingLayer>();
    auto down = std::make_shared<RecordingLayer>();
    Duraridev::linkLayers(down, serial);
    Duraridev::linkLayers(serial, up);
    StackGuard guard(down);
    DuraridevFuzz::forEachChunk(input, data[0], [&](std::span<const std::uint8_t> chunk) {
        Duraridev::ProtocolPacket p(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (serial->receivePacket(&p) != 0)
            DuraridevFuzz::fail();
    });
    for (const Bytes& b : up->received)
        if (b.empty() || b.size() > Duraridev::SerialFrameProtocol::kMaxReceiveFrame)
            DuraridevFuzz::fail();

    if (!input.empty()) {
        Duraridev::ProtocolPacket p(input.data(), static_cast<std::uint32_t>(input.size()));
        if (serial->transmitPacket(&p) != 0 || down->transmitted.size() != 1)
            DuraridevFuzz::fail();
        auto rx = std::make_shared<Duraridev::SerialFrameProtocol>(1024);
        auto top = std::make_shared<RecordingLayer>();
        Duraridev::linkLayers(rx, top);
        StackGuard rxGuard(rx);
        DuraridevFuzz::forEachChunk(down->transmitted[0], static_cast<std::uint8_t>(data[0] + 1),
            [&](std::span<const std::uint8_t> chunk) {
                Duraridev::ProtocolPacket f(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
                rx->receivePacket(&f);
            });
        if (top->received.size() != 1 || top->received[0] != Bytes(input.begin(), input.end()))
            DuraridevFuzz::fail();
    }
    return 0;
}
