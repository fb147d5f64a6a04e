/*
 * Turns the byte stream from the lower layer into queued NSP packets and sends NSP packets down as
 * one buffer each. receivePacket drives a three-state assembler whose state, header bytes and
 * partial packet live in members guarded by mMutex; processPacket queues each finished packet and
 * getReceivedPacket hands them out oldest first. Every transmit path checks the data size and ends
 * in sendDown, which writes the header in wire order followed by DataSize data bytes.
 */
#include "Duraridev/Protocol/NspProtocol.h"

#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Duraridev
{

namespace
{

// A packet with more than NSP_MAX_DATA_SIZE data bytes is logged and never sent.
bool dataSizeAllowed(const char* layer, const NspPacket& packet)
{
    // A DataSize of exactly 1044 passes; anything larger must not reach sendDown, which takes
    // first(DataSize) of the fixed 1044-byte area.
    if (packet.getDataSize() <= NSP_MAX_DATA_SIZE)
        return true;
    DBG_ERROR("%s: packet data size %u exceeds the maximum of %u bytes, not sent", layer,
              static_cast<unsigned>(packet.getDataSize()), static_cast<unsigned>(NSP_MAX_DATA_SIZE));
    return false;
}

} // namespace

NspProtocol::NspProtocol() : ProtocolBase(getName()) {}

void NspProtocol::convertEndian(NspHeader& header)
{
    if constexpr (std::endian::native == std::endian::big) {
        SwapEndian(header.ConnectionId);
        SwapEndian(header.PacketNumber);
        const std::uint32_t v = header.DataSize;
        // Full 32-bit byte reversal: 0x00000414 (1044) becomes 0x14040000.
        header.DataSize = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    }
}

void NspProtocol::debugHeader(const NspHeader& header)
{
    // Returns unless the level is at or below TRACE, so flag names are only built when the lines
    // are logged.
    if (Vermila::getDebugLevel() > LOG_LEVEL_TRACE)
        return;
    char names[1024];
    DBG_TRACE("NspHeader:");
    debugPrintNspFlag(header.Flags, names);
    DBG_TRACE("Flags: 0x%02x ( %s)", header.Flags, names);
    debugPrintNspErrorFlag(header.ErrorFlags, names);
    DBG_TRACE("Errorflags: 0x%02x ( %s)", header.ErrorFlags, names);
    DBG_TRACE("PacketNumber: 0x%02x", header.PacketNumber);
    DBG_TRACE("ConnectionId: %d", header.ConnectionId);
    debugPrintId(header.Id, header.SubId, names);
    DBG_TRACE("Id: 0x%02x, subId: 0x%02x (%s)", header.Id, header.SubId, names);
    DBG_TRACE("Data size: %d bytes", static_cast<int>(header.DataSize));
}

int NspProtocol::receivePacket(ProtocolPacket* pPacket)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    pPacket->resetRead();
    DBG_TRACE("NspProtocol:receivePacket, %d bytes", static_cast<int>(pPacket->getDataAvailable()));
    VERMILA_ASSERT(pPacket->getDataAvailable() > 0);

    std::span<const std::uint8_t> in = pPacket->unread();
    std::size_t i = 0;
    // State lives in members, so a packet cut across calls resumes where mState and mCount left
    // off, and one buffer may complete several packets.
    while (i < in.size()) {
        switch (mState) {
        case STATE_WAITING:
            // Falls through so the first byte of a packet is stored in this same iteration.
            mCount = 0;
            mState = STATE_HEADER;
            [[fallthrough]];
        case STATE_HEADER: {
            mHeaderBytes[mCount++] = in[i++];
            if (mCount < NSP_HEADER_SIZE)
                break;
            // mCount is 12 here; readWire turns the little-endian wire bytes into host-order
            // fields.
            mAssembly.header() = NspHeader::readWire(mHeaderBytes);
            debugHeader(mAssembly.header());
            const std::uint32_t dataSize = mAssembly.getDataSize();
            if (dataSize == 0) {
                mState = STATE_WAITING;
                processPacket();
            } else if (dataSize > NSP_MAX_DATA_SIZE) {
                DBG_ERROR("NspProtocol: received packet has invalid data size in header, ignoring %d bytes.",
                          static_cast<int>(dataSize));
                // The oversized packet's data is not skipped: the next input byte is taken as the
                // start of a new header. resetReceive locks the recursive mutex again and resets
                // the lower layer while this lock is held.
                resetReceive();
            } else {
                mCount = 0;
                mState = STATE_DATA;
            }
            break;
        }
        case STATE_DATA: {
            // Example: DataSize 100 with 30 bytes stored gives want 70; with 50 input bytes left,
            // 50 are copied, mCount becomes 80 and the state stays DATA.
            const std::uint32_t want = mAssembly.getDataSize() - mCount;
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(want, in.size() - i));
            std::memcpy(mAssembly.data().data() + mCount, in.data() + i, n);
            mCount += n;
            i += n;
            if (mCount == mAssembly.getDataSize()) {
                mState = STATE_WAITING;
                processPacket();
            }
            break;
        }
        }
    }
    pPacket->skip(static_cast<std::uint32_t>(in.size()));
    return 0;
}

void NspProtocol::processPacket()
{
    DBG_TRACE("NspProtocol: processPacket");
    // Bits 0 and 1 are PC and DEVICE. With default flags 0x01, a packet with Flags 0x05 is taken
    // as this side's echo and dropped, while 0x02 is queued.
    if ((mAssembly.header().Flags & 3) == (mDefaultFlags & 3)) {
        DBG_DEBUG("NspProtocol: Packet is from us, ignoring");
        return;
    }
    // At 1024 queued packets the oldest gives way, so the newest is always kept.
    if (mReceived.size() >= kMaxReceivedPackets) {
        // One line for the first drop and one per further 4096, so a flood cannot flood the log.
        if (mDropped % 4096 == 0)
            DBG_ERROR(
                "NspProtocol: receive queue full (%zu packets), dropping the oldest (%llu dropped so far)",
                mReceived.size(), static_cast<unsigned long long>(mDropped + 1));
        ++mDropped;
        mReceived.pop_front();
    }
    mReceived.push_back(mAssembly);
}

std::uint64_t NspProtocol::droppedPackets()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDropped;
}

void NspProtocol::resetReceive()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mState = STATE_WAITING;
        mCount = 0;
    }
    // Outside the lock when called from a task thread, so that this layer's lock is never
    // held while waiting for a lower layer's (the poll thread takes them the other way).
    if (mpLowerLayer)
        mpLowerLayer->resetReceive();
}

bool NspProtocol::hasReceivedPackets()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return !mReceived.empty();
}

bool NspProtocol::getReceivedPacket(NspPacket& packet)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mReceived.empty())
        return false;
    packet = mReceived.front();
    mReceived.pop_front();
    return true;
}

int NspProtocol::transmitPacket(ProtocolPacket*)
{
    VERMILA_ASSERT_MSG(FALSE, "Not implemented");
    return -1;
}

int NspProtocol::sendDown(const NspPacket& packet, const NspHeader& header)
{
    ProtocolPacket out(NSP_HEADER_SIZE + header.DataSize);
    std::array<std::uint8_t, NSP_HEADER_SIZE> wire{};
    header.writeWire(wire);
    out.put(wire);
    // Only the first DataSize bytes go out; both callers have already refused a DataSize above
    // 1044.
    out.put(packet.data().first(header.DataSize));
    return mpLowerLayer->transmitPacket(&out);
}

int NspProtocol::transmitPacket(NspPacket* pPacket, bool numbered)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    if (!dataSizeAllowed(mName, *pPacket))
        return -1;
    NspHeader& header = pPacket->header();
    header.ConnectionId = mConnectionId;
    header.setFlag(NSP_FLAG_PC);
    if (numbered)
        header.PacketNumber = mPacketCounter.fetch_add(1);
    debugHeader(header);
    return sendDown(*pPacket, header);
}

int NspProtocol::transmitRawPacket(NspPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    if (!dataSizeAllowed(mName, *pPacket))
        return -1;
    debugHeader(pPacket->header());
    return sendDown(*pPacket, pPacket->header());
}

int NspProtocol::transmitAckFor(const NspPacket* pRequest)
{
    NspPacket answer;
    answer.header() = pRequest->header();
    answer.clearFlag(NSP_FLAG_PC | NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK);
    // Example: request Flags 0x06 (DEVICE, REQUIRE_ACK) with default 0x01 become 0x09 (PC, ACK).
    answer.setFlag(static_cast<std::uint8_t>(mDefaultFlags | NSP_FLAG_ACK));
    answer.setDataSize(0);
    answer.header().ErrorFlags = 0;
    // Sent unnumbered, so the answer keeps the request's id, sub-id and packet number.
    return transmitPacket(&answer, false);
}

int NspProtocol::transmitErrorFor(const NspPacket* pRequest, std::uint8_t errorFlags)
{
    NspPacket answer;
    answer.header() = pRequest->header();
    answer.clearFlag(NSP_FLAG_PC | NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK);
    // No ACK flag is set here; the failure travels only in ErrorFlags.
    answer.setFlag(mDefaultFlags);
    answer.setDataSize(0);
    answer.header().ErrorFlags = errorFlags;
    return transmitPacket(&answer, false);
}

} // namespace Duraridev
