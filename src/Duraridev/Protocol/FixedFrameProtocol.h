// Fixed framing: a packet cut into frames of at most 64 bytes.
//
//   0    u8   start byte 0x7A 'z'
//   1    u8   n, data bytes, 1..60
//   2    n    data
//   2+n  u16  CRC-16/CCITT-FALSE over byte 1 and the data (the start byte is not included),
//             little-endian
// Each received frame is handed up as a packet of its own: the layer above parses a byte
// stream (NSP does). A frame announcing 0 or more than 60 data bytes is refused and the layer
// waits for the next start byte.
//
// Threading: no lock. The receive calls of one layer object come from one thread at a time.
#pragma once

#include "Duraridev/Protocol/Crc.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include <array>
#include <cstdint>

namespace Duraridev
{

class FixedFrameProtocol : public ProtocolBase
{
  public:
    static constexpr std::uint8_t kStartByte = 0x7A;
    static constexpr std::uint32_t kMaxFrameData = 60;
    static constexpr std::uint32_t kMaxFrameSize = 64;

    // `size` only sets the initial capacity of the assembly packet; the factory passes 64.
    explicit FixedFrameProtocol(std::uint32_t size);

    static const char* getName() { return "FixedFrame"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_FIXED_FRAME; }
    static ProtocolBase* create() { return new FixedFrameProtocol(64); }

    // 0 once every frame was accepted below; the first non-zero result of the lower layer
    // (no further frame is sent); -1 without a lower layer.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Always 0.
    int receivePacket(ProtocolPacket* pPacket) override;

  private:
    enum State { STATE_WAITING = 0, STATE_LENGTH = 1, STATE_DATA = 2, STATE_CRC = 3 };

    State mState = STATE_WAITING;
    std::uint32_t mLength = 0;
    std::uint32_t mCount = 0;
    std::array<std::uint8_t, 2> mCrcBytes{};
    Crc16CcittFalse mCrc;
    ProtocolPacket mAssembly;
};

} // namespace Duraridev
