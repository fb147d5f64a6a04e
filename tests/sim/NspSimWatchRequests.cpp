/*
 * Keeps the requests the simulated watch starts toward the host and what the host answered to
 * each, all under one mutex. send() builds an id-18 header with the DEVICE flag and the next
 * packet number, queues it with its data and records a Pending outcome. The device later drains
 * the queue as wire bytes through takeOutgoing(). fromHost() matches the host's ACK or error
 * packets to those outcomes by packet number, collects answer chunks and builds the watch's
 * acknowledgement. It then wakes any thread blocked in waitFor().
 */
#include "tests/sim/NspSimWatchRequests.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <stdexcept>

namespace Sim
{

namespace
{

constexpr std::uint8_t kPathMsgId = 18;
// An answer packet's data starts with a u32 offset at byte 0 and the u16 `last` at byte 4; the
// chunk begins at byte 6.
constexpr std::size_t kAnswerHeadSize = 6; // u32 offset, u16 last

// The header is taken by value, so setting DataSize here leaves the caller's copy alone; the
// header fills the first NSP_HEADER_SIZE bytes and the data follows.
std::vector<std::uint8_t> wireOf(NspHeader header, const std::vector<std::uint8_t>& data)
{
    header.DataSize = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> wire(NSP_HEADER_SIZE);
    header.writeWire(wire);
    wire.insert(wire.end(), data.begin(), data.end());
    return wire;
}

// A Data outcome whose `last` fields were all 0 so far is not finished, so waitFor keeps waiting
// for the closing chunk.
bool finished(const SimRequestOutcome& o)
{
    return o.kind == SimRequestOutcome::Kind::Ack || o.kind == SimRequestOutcome::Kind::Error || o.complete;
}

} // namespace

std::uint16_t NspSimWatchRequests::send(const SimWatchRequest& request)
{
    // Checked before taking the lock; with the six-byte head the message may be at most
    // NSP_MAX_DATA_SIZE - 6 bytes.
    if (request.head.size() + request.message.size() > NSP_MAX_DATA_SIZE)
        throw std::invalid_argument("watch request larger than an NSP packet");
    std::lock_guard<std::mutex> lock(mMutex);
    NspHeader header;
    header.Id = kPathMsgId;
    header.SubId = request.subId;
    header.Flags = NSP_FLAG_DEVICE;
    if (request.requireAck)
        header.setFlag(NSP_FLAG_REQUIRE_ACK);
    header.PacketNumber = mNext++;
    // After 0xFFFF the counter wraps to 0 and is put back to 0xC000, so watch requests only ever
    // use 0xC000..0xFFFF.
    if (mNext == 0)
        mNext = kFirstPacketNumber;
    std::vector<std::uint8_t> data(request.head.begin(), request.head.end());
    data.insert(data.end(), request.message.begin(), request.message.end());
    mQueue.emplace_back(header, std::move(data));
    // Registering the outcome here is what lets fromHost recognise the answer; a wrapped-around
    // number that reuses an old one resets that old outcome to Pending.
    mOutcomes[header.PacketNumber] = SimRequestOutcome{};
    return header.PacketNumber;
}

void NspSimWatchRequests::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSilent = silent;
}

SimRequestOutcome NspSimWatchRequests::waitFor(std::uint16_t number, std::chrono::milliseconds wait) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // On timeout the current state is returned as it stands: Pending, or Data without `complete`;
    // an unknown number gives a default Pending outcome.
    mChanged.wait_for(lock, wait, [&] {
        const auto it = mOutcomes.find(number);
        return it != mOutcomes.end() && finished(it->second);
    });
    const auto it = mOutcomes.find(number);
    return it == mOutcomes.end() ? SimRequestOutcome{} : it->second;
}

SimRequestOutcome NspSimWatchRequests::outcome(std::uint16_t number) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mOutcomes.find(number);
    return it == mOutcomes.end() ? SimRequestOutcome{} : it->second;
}

std::vector<std::vector<std::uint8_t>> NspSimWatchRequests::takeOutgoing(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::vector<std::uint8_t>> out;
    // The connection id is stamped when the bytes are taken, not when the request was queued.
    for (auto& [header, data] : mQueue) {
        NspHeader h = header;
        h.ConnectionId = connectionId;
        out.push_back(wireOf(h, data));
    }
    mQueue.clear();
    return out;
}

bool NspSimWatchRequests::fromHost(const NspPacket& packet, std::uint16_t connectionId,
                                   std::vector<std::uint8_t>& reply)
{
    reply.clear();
    const NspHeader& h = packet.header();
    // A command of the host carries neither ACK nor error flags.
    if (h.Id != kPathMsgId || (!h.hasFlag(NSP_FLAG_ACK) && h.ErrorFlags == 0))
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    // An ACK or error whose number no request of the watch holds is left to the caller by
    // returning false.
    const auto it = mOutcomes.find(h.PacketNumber);
    if (it == mOutcomes.end())
        return false;
    SimRequestOutcome& o = it->second;
    ++o.hostPackets;
    const std::span<const std::uint8_t> data = packet.payload();
    // Reaching here without ACK means ErrorFlags is non-zero; a later packet under the same number
    // can still overwrite the kind.
    if (!h.hasFlag(NSP_FLAG_ACK)) {
        o.kind = SimRequestOutcome::Kind::Error;
        o.errorFlags = h.ErrorFlags;
    } else if (data.empty()) {
        o.kind = SimRequestOutcome::Kind::Ack;
    } else if (data.size() < kAnswerHeadSize) {
        // A short answer is counted in hostPackets but changes no kind and is not acknowledged;
        // the call still returns true.
        DBG_ERROR("NspSim: answer packet of %u bytes to watch request %u is too short",
                  static_cast<unsigned>(data.size()), static_cast<unsigned>(h.PacketNumber));
    } else {
        o.kind = SimRequestOutcome::Kind::Data;
        // The offset field is not read: chunks are appended in arrival order, so a resent chunk
        // appears twice. For example, packets with last 0 then 1 give lastFields {0, 1} and
        // complete.
        const std::uint16_t last = Util::ByteReader(data).peekAt<std::uint16_t>(4, Util::Endian::Little);
        o.lastFields.push_back(last);
        o.data.insert(o.data.end(), data.begin() + kAnswerHeadSize, data.end());
        if (last != 0)
            o.complete = true;
        // The acknowledgement echoes the host's id, sub-id and packet number with no data; while
        // silent, `reply` stays empty but the packet still counts as handled.
        if (!mSilent) {
            NspHeader ack = h;
            ack.Flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
            ack.ErrorFlags = 0;
            ack.ConnectionId = connectionId;
            reply = wireOf(ack, {});
        }
    }
    mChanged.notify_all();
    return true;
}

} // namespace Sim
