// The requests a watch sends to the computer on its own: NSP message 18 with the DEVICE flag,
// sub-id 0 (get) or 1 (set), and what the computer answered to each.
//
// Request data (little-endian): 4 bytes (zero here), u8 and u8 (both 1 unless a test wants
// otherwise), then the TBEM message. The packet numbers start at 0xC000, apart from the
// numbers the host gives its own commands.
//
// The host's answers, told apart from its own commands by the request's packet number:
//   acknowledgement        id 18, ACK flag, no data
//   error                  id 18, no ACK flag, error flags
//   answer with data       id 18, ACK flag, {u32 offset, u16 last, chunk bytes} in one or more
//                          packets under the request's number; the watch acknowledges each
//                          (unless told to stay silent) and the answer is complete with
//                          last = 1
//
// Threading: every public member may be called from any thread; one mutex guards the state.
// NspSimDevice calls takeOutgoing() and fromHost() while it holds its own mutex (device mutex,
// then this one).
#pragma once

#include "Duraridev/Protocol/NspPacket.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Sim
{

struct SimWatchRequest {
    std::uint8_t subId = 0; // 0 get, 1 set
    bool requireAck = true;
    // The six bytes before the message.
    std::array<std::uint8_t, 6> head{0, 0, 0, 0, 1, 1};
    std::vector<std::uint8_t> message; // the TBEM message
};

struct SimRequestOutcome {
    enum class Kind { Pending, Ack, Error, Data };
    Kind kind = Kind::Pending;
    std::uint8_t errorFlags = 0;
    // Answer with data: the chunk bytes of every packet in order, the packets' `last` fields and
    // whether the last packet (last = 1) arrived.
    std::vector<std::uint8_t> data;
    std::vector<std::uint16_t> lastFields;
    bool complete = false;
    // Packets of the host that answered this request (answers sent again included).
    std::size_t hostPackets = 0;
};

class NspSimWatchRequests
{
  public:
    static constexpr std::uint16_t kFirstPacketNumber = 0xC000;

    // Queues a request; the endpoint sends it at its next turn. Returns its packet number.
    std::uint16_t send(const SimWatchRequest& request);
    // While set, the watch does not acknowledge the data packets of an answer.
    void setSilent(bool silent);

    // The outcome of the request with that number; waits up to `wait` for it to be complete
    // (an acknowledgement, an error or the last data packet). Pending when it did not finish.
    SimRequestOutcome waitFor(std::uint16_t number, std::chrono::milliseconds wait) const;
    SimRequestOutcome outcome(std::uint16_t number) const;

    // Wire bytes of the queued requests, with the given connection id.
    std::vector<std::vector<std::uint8_t>> takeOutgoing(std::uint16_t connectionId);
    // When `packet` answers one of the watch's requests: true, and `reply` holds the wire bytes
    // of the watch's acknowledgement (empty when there is none to send). False for any other
    // packet.
    bool fromHost(const NspPacket& packet, std::uint16_t connectionId, std::vector<std::uint8_t>& reply);

  private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::uint16_t mNext = kFirstPacketNumber;
    bool mSilent = false;
    std::vector<std::pair<NspHeader, std::vector<std::uint8_t>>> mQueue;
    std::map<std::uint16_t, SimRequestOutcome> mOutcomes;
};

} // namespace Sim
