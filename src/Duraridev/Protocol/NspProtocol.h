// The NSP layer, top of an NSP stack.
//
// Receiving: bytes from below are parsed as a stream of packets (12-byte header, then
// DataSize bytes); a packet may arrive in any number of pieces and one piece may hold several
// packets. Complete packets that are not this side's own echo are queued for the NSP host.
// Sending: packets are stamped with the connection id, the PC flag and, when asked, the next
// packet number, then passed down as one ProtocolPacket. The layer neither retransmits nor
// matches answers to requests.
//
// Threading: the receive state and the queue are guarded by a recursive mutex (the host's poll
// thread feeds and drains the layer while task threads may call resetReceive). Sending takes
// no layer lock; only the packet counter is shared among senders and it is atomic.
#pragma once

#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/Protocol/ProtocolBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Duraridev
{

class NspProtocol : public ProtocolBase
{
  public:
    NspProtocol();

    static const char* getName() { return "NSP"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_NSP; }
    static ProtocolBase* create() { return new NspProtocol(); }

    // Feeds the packet's bytes (from its first one) into the assembler; always 0.
    int receivePacket(ProtocolPacket* pPacket) override;
    // The generic entry is not used above NSP: logs "Not implemented" and refuses with -1.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Stamps connection id, NSP_FLAG_PC and (when numbered) the next packet number into the
    // caller's header and sends header + DataSize bytes. A DataSize above 1044 is refused (-1)
    // before anything is stamped or sent.
    int transmitPacket(NspPacket* pPacket, bool numbered);
    // Sends header and data exactly as they stand (same size limit).
    int transmitRawPacket(NspPacket* pPacket);
    // Answers a packet received from the device with an acknowledgement / an error.
    int transmitAckFor(const NspPacket* pRequest);
    int transmitErrorFor(const NspPacket* pRequest, std::uint8_t errorFlags);

    bool hasReceivedPackets();
    // Takes the oldest queued packet; false (argument untouched) when the queue is empty.
    bool getReceivedPacket(NspPacket& packet);
    // Packets dropped so far because the queue was full.
    std::uint64_t droppedPackets();

    // Most packets the queue holds (about 1 MiB). A peer that sends faster than the host takes
    // packets cannot grow it further: the oldest packet is dropped, with a log line.
    static constexpr std::size_t kMaxReceivedPackets = 1024;

    // Drops a partly received packet, then resets the layer below. The queue is kept.
    void resetReceive() override;

    void setConnectionId(std::uint16_t id) { mConnectionId = id; }
    std::uint16_t getConnectionId() const { return mConnectionId; }
    void setDefaultFlags(std::uint8_t flags) { mDefaultFlags = flags; }
    std::uint8_t getDefaultFlags() const { return mDefaultFlags; }

    static void copyHeader(const NspHeader* pSource, NspHeader* pTarget) { *pTarget = *pSource; }
    // Converts ConnectionId, PacketNumber and DataSize between little-endian wire order and
    // host order; a no-op on little-endian hosts.
    static void convertEndian(NspHeader& header);
    // Seven TRACE lines describing the header.
    static void debugHeader(const NspHeader& header);

  private:
    enum ReceiveState { STATE_WAITING = 0, STATE_HEADER = 1, STATE_DATA = 2 };

    void processPacket();
    int sendDown(const NspPacket& packet, const NspHeader& header);

    std::recursive_mutex mMutex;
    ReceiveState mState = STATE_WAITING;
    std::array<std::uint8_t, NSP_HEADER_SIZE> mHeaderBytes{};
    std::uint32_t mCount = 0;
    NspPacket mAssembly;
    std::deque<NspPacket> mReceived;
    std::uint64_t mDropped = 0; // guarded by mMutex

    std::atomic<std::uint16_t> mPacketCounter{0};
    std::atomic<std::uint16_t> mConnectionId{0};
    std::atomic<std::uint8_t> mDefaultFlags{NSP_FLAG_PC};
};

} // namespace Duraridev
