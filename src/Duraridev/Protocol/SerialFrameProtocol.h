// Serial framing: a packet between two flag bytes, byte-stuffed, without a checksum.
//
//   0x7E  body  0x7E      in the body 0x7E travels as 7D 5E and 0x7D as 7D 5D (escape byte
//                         0x7D, then the byte XOR 0x20); every other byte unchanged.
// A run of flags between frames produces nothing; the closing flag of one frame may open the
// next. A flag right after an escape abandons the frame. A frame that grows beyond
// kMaxReceiveFrame bytes is dropped and the bytes up to the next flag are skipped.
//
// Threading: no lock. Transmission touches no layer state; the receive calls of one layer
// object come from one thread at a time (the thread that polls the port below).
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include <cstdint>

namespace Duraridev
{

class SerialFrameProtocol : public ProtocolBase
{
  public:
    static constexpr std::uint8_t kFlag = 0x7E;
    static constexpr std::uint8_t kEscape = 0x7D;
    static constexpr std::uint8_t kEscapeXor = 0x20;
    // Largest frame body collected: a 65535-byte packet with its 4-byte CRC-32 trailer.
    static constexpr std::uint32_t kMaxReceiveFrame = 65535 + 4;

    // `size` is the capacity reserved for every outgoing frame and for the receive assembly.
    explicit SerialFrameProtocol(std::uint32_t size);

    static const char* getName() { return "SerialFrame"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_SERIAL_FRAME; }
    static ProtocolBase* create() { return new SerialFrameProtocol(1024); }

    // 0 when the lower layer accepted the frame; -1 without a lower layer, for a packet with
    // no unread bytes, or when the lower layer returned non-zero.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // 0 after all bytes were parsed; -1 without an upper layer or for a packet with no unread
    // bytes.
    int receivePacket(ProtocolPacket* pPacket) override;

  private:
    enum State { STATE_IDLE = 0, STATE_FRAME = 1, STATE_ESCAPE = 2, STATE_DISCARD = 3 };

    void appendByte(std::uint8_t byte);

    std::uint32_t mSize;
    State mState = STATE_IDLE;
    ProtocolPacket mAssembly;
};

} // namespace Duraridev
