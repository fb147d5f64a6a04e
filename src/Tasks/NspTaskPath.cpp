/*
 * Implements the path tasks, all of which send through sendWithheld. packPathChunks splits a
 * buffer into packets of whole chunks. PathGet sends one query and keeps appending answer chunks
 * until an answer sets its last word. PathSet and PathRequestAck send a buffer packet by packet
 * and share one cycle: preparePacket picks mCount bytes from mPosition and sets mLast, and only an
 * acknowledgement adds mCount to mPosition and sets mSendNow. A timeout therefore repeats the same
 * chunks, and only an acknowledgement of the last packet ends the task.
 */
#include "Tasks/NspTaskPath.h"

#include "Duraridev/Port/TrafficLog.h"

#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

namespace
{

// Path queries and trees may name or carry credentials (stored service logins): the traffic
// dumps of their packets show the byte count only.
bool sendWithheld(NspTask& task, NspPacket& packet, bool newPacketNumber)
{
    // The scope has to cover the transmit call itself; it ends when the function returns.
    Duraridev::SensitiveTrafficScope withheld;
    return task.transmitPacket(packet, newPacketNumber);
}

// Room for chunk bytes is the device's maximum data length minus the header overhead, capped at
// the record's data size. With no device, or a length not above the overhead, the room is 0, and
// packPathChunks then refuses any chunk. For example, length 1024 with overhead 6 and cap 1018
// gives 1018, and length 512 gives 506.
std::uint32_t roomOf(const TaskDevice* device, std::uint32_t overhead, std::uint32_t recordData)
{
    const std::uint32_t length = device ? device->getMaxPacketDataLength() : 0;
    return length > overhead ? std::min(length - overhead, recordData) : 0;
}

// The offset word of a packet that is not the last: the position past its chunks minus 8.
// A buffer without the 8-byte header could give a position below 8; 0 then.
std::uint32_t offsetPast(std::uint32_t position, std::uint32_t count)
{
    // For example, position 8 with count 100 gives end 108, so the offset word is 100.
    const std::uint32_t end = position + count;
    return end > 8 ? end - 8 : 0;
}

} // namespace

// Packing: a chunk that leaves the packet below the room is taken and the walk goes on (the
// buffer's final chunk sets `last`); one that fills the room exactly is taken and ends the
// packet without `last`, so a final chunk that fills a packet is followed by an empty packet
// with `last`; one that passes the room ends the packet without it.
bool packPathChunks(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t position,
                    std::uint32_t room, std::uint32_t& count, bool& last, bool headerAsChunk)
{
    // With no buffer or nothing left, the count is 0 and last is set, so the caller sends an empty
    // final packet.
    count = 0;
    last = false;
    if (!buffer || position >= length) {
        last = true;
        return true;
    }
    std::uint32_t p = position;
    while (p < length) {
        // The TBEM header counts as one 8-byte chunk only when packing starts at the very start of
        // the buffer.
        const bool header = headerAsChunk && p == 0 && length >= 8 && std::memcmp(buffer, "TBEM", 4) == 0;
        const std::uint32_t size = header ? 8 : getChunkSize(buffer + p, length - p);
        // A zero size would never move p, and a size past the end would copy past the buffer; both
        // refuse the whole buffer.
        if (size == 0 || size > length - p) {
            DBG_ERROR("packPathChunks: chunk at %u passes the end of the buffer (%u bytes)",
                      static_cast<unsigned>(p), static_cast<unsigned>(length));
            return false;
        }
        const std::uint32_t taken = p - position;
        // Trace with room 100 and chunks of 40 and 60: 40 < 100 is taken, then 40 + 60 == 100 is
        // taken and ends the packet. Last stays unset even at the buffer's end, so the next call
        // at position == length sends an empty packet with last set.
        if (taken + size < room) {
            p += size;
            if (p == length)
                last = true;
            continue;
        }
        if (taken + size == room) {
            p += size;
            break;
        }
        // The chunk does not fit even alone in an empty packet, so no packet could ever carry it.
        if (taken == 0) {
            DBG_ERROR("packPathChunks: size of chunk bigger than packet max data length (%d -- %d)",
                      static_cast<int>(size), static_cast<int>(room));
            return false;
        }
        // The chunk that does not fit is left to start the next packet.
        break;
    }
    count = p - position;
    return true;
}

// The timeout is armed only after the send. The returned number is the one the send left in the
// header.
std::uint16_t PathBaseTask::handlePacketOut()
{
    NspPacket packet(mId, mSubId, 0);
    packet.setDataSize(packetDataSize());
    preparePacket(packet);
    sendWithheld(*this, packet, true);
    setTimeout(defaultTimeout());
    resetTimeout();
    return packet.header().PacketNumber;
}

// ---- PathGet ----

PathGet::PathGet(const std::uint8_t* path, std::uint32_t size, TaskDevice* device)
    : PathBaseTask(kNspMsgIdPath, static_cast<NspMsgSubId>(0), device), mPath(path, path ? path + size : path)
{
}

// The string's bytes are copied into mPath through the pointer constructor, so the string need not
// outlive the task.
PathGet::PathGet(const std::string& path, TaskDevice* device)
    : PathGet(reinterpret_cast<const std::uint8_t*>(path.data()), static_cast<std::uint32_t>(path.size()),
              device)
{
}

// The request's offset word comes from mResponse, so clearing it together with mData restarts the
// read from the beginning.
void PathGet::reset()
{
    mResponse = NspStreamReadResponse();
    mData.clear();
    mAnswerReceived = false;
}

TaskResult PathGet::runTask()
{
    // The length is checked before reset() and before anything is sent, so an overlong path leaves
    // no request on the wire.
    if (mPath.size() > kMaxPathLength)
        return TASK_RESULT_ERROR;
    reset();
    TaskScope scope(this);
    NspPacket packet(mId, mSubId, 0);
    packet.setDataSize(packetDataSize());
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // The loop waits until the answer timer runs out or an answer has arrived; an answer sends
        // the next request at once.
        if (!timeoutExpired() && !mAnswerReceived)
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // A fresh request is rebuilt from the latest answer's offset. A repeat resends the same
        // packet, and passing firstTry as false keeps its packet number.
        if (firstTry) {
            preparePacket(packet);
        } else {
            DBG_DEBUG("NspTask::runTask: timeout of %s, %d retries remaining", getName(),
                      static_cast<int>(getRetriesRemaining()));
            resetReceive();
        }
        if (!sendWithheld(*this, packet, firstTry))
            break;
        // The timer is rearmed after every send, fresh or repeated, and mAnswerReceived is cleared
        // so the loop waits again.
        setTimeout(defaultTimeout());
        resetTimeout();
        mAnswerReceived = false;
    }
    return taskResult();
}

void PathGet::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    Util::ByteWriter w(kStreamRecordSize);
    // The offset word is that of the last accepted answer, so each new request asks for what
    // follows it.
    w.u32le(mResponse.offset).u16le(1).u16le(static_cast<std::uint16_t>(mPath.size()));
    w.bytes(mPath.data(), mPath.size());
    // The whole record is zeroed first, so bytes past the path are 0. The data size is the path
    // length plus 8; a 20-byte path gives 28.
    std::fill_n(packet.data().begin(), kStreamRecordSize, 0);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    packet.setDataSize(packetDataSize());
}

bool PathGet::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    // Answers with another sub-id or without ACK are not consumed here and are left to other
    // handlers.
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return false;
    if (packet.getDataSize() == 0) {
        DBG_ERROR("%s: received packet (0x%02x) size is zero, ignoring", getName(),
                  static_cast<unsigned>(packet.header().PacketNumber));
        return false;
    }
    if (!copyPacketData(packet)) {
        DBG_ERROR("%s: received invalid packet (0x%02x) size (%d), ignoring", getName(),
                  static_cast<unsigned>(packet.header().PacketNumber),
                  static_cast<int>(packet.getDataSize()));
        return false;
    }
    mAnswerReceived = true;
    // Only the answer's last word ends the task; otherwise runTask sends the next request.
    if (mResponse.last != 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

bool PathGet::copyPacketData(const NspPacket& packet)
{
    const std::span<const std::uint8_t> payload = packet.payload();
    // Both the declared data size and the payload must hold the 6-byte answer header before it is
    // decoded.
    if (packet.getDataSize() < kStreamReadHeaderSize || payload.size() < kStreamReadHeaderSize)
        return false;
    mResponse = NspStreamReadResponse::decode(payload);
    // Chunks are appended, so mData grows across answers into the complete answer.
    mData.insert(mData.end(), mResponse.data.begin(), mResponse.data.end());
    setTimeout(0);
    resetTimeout();
    // Each answered chunk restores the full retry count, so retries limit only consecutive
    // timeouts.
    resetRetries();
    return true;
}

// ---- PathSet ----

PathSet::PathSet(const std::uint8_t* buffer, std::uint32_t length, TaskDevice* device)
    : PathBaseTask(kNspMsgIdPath, static_cast<NspMsgSubId>(1), device), mpBuffer(buffer),
      mLength(buffer ? length : 0)
{
    // The constructor runs reset(), so the fields are consistent even before the first run.
    reset();
}

void PathSet::reset()
{
    mPosition = 0;
    mOffset = 0;
    mLast = false;
    mHeader.fill(0);
    // A TBEM header at the start of the buffer moves into mHeader and is skipped, so packing
    // starts at 8. Without it the header field stays zero and packing starts at 0.
    if (mLength >= 8 && std::memcmp(mpBuffer, "TBEM", 4) == 0) {
        std::memcpy(mHeader.data(), mpBuffer, 8);
        mPosition = 8;
    }
    mSendNow = true;
    mCount = 0;
}

TaskResult PathSet::runTask()
{
    reset();
    TaskScope scope(this);
    NspPacket packet(mId, mSubId, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mSendNow)
            continue;
        // A fresh packet is built after an acknowledgement or a requested retry. Otherwise the
        // expiry repeats the last packet with its old number.
        const bool fresh = mSendNow || mRetryRequested;
        mRetryRequested = false;
        if (!fresh)
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (fresh) {
            preparePacket(packet);
            // preparePacket ends the task on an unpackable buffer; leaving here keeps that empty
            // packet from being sent.
            if (taskDone())
                break;
        }
        if (!sendWithheld(*this, packet, fresh))
            break;
        setTimeout(defaultTimeout());
        resetTimeout();
        mSendNow = false;
    }
    return taskResult();
}

void PathSet::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    mSendNow = false;
    // The room reserves the write header: offset, last word and the 8-byte header field.
    const std::uint32_t room = roomOf(mpDevice, kStreamWriteHeaderSize, kStreamWriteDataSize);
    if (!packPathChunks(mpBuffer, mLength, mPosition, room, mCount, mLast, false)) {
        // A chunk that cannot be packed would bring the same empty packet for ever.
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    if (!mLast)
        mOffset = offsetPast(mPosition, mCount);
    Util::ByteWriter w(kStreamRecordSize);
    // Every packet repeats the same 8-byte header field, followed by this packet's chunk bytes.
    w.u32le(mOffset).u16le(mLast ? 1 : 0).bytes(mHeader.data(), mHeader.size());
    if (mCount != 0)
        w.bytes(mpBuffer + mPosition, mCount);
    std::fill_n(packet.data().begin(), kStreamRecordSize, 0);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    packet.setDataSize(mCount + kStreamWriteHeaderSize);
}

bool PathSet::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.getSubId() != mSubId)
        return false;
    // Any other answer with this sub-id is consumed but changes nothing, so the timer runs out and
    // the same packet goes again.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    setTimeout(0);
    resetTimeout();
    resetRetries();
    mSendNow = true;
    // The position moves only here. A packet that is repeated after a timeout therefore carries
    // the same chunks.
    mPosition += mCount;
    if (mLast)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- PathRequestAck ----

PathRequestAck::PathRequestAck(const NspPacket* request, const std::uint8_t* buffer, std::uint32_t length,
                               TaskDevice* device)
    : NspCommandTask(request ? request->getId() : kNspMsgIdPath,
                     request ? request->getSubId() : static_cast<NspMsgSubId>(0), device),
      mpRequest(request), mpBuffer(buffer), mLength(buffer ? length : 0)
{
    // The request pointer is kept as given, and runTask checks it for null before anything is
    // sent.
    reset();
}

void PathRequestAck::reset()
{
    mPosition = 0;
    mOffset = 0;
    mLast = false;
    mSendNow = true;
    mCount = 0;
}

TaskResult PathRequestAck::runTask()
{
    reset();
    TaskScope scope(this);
    // Without a request there is no header to copy, so the task fails without sending.
    if (!mpRequest) {
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mSendNow)
            continue;
        if (!mSendNow)
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // Fresh sends and repeats both go through handlePacketOut, which rebuilds the packet from
        // mPosition. A repeat therefore carries the same chunks again.
        handlePacketOut();
    }
    return taskResult();
}

void PathRequestAck::handlePacketOut()
{
    NspPacket packet;
    // The answer starts as a copy of the request's header. Its direction flags are turned to PC
    // plus ACK, it asks for no acknowledgement, and its error flags are cleared.
    packet.header() = mpRequest->header();
    packet.clearFlag(NSP_FLAG_PC | NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK);
    packet.setFlag(NSP_FLAG_PC | NSP_FLAG_ACK);
    packet.header().ErrorFlags = 0;
    packet.setDataSize(0);
    preparePacket(packet);
    // An unpackable buffer has already ended the task, so nothing is sent.
    if (taskDone())
        return;
    mSendNow = false;
    // Every packet of the answer carries the request's number, and so do the device's
    // acknowledgements of them.
    if (!sendWithheld(*this, packet, false))
        return;
    mExpectedPacketNumber = mpRequest->header().PacketNumber;
    setTimeout(defaultTimeout());
    resetTimeout();
}

void PathRequestAck::preparePacket(NspPacket& packet)
{
    const std::uint32_t room = roomOf(mpDevice, kStreamReadHeaderSize, kRecordDataSize);
    // The answer has no header field, so a TBEM header at the buffer's start goes out as the first
    // chunk of data.
    if (!packPathChunks(mpBuffer, mLength, mPosition, room, mCount, mLast, true)) {
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    if (!mLast)
        mOffset = offsetPast(mPosition, mCount);
    Util::ByteWriter w(kStreamRecordSize);
    w.u32le(mOffset).u16le(mLast ? 1 : 0);
    if (mCount != 0)
        w.bytes(mpBuffer + mPosition, mCount);
    std::fill_n(packet.data().begin(), kStreamRecordSize, 0);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    // The data size is the chunk bytes plus the 6-byte offset and last words.
    packet.setDataSize(mCount + kStreamReadHeaderSize);
}

bool PathRequestAck::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != mSubId)
        return false;
    // An answer with this sub-id but without ACK is consumed and ignored; the timer then repeats
    // the packet.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    setTimeout(0);
    resetTimeout();
    resetRetries();
    mSendNow = true;
    mPosition += mCount;
    if (mLast)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::NSP
