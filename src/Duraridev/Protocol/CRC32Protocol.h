// CRC-32 layer: a 4-byte CRC-32 (the zlib CRC, low byte first) appended to every outgoing
// packet, checked and removed on every incoming one. A packet whose CRC does not match is
// dropped without a message; the layers above notice by their own time-outs.
//
// Threading: no lock and no state; each call works on the packet it is given.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <cstdint>

namespace Duraridev
{

class CRC32Protocol : public ProtocolBase
{
  public:
    static constexpr std::uint32_t kTrailerSize = 4;

    CRC32Protocol();

    static const char* getName() { return "CRC32Protocol"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_CRC32; }
    static ProtocolBase* create() { return new CRC32Protocol(); }

    // Appends the CRC-32 of the unread bytes to the caller's packet itself and passes that
    // packet down; the lower layer's result, or -1 without a lower layer or unread bytes.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Checks and removes the trailer and hands the same packet up: 0; -1 without an upper
    // layer or with 4 unread bytes or fewer.
    int receivePacket(ProtocolPacket* pPacket) override;
};

} // namespace Duraridev
