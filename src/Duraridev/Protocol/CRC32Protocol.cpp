/*
 * Appends a little-endian CRC-32 of the unread bytes to each outgoing packet. On each incoming
 * packet it reads the last four bytes as the expected CRC, strips them, and hands the packet up
 * only when the rest matches. Exceptions from the byte helpers become -1.
 */
#include "Duraridev/Protocol/CRC32Protocol.h"

#include "Duraridev/Protocol/Crc.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <exception>

namespace Duraridev
{

CRC32Protocol::CRC32Protocol() : ProtocolBase(getName()) {}

int CRC32Protocol::transmitPacket(ProtocolPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    if (!pPacket->hasData()) {
        DBG_ERROR("%s: empty packet", mName);
        return -1;
    }
    try {
        const std::uint32_t crc = crc32IsoHdlc(pPacket->unread());
        Util::ByteWriter trailer(kTrailerSize);
        trailer.u32le(crc);
        pPacket->put(trailer.data());
    } catch (const std::exception& e) {
        DBG_ERROR("%s: exception: %s", mName, e.what());
        return -1;
    }
    return mpLowerLayer->transmitPacket(pPacket);
}

int CRC32Protocol::receivePacket(ProtocolPacket* pPacket)
{
    if (!mpUpperLayer)
        return missingUpperLayer();
    // At least one payload byte is needed: a packet of exactly 4 bytes is refused as too short.
    if (pPacket->getDataAvailable() <= kTrailerSize) {
        DBG_ERROR("%s: too short packet", mName);
        return -1;
    }
    try {
        const std::uint32_t received =
            Util::ByteReader(pPacket->unread())
                .peekAt<std::uint32_t>(pPacket->getDataAvailable() - kTrailerSize, Util::Endian::Little);
        // The trailer is removed before the CRC is computed, because the CRC covers the payload
        // alone.
        pPacket->popBack(kTrailerSize);
        // A mismatch still returns 0; the packet is simply not handed up.
        if (crc32IsoHdlc(pPacket->unread()) == received)
            mpUpperLayer->receivePacket(pPacket);
    } catch (const std::exception& e) {
        DBG_ERROR("%s: exception: %s", mName, e.what());
        return -1;
    }
    return 0;
}

} // namespace Duraridev
