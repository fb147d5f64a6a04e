/*
 * Splits each outgoing packet into CRC-protected frames of at most 54 data bytes. On receive,
 * handleByte runs a state machine that checks each header and frame CRC and stores frame data by
 * frame number. frameComplete joins the frames in order and passes the packet up once all have
 * arrived. rescanHeader replays header bytes through handleByte after a header CRC failure.
 * Receive state, the running CRC and the frame slots persist across receivePacket calls, and each
 * public entry point holds mMutex.
 */
#include "Duraridev/Protocol/UsbFrameProtocol.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>

namespace Duraridev
{

UsbFrameProtocol::UsbFrameProtocol(std::uint32_t frameSize)
    : ProtocolBase(getName()), mFrameSize(frameSize), mAssembly(frameSize)
{
}

int UsbFrameProtocol::transmitPacket(ProtocolPacket* pPacket)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mpLowerLayer)
        return missingLowerLayer();
    pPacket->resetRead();
    const std::uint32_t size = pPacket->getSize();
    VERMILA_ASSERT(pPacket->getSize() <= 65535);
    // The frame count field cannot describe a longer packet; sending it would put a wrong
    // count on the wire.
    if (size > kMaxPacketSize)
        return -1;

    // The count rounds up: a 120-byte packet gives (120 + 53) / 54 = 3 frames carrying 54, 54 and
    // 12 bytes. The first frame carries the count 3 and the later ones the numbers 1 and 2.
    const auto frameCount = static_cast<std::uint16_t>((size + kMaxFrameData - 1) / kMaxFrameData);
    std::uint16_t frameCounter = 1;
    bool first = true;
    std::array<std::uint8_t, kMaxFrameData> data{};
    while (pPacket->hasData()) {
        const std::uint32_t n = pPacket->getData(data.data(), kMaxFrameData);
        Util::ByteWriter frame(kMaxFrameSize);
        frame.reserve(kHeaderSize + n + kTrailerSize);
        if (first) {
            frame.u8(kFirstFrameMarker).u8(static_cast<std::uint8_t>(n)).u16le(frameCount);
            first = false;
        } else {
            frame.u8(kNextFrameMarker).u8(static_cast<std::uint8_t>(n)).u16le(frameCounter++);
        }
        // One CRC runs over header bytes 0..3 and its value is written as the header CRC. It then
        // continues over the data, skipping those two CRC bytes, to give the frame CRC.
        Crc16CcittFalse crc;
        crc.process_bytes(frame.data().data(), 4);
        frame.u16le(static_cast<std::uint16_t>(crc.checksum()));
        crc.process_bytes(data.data(), n);
        frame.bytes(data.data(), n);
        frame.u16le(static_cast<std::uint16_t>(crc.checksum()));

        ProtocolPacket out(frame.data().data(), static_cast<std::uint32_t>(frame.size()));
        const int result = mpLowerLayer->transmitPacket(&out);
        // A failure stops the packet midway; frames already sent stay sent.
        if (result != 0)
            return result;
    }
    return 0;
}

void UsbFrameProtocol::resetReceive()
{
    {
        // The lock is released before the lower layer is reset, so that call runs without this
        // layer's mutex held.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mState = STATE_WAIT_FIRST;
    }
    if (mpLowerLayer)
        mpLowerLayer->resetReceive();
}

int UsbFrameProtocol::receivePacket(ProtocolPacket* pPacket)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mpUpperLayer)
        return missingUpperLayer();
    while (pPacket->hasData())
        handleByte(pPacket->get());
    return 0;
}

bool UsbFrameProtocol::checkHeaderCrc()
{
    mCrc.process_bytes(mHeader.data(), 4);
    const auto computed = static_cast<std::uint16_t>(mCrc.checksum());
    const std::uint16_t received = Util::ByteReader(mHeader).peekAt<std::uint16_t>(4, Util::Endian::Little);
    if (computed != received) {
        DBG_DEBUG("UsbFrameProtocol: header checksum mismatch 0x%02x != 0x%02x", computed, received);
        return false;
    }
    return true;
}

void UsbFrameProtocol::rescanHeader(State state)
{
    // The five bytes after a false marker may hold the real one: scan them again.
    std::array<std::uint8_t, kHeaderSize - 1> bytes{};
    // The bytes are copied first because replaying them through handleByte overwrites mHeader as
    // soon as a marker appears among them.
    std::copy(mHeader.begin() + 1, mHeader.end(), bytes.begin());
    mState = state;
    mResumeNext = false;
    for (const std::uint8_t b : bytes)
        handleByte(b);
}

void UsbFrameProtocol::handleByte(std::uint8_t byte)
{
    switch (mState) {
    case STATE_WAIT_FIRST:
        if (byte == kFirstFrameMarker) {
            mCrc.reset();
            mHeader[0] = byte;
            mPos = 1;
            mResumeNext = false;
            mState = STATE_FIRST_HEADER;
        }
        break;

    case STATE_FIRST_HEADER: {
        mHeader[mPos++] = byte;
        if (mPos < kHeaderSize)
            break;
        // A first frame that turns out false while further frames were awaited leaves the
        // packet being received untouched.
        const State fallback = mResumeNext ? STATE_WAIT_NEXT : STATE_WAIT_FIRST;
        if (!checkHeaderCrc()) {
            rescanHeader(fallback);
            break;
        }
        const std::uint32_t count = Util::ByteReader(mHeader).peekAt<std::uint16_t>(2, Util::Endian::Little);
        const std::uint32_t n = mHeader[1];
        // kMaxFrameCount is (65535 + 53) / 54 = 1214, the number of frames a 65535-byte packet
        // needs.
        if (count == 0 || count > kMaxFrameCount || n == 0 || n > kMaxFrameData) {
            DBG_DEBUG("UsbFrameProtocol: invalid first frame, %u frames of %u bytes", count, n);
            mState = fallback;
            mResumeNext = false;
            break;
        }
        if (mResumeNext)
            DBG_DEBUG("UsbFrameProtocol: new first frame, %u of %u frames were received", mFramesReceived,
                      mFrameCount);
        mResumeNext = false;
        mFrameCount = count;
        // Slot 0 takes the first frame's data, since mFrameNumber is set to 0 below, and slots
        // 1..count-1 take the further frames. A slot is filled only after its trailer CRC matches.
        mFrames.assign(count, ProtocolPacket());
        mFrameFilled.assign(count, false);
        mFramesReceived = 0;
        mFrameNumber = 0;
        mAssembly.reset();
        mExpected = n;
        mState = STATE_DATA;
        break;
    }

    case STATE_WAIT_NEXT:
        // A first frame while further frames are awaited means the rest of this packet was
        // lost: a valid first-frame header abandons it, so frames of two packets are never
        // joined. A false 0x5D fails its header CRC and the wait goes on.
        if (byte == kFirstFrameMarker) {
            mCrc.reset();
            mHeader[0] = byte;
            mPos = 1;
            mResumeNext = true;
            mState = STATE_FIRST_HEADER;
        } else if (byte == kNextFrameMarker) {
            mHeader[0] = byte;
            mPos = 1;
            // Each further frame collects its data afresh in mAssembly, and frameComplete then
            // copies it into its slot.
            mAssembly.reset();
            mCrc.reset();
            mState = STATE_NEXT_HEADER;
        }
        break;

    case STATE_NEXT_HEADER: {
        mHeader[mPos++] = byte;
        if (mPos < kHeaderSize)
            break;
        if (!checkHeaderCrc()) {
            rescanHeader(STATE_WAIT_FIRST);
            break;
        }
        const std::uint32_t number = Util::ByteReader(mHeader).peekAt<std::uint16_t>(2, Util::Endian::Little);
        // Number 0 belongs to the first frame, so only 1..count-1 are accepted. Any other number
        // abandons the whole packet, not just this frame.
        if (number >= mFrameCount || number == 0) {
            DBG_DEBUG("UsbFrameProtocol: header packet num invalid %02d > %02d", static_cast<int>(number),
                      static_cast<int>(mFrameCount));
            mState = STATE_WAIT_FIRST;
            break;
        }
        const std::uint32_t n = mHeader[1];
        if (n == 0 || n > kMaxFrameData) {
            DBG_DEBUG("UsbFrameProtocol: invalid frame length %u", n);
            mState = STATE_WAIT_FIRST;
            break;
        }
        mFrameNumber = number;
        mExpected = n;
        mState = STATE_DATA;
        break;
    }

    case STATE_DATA:
        mAssembly.put(byte);
        mCrc.process_byte(byte);
        // mExpected is at least 1 on entry, because both header paths reject a length of 0, so the
        // decrement cannot wrap.
        if (--mExpected == 0) {
            mPos = 0;
            mState = STATE_TRAILER;
        }
        break;

    case STATE_TRAILER:
        mTrailer[mPos++] = byte;
        if (mPos < kTrailerSize)
            break;
        {
            const std::uint16_t received =
                Util::ByteReader(mTrailer).peekAt<std::uint16_t>(0, Util::Endian::Little);
            const auto computed = static_cast<std::uint16_t>(mCrc.checksum());
            // A bad frame CRC abandons the whole packet. Further frames (0x5E) are ignored in
            // STATE_WAIT_FIRST until a new first frame arrives.
            if (received != computed) {
                DBG_DEBUG("frame checksum mismatch 0x%02x != 0x%02x", received, computed);
                mState = STATE_WAIT_FIRST;
                break;
            }
        }
        frameComplete();
        break;
    }
}

void UsbFrameProtocol::frameComplete()
{
    const std::uint32_t slot = mFrameNumber;
    // mFramesReceived counts distinct slots only, so reaching mFrameCount means every slot was
    // filled.
    if (mFrameFilled[slot]) {
        // A repeated frame: the first copy stays, the repeat does not count.
        DBG_DEBUG("UsbFrameProtocol: duplicate frame %u ignored", slot);
        mState = STATE_WAIT_NEXT;
        return;
    }
    mFrames[slot] = mAssembly;
    mFrameFilled[slot] = true;
    ++mFramesReceived;
    if (mFramesReceived != mFrameCount) {
        mState = STATE_WAIT_NEXT;
        return;
    }

    mState = STATE_WAIT_FIRST;
    mAssembly.reset();
    // Room is reserved for full frames: 3 × 54 = 162 bytes for a 120-byte packet. append then
    // copies each slot's bytes in slot order.
    mAssembly.ensureSize(mFrameCount * kMaxFrameData);
    for (std::uint32_t i = 0; i < mFrameCount; ++i) {
        if (!mFrameFilled[i]) {
            DBG_ERROR("UsbFrameProtocol: subframe data is missing");
            return;
        }
        mAssembly.append(mFrames[i]);
    }
    // The slots are freed before the packet goes up. mAssembly itself is reused and cleared when
    // the next frame starts.
    mFrames.clear();
    mFrameFilled.clear();
    mpUpperLayer->receivePacket(&mAssembly);
}

} // namespace Duraridev
