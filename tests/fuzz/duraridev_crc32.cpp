// The CRC-32 receiver: a packet goes up only when its trailer matches, and then without the
// trailer; appending the CRC to the input and receiving it hands the input back.
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/Crc.h"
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
    // The CRC layer sits between two recording layers, so the test sees exactly what it passes up
    // on receive and down on transmit; StackGuard holds the bottom of the stack.
    auto crc = std::make_shared<Duraridev::CRC32Protocol>();
    auto up = std::make_shared<RecordingLayer>();
    auto down = std::make_shared<RecordingLayer>();
    Duraridev::linkLayers(down, crc);
    Duraridev::linkLayers(crc, up);
    StackGuard guard(down);

    Duraridev::ProtocolPacket p(data, static_cast<std::uint32_t>(size));
    const int result = crc->receivePacket(&p);
    // Receive must report -1 exactly when the input has 4 bytes or fewer, that is, when nothing is
    // left after the trailer.
    if ((size <= 4) != (result == -1))
        DuraridevFuzz::fail();
    // Whatever went up must be the first size-4 bytes, and its CRC-32/ISO-HDLC must equal the last
    // four bytes read little-endian: trailer bytes 78 56 34 12 give 0x12345678.
    if (!up->received.empty()) {
        const Bytes& got = up->received[0];
        if (got.size() != size - 4 ||
            Duraridev::crc32IsoHdlc(got) !=
                (std::uint32_t(data[size - 4]) | std::uint32_t(data[size - 3]) << 8 |
                 std::uint32_t(data[size - 2]) << 16 | std::uint32_t(data[size - 1]) << 24))
            DuraridevFuzz::fail();
    }

    // Round trip: transmitting must send exactly one frame down, and receiving that frame must
    // hand back the input unchanged; received is cleared first so only the returned packet is
    // counted. Empty input is skipped.
    if (size > 0) {
        Duraridev::ProtocolPacket out(data, static_cast<std::uint32_t>(size));
        if (crc->transmitPacket(&out) != 0 || down->transmitted.size() != 1)
            DuraridevFuzz::fail();
        up->received.clear();
        Duraridev::ProtocolPacket back = packetOf(down->transmitted[0]);
        crc->receivePacket(&back);
        if (up->received.size() != 1 || up->received[0] != Bytes(data, data + size))
            DuraridevFuzz::fail();
    }
    return 0;
}
