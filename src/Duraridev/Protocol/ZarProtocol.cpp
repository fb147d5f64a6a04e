/*
 * Encodes ZarPacket values as command id, size bytes, data and an XOR checksum for sending.
 * Incoming bytes are parsed by a four-state machine whose state persists across receivePacket
 * calls. Packets whose checksum holds are copied into a mutex-guarded queue that getReceivedPacket
 * drains oldest first.
 */
#include "Duraridev/Protocol/ZarProtocol.h"

#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <vector>

namespace Duraridev
{

ZarProtocol::ZarProtocol() : ProtocolBase(getName()) {}

std::vector<std::uint8_t> ZarProtocol::encode(const ZarPacket& packet)
{
    // Only sizeLow decides how many data bytes go out; sizeHigh is sent but never used as a count.
    const std::uint8_t n = packet.hdr.sizeLow;
    std::vector<std::uint8_t> wire;
    wire.reserve(n + 4u);
    wire.push_back(packet.hdr.commandId);
    wire.push_back(packet.hdr.sizeHigh);
    wire.push_back(packet.hdr.sizeLow);
    wire.insert(wire.end(), packet.data.begin(), packet.data.begin() + n);
    // Example: id 15, sizes 0 and 1, data 0x01 gives 0x0F ^ 0x00 ^ 0x01 ^ 0x01 = 0x0F.
    std::uint8_t sum = 0;
    for (std::uint8_t b : wire)
        sum ^= b;
    wire.push_back(sum);
    return wire;
}

int ZarProtocol::transmitPacket(ZarPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    const std::vector<std::uint8_t> wire = encode(*pPacket);
    ProtocolPacket out(static_cast<std::uint32_t>(wire.size()));
    out.put(wire);
    return mpLowerLayer->transmitPacket(&out);
}

int ZarProtocol::transmitPacket(ProtocolPacket*)
{
    VERMILA_ASSERT_MSG(FALSE, "Not implemented");
    return -1;
}

int ZarProtocol::receivePacket(ProtocolPacket* pPacket)
{
    for (const std::uint8_t byte : pPacket->unread()) {
        switch (mState) {
        case STATE_COMMAND:
            mPacket.hdr = ZarHeader{};
            mPacket.hdr.commandId = static_cast<ZarMsgId>(byte);
            // The checksum starts from the command byte and takes in each later header and data
            // byte. The checksum byte itself is only compared against it.
            mSum = byte;
            mPos = 1;
            mState = STATE_HEADER;
            break;
        case STATE_HEADER:
            mSum ^= byte;
            if (mPos == 1) {
                mPacket.hdr.sizeHigh = byte;
                mPos = 2;
                break;
            }
            mPacket.hdr.sizeLow = byte;
            mPos = 0;
            // With sizeLow 0 there is no data, and the next byte is the checksum.
            mState = byte != 0 ? STATE_DATA : STATE_CHECKSUM;
            break;
        // Data is written from index 0; bytes past sizeLow keep whatever an earlier packet left
        // there.
        case STATE_DATA:
            // sizeLow is at most 255, well inside the data area.
            mPacket.data[mPos++] = byte;
            mSum ^= byte;
            if (mPos == mPacket.hdr.sizeLow)
                mState = STATE_CHECKSUM;
            break;
        case STATE_CHECKSUM:
            if (byte == mSum) {
                std::lock_guard<std::mutex> lock(mQueueMutex);
                mQueue.push_back(mPacket);
            }
            mState = STATE_COMMAND;
            break;
        }
    }
    // The loop over unread() consumed every byte, so the packet is marked fully read.
    pPacket->skip(pPacket->getDataAvailable());
    return 0;
}

bool ZarProtocol::getReceivedPacket(ZarPacket& packet)
{
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (mQueue.empty())
        return false;
    packet = mQueue.front();
    mQueue.pop_front();
    return true;
}

} // namespace Duraridev
