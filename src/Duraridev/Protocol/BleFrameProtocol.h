// Bluetooth LE framing: every outgoing packet cut into chunks of at most mMaxFrameSize bytes
// (20 from the factory), each passed to the BLE port as a packet of its own; incoming chunks
// go up unchanged (the serial framing above joins them). A chunk has no header.
//
// Threading: no lock and no state between calls.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <cstdint>

namespace Duraridev
{

class BleFrameProtocol : public ProtocolBase
{
  public:
    static constexpr std::uint32_t MAX_FRAME_DATA_SIZE = 1024;

    explicit BleFrameProtocol(std::uint32_t maxFrameSize);

    static const char* getName() { return "BleFrame"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_BLE_FRAME; }
    static ProtocolBase* create() { return new BleFrameProtocol(20); }

    // 0 once every chunk was accepted below; the first non-zero result of the lower layer (no
    // further chunk is sent); -1 without a lower layer or with a chunk size of 0. Throws
    // AssertException when mMaxFrameSize is MAX_FRAME_DATA_SIZE or more.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Hands a non-empty chunk up unchanged: 0; -1 without an upper layer or for an empty chunk.
    int receivePacket(ProtocolPacket* pPacket) override;
    // Resets the layer below; this layer keeps nothing to reset.
    void resetReceive() override;

  private:
    std::uint32_t mMaxFrameSize;
};

} // namespace Duraridev
