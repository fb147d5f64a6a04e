// USB framing: packets of the layer above cut into frames that fit one 64-byte USB transfer.
//
// Frame (two-byte fields little-endian):
//   0  u8   marker   0x5D ']' on the first frame of a packet, 0x5E '^' on every further frame
//   1  u8   n        data bytes in this frame, 1..54
//   2  u16  first frame: number of frames of the packet; further frames: frame number 1, 2, ...
//   4  u16  header CRC: CRC-16/CCITT-FALSE over bytes 0..3
//   6  n    data
// 6+n  u16  frame CRC: the same running CRC continued over the n data bytes (bytes 4-5 are
//           not included)
// A packet of S bytes (at most 65535) travels in ceil(S / 54) frames of 54 bytes, the last one
// holding the remainder.
//
// Receiving rejects (and resynchronises on the next first frame after) a bad header or frame
// CRC, a data length of 0 or above 54, a frame count of 0 or above what a 65535-byte packet
// needs, and a further frame whose number is not 1..count-1. A repeated frame is ignored. A
// valid first frame while further frames are awaited abandons the unfinished packet. Only a
// packet whose every frame arrived is handed up, never one joined from two packets. The bytes
// of a header that fails its CRC are scanned again for a marker.
//
// Threading: one recursive mutex is held for the whole of every transmitPacket, receivePacket
// and resetReceive call. It is recursive because the layer above may reset the stack from
// inside the receivePacket call that this layer makes (the NSP layer does on a bad header).
#pragma once

#include "Duraridev/Protocol/Crc.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Duraridev
{

class UsbFrameProtocol : public ProtocolBase
{
  public:
    static constexpr std::uint8_t kFirstFrameMarker = 0x5D;
    static constexpr std::uint8_t kNextFrameMarker = 0x5E;
    static constexpr std::uint32_t kHeaderSize = 6;
    static constexpr std::uint32_t kTrailerSize = 2;
    static constexpr std::uint32_t kMaxFrameData = 54;
    static constexpr std::uint32_t kMaxFrameSize = kHeaderSize + kMaxFrameData + kTrailerSize;
    static constexpr std::uint32_t kMaxPacketSize = 65535;
    static constexpr std::uint32_t kMaxFrameCount = (kMaxPacketSize + kMaxFrameData - 1) / kMaxFrameData;

    // `frameSize` only sets the initial capacity of the assembly packet; the factory passes 64.
    explicit UsbFrameProtocol(std::uint32_t frameSize);

    static const char* getName() { return "UsbFrame"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_USB_FRAME; }
    static ProtocolBase* create() { return new UsbFrameProtocol(64); }

    // 0 when every frame was accepted below; the first non-zero result of the lower layer
    // (no further frame is sent); -1 without a lower layer or for a packet over 65535 bytes.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Consumes every unread byte; completed packets go up during the call. 0, or -1 without an
    // upper layer.
    int receivePacket(ProtocolPacket* pPacket) override;
    // Waits for a new first frame, then resets the layer below.
    void resetReceive() override;

    std::uint32_t getFrameSize() const { return mFrameSize; }

  private:
    enum State {
        STATE_WAIT_FIRST = 0,
        STATE_FIRST_HEADER = 1,
        STATE_WAIT_NEXT = 2,
        STATE_NEXT_HEADER = 3,
        STATE_DATA = 4,
        STATE_TRAILER = 5,
    };

    void handleByte(std::uint8_t byte);
    bool checkHeaderCrc();
    void rescanHeader(State state);
    void frameComplete();

    std::recursive_mutex mMutex;
    std::uint32_t mFrameSize;
    State mState = STATE_WAIT_FIRST;
    std::array<std::uint8_t, kHeaderSize> mHeader{};
    std::array<std::uint8_t, kTrailerSize> mTrailer{};
    std::uint32_t mPos = 0;
    std::uint32_t mExpected = 0;
    std::uint32_t mFrameNumber = 0;
    std::uint32_t mFrameCount = 0;
    std::uint32_t mFramesReceived = 0;
    // Set while a 0x5D seen during the wait for further frames is being checked.
    bool mResumeNext = false;
    // One slot per frame of the packet being received, and which slots have arrived.
    std::vector<ProtocolPacket> mFrames;
    std::vector<bool> mFrameFilled;
    ProtocolPacket mAssembly;
    Crc16CcittFalse mCrc;
};

} // namespace Duraridev
