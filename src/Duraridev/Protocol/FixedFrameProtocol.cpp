/*
 * Splits outgoing packets into frames: a start byte, a length, up to 60 data bytes and a CRC-16.
 * Incoming bytes are reassembled by a four-state machine whose state lives in members, so a frame
 * may span several receivePacket calls. Each frame whose CRC matches is handed up in the reused
 * mAssembly packet, which the next frame overwrites.
 */
#include "Duraridev/Protocol/FixedFrameProtocol.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

namespace Duraridev
{

FixedFrameProtocol::FixedFrameProtocol(std::uint32_t size) : ProtocolBase(getName()), mAssembly(size) {}

int FixedFrameProtocol::transmitPacket(ProtocolPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    pPacket->resetRead();
    std::array<std::uint8_t, kMaxFrameData> data{};
    while (pPacket->hasData()) {
        // Takes at most 60 bytes per frame: a 130-byte packet becomes frames of 60, 60 and 10 data
        // bytes, each 4 bytes longer on the wire.
        const std::uint32_t n = pPacket->getData(data.data(), kMaxFrameData);
        Util::ByteWriter frame(kMaxFrameSize);
        frame.u8(kStartByte).u8(static_cast<std::uint8_t>(n)).bytes(data.data(), n);
        // CRC over the length byte and the data: bytes 1 .. 1+n of the frame.
        const std::uint16_t crc = crc16CcittFalse(frame.data().subspan(1));
        frame.u16le(crc);
        ProtocolPacket out(frame.data().data(), static_cast<std::uint32_t>(frame.size()));
        const int result = mpLowerLayer->transmitPacket(&out);
        if (result != 0) {
            DBG_ERROR("%s: lower layer returned %d", mName, result);
            return result;
        }
    }
    return 0;
}

int FixedFrameProtocol::receivePacket(ProtocolPacket* pPacket)
{
    while (pPacket->hasData()) {
        const std::uint8_t byte = pPacket->get();
        switch (mState) {
        case STATE_WAITING:
            if (byte == kStartByte)
                mState = STATE_LENGTH;
            break;
        case STATE_LENGTH:
            if (byte == 0 || byte > kMaxFrameData) {
                DBG_ERROR("%s: invalid frame length %u", mName, static_cast<unsigned>(byte));
                // A start byte here may open the real frame that follows a stray one.
                mState = byte == kStartByte ? STATE_LENGTH : STATE_WAITING;
                break;
            }
            mLength = byte;
            mCount = 0;
            // The CRC restarts for each frame and is seeded with the length byte, the same bytes
            // the transmit side hashes.
            mCrc.reset();
            mCrc.process_byte(byte);
            mAssembly.ensureSize(mLength);
            mAssembly.reset();
            mState = STATE_DATA;
            break;
        case STATE_DATA:
            mAssembly.put(byte);
            mCrc.process_byte(byte);
            if (++mCount == mLength) {
                mCount = 0;
                mState = STATE_CRC;
            }
            break;
        case STATE_CRC:
            // mCount was zeroed on leaving STATE_DATA, so here it indexes the two CRC bytes, low
            // byte first.
            mCrcBytes[mCount++] = byte;
            if (mCount < mCrcBytes.size())
                break;
            mState = STATE_WAITING;
            {
                const std::uint16_t received = Util::ByteReader(mCrcBytes).u16le();
                const auto computed = static_cast<std::uint16_t>(mCrc.checksum());
                // The state is already back to waiting, so a frame that fails the check, or one
                // with no upper layer, is just dropped.
                if (received != computed) {
                    DBG_ERROR("FixedFrameProtocol: invalid checksum received %04x != %04x", received,
                              computed);
                } else if (mpUpperLayer) {
                    mpUpperLayer->receivePacket(&mAssembly);
                }
            }
            break;
        }
    }
    return 0;
}

} // namespace Duraridev
