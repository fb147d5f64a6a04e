/*
 * Cuts each outgoing packet into chunks of at most mMaxFrameSize bytes and passes each one down as
 * a packet of its own, stopping at the first lower-layer failure. Incoming chunks go up unchanged.
 * The only state is the chunk size, so calls may come in any order.
 */
#include "Duraridev/Protocol/BleFrameProtocol.h"

#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>

namespace Duraridev
{

BleFrameProtocol::BleFrameProtocol(std::uint32_t maxFrameSize)
    : ProtocolBase(getName()), mMaxFrameSize(maxFrameSize)
{
}

int BleFrameProtocol::transmitPacket(ProtocolPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    // Rewinds so the whole packet is sent, even if it was partly read before.
    pPacket->resetRead();
    VERMILA_ASSERT(pPacket->getSize() <= 65535);
    VERMILA_ASSERT_THROW(mMaxFrameSize < MAX_FRAME_DATA_SIZE);
    // A chunk size of 0 would never make progress.
    if (mMaxFrameSize == 0) {
        DBG_ERROR("%s: chunk size 0", mName);
        return -1;
    }
    while (pPacket->hasData()) {
        ProtocolPacket chunk(mMaxFrameSize);
        // With a chunk size of 20, a 45-byte packet goes out as chunks of 20, 20 and 5.
        const std::uint32_t n = std::min(mMaxFrameSize, pPacket->getDataAvailable());
        const std::uint8_t* pData = pPacket->getDataPtr(0);
        chunk.put(pData, n);
        pPacket->skip(n);
        const int result = mpLowerLayer->transmitPacket(&chunk);
        if (result != 0)
            return result;
    }
    return 0;
}

int BleFrameProtocol::receivePacket(ProtocolPacket* pPacket)
{
    if (!mpUpperLayer)
        return missingUpperLayer();
    if (!pPacket->hasData()) {
        DBG_ERROR("%s: empty packet", mName);
        return -1;
    }
    mpUpperLayer->receivePacket(pPacket);
    return 0;
}

void BleFrameProtocol::resetReceive()
{
    if (mpLowerLayer)
        mpLowerLayer->resetReceive();
}

} // namespace Duraridev
