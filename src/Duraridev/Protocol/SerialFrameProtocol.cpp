/*
 * Wraps each outgoing packet in flag bytes with byte stuffing. On receive, a four-state parser
 * rebuilds frames into one assembly packet and hands each to the layer above when its closing flag
 * arrives. Parser state and assembly persist between receivePacket calls, so a frame may span
 * several lower-layer packets.
 */
#include "Duraridev/Protocol/SerialFrameProtocol.h"

#include "Common/debug.h"

namespace Duraridev
{

SerialFrameProtocol::SerialFrameProtocol(std::uint32_t size)
    : ProtocolBase(getName()), mSize(size), mAssembly(size)
{
}

int SerialFrameProtocol::transmitPacket(ProtocolPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    if (!pPacket->hasData()) {
        DBG_ERROR("%s: empty packet", mName);
        return -1;
    }
    // The frame reserves mSize bytes, but stuffing can make it longer: a body of 10 flag bytes
    // becomes 1 + 20 + 1 = 22 bytes.
    ProtocolPacket frame(mSize);
    frame.put(kFlag);
    pPacket->resetRead();
    // bytes() covers every byte held, whatever the read position; the packet is marked fully read
    // afterwards.
    for (const std::uint8_t byte : pPacket->bytes()) {
        if (byte == kFlag || byte == kEscape) {
            frame.put(kEscape);
            frame.put(static_cast<std::uint8_t>(byte ^ kEscapeXor));
        } else {
            frame.put(byte);
        }
    }
    pPacket->skip(pPacket->getDataAvailable());
    frame.put(kFlag);
    const int result = mpLowerLayer->transmitPacket(&frame);
    if (result != 0) {
        DBG_ERROR("%s: lower layer returned %d", mName, result);
        return -1;
    }
    return 0;
}

void SerialFrameProtocol::appendByte(std::uint8_t byte)
{
    // The check comes before the byte is added, so the assembly never exceeds kMaxReceiveFrame
    // bytes. The next byte switches to STATE_DISCARD, which waits for a flag.
    if (mAssembly.getSize() >= kMaxReceiveFrame) {
        DBG_ERROR("%s: frame longer than %u bytes, discarding it", mName,
                  static_cast<unsigned>(kMaxReceiveFrame));
        mAssembly.reset();
        mState = STATE_DISCARD;
        return;
    }
    mAssembly.put(byte);
}

int SerialFrameProtocol::receivePacket(ProtocolPacket* pPacket)
{
    if (!mpUpperLayer)
        return missingUpperLayer();
    if (!pPacket->hasData()) {
        DBG_ERROR("%s: empty packet", mName);
        return -1;
    }
    pPacket->resetRead();
    while (pPacket->hasData()) {
        const std::uint8_t byte = pPacket->get();
        switch (mState) {
        case STATE_IDLE:
            // The assembly is cleared on every byte seen while idle, so leftovers of an abandoned
            // frame never reach the next one.
            mAssembly.reset();
            mAssembly.ensureSize(mSize);
            if (byte == kFlag)
                break;
            mState = STATE_FRAME;
            [[fallthrough]];
        case STATE_FRAME:
            if (byte == kEscape) {
                mState = STATE_ESCAPE;
            } else if (byte == kFlag) {
                mState = STATE_IDLE;
                // The upper layer gets the assembly itself, which is cleared again once the next
                // frame starts. STATE_FRAME is only reached with at least one body byte held, so
                // this is never empty.
                mpUpperLayer->receivePacket(&mAssembly);
            } else {
                appendByte(byte);
            }
            break;
        case STATE_ESCAPE:
            if (byte == kFlag) {
                mState = STATE_IDLE;
                DBG_INFO("%s: Discarding incomplete packet", mName);
            } else {
                mState = STATE_FRAME;
                appendByte(static_cast<std::uint8_t>(byte ^ kEscapeXor));
            }
            break;
        case STATE_DISCARD:
            if (byte == kFlag)
                mState = STATE_IDLE;
            break;
        }
    }
    return 0;
}

} // namespace Duraridev
