/*
 * Runs the chunked stream transfers over NSP. StreamLoad and DescriptorLoad pull a blob one answer
 * at a time, and each request carries the offset from the previous answer. StreamSave pushes a
 * blob that nextNspPacket splits into groups of whole chunks. Each runTask is a polling loop. An
 * acknowledged answer sets the time-out to 0 and resets the retries, so the next request goes out
 * on the next poll. An expired real time-out resends the same packet until tooManyRetries fails
 * the task. The free helpers measure chunks and encode or decode the stream records and the
 * settings file-name record.
 */
#include "Tasks/NspTaskStream.h"

#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Task::NSP
{

namespace
{

// A read request carries only the 4-byte little-endian offset.
constexpr std::uint32_t kStreamReadRequestSize = 4;

std::uint32_t writeRoomOf(const TaskDevice* device, std::uint32_t overhead, std::uint32_t recordData)
{
    // With a reported length of 1024 and an overhead of 8, the room is 1016, unless recordData is
    // smaller.
    const std::uint32_t length = device ? device->getMaxPacketDataLength() : 0;
    // A device that reports no more than the overhead leaves no room: every chunk is refused.
    return length > overhead ? std::min(length - overhead, recordData) : 0;
}

} // namespace

// Chunk header: if byte 0 is 0xFF, the length byte is at index 3 and the header is 4 bytes;
// otherwise it is at index 1 and the header is 2 bytes. A length byte of 0xFF is followed by a
// 32-bit little-endian length, which adds 4 header bytes. Examples: {0x10, 0x05} gives 7; {0x10,
// 0xFF, 00 01 00 00} gives 6 + 256 = 262. The result is 0 when the input is too short.
std::uint32_t getChunkSize(const std::uint8_t* chunk, std::uint32_t available)
{
    if (!chunk || available < 2)
        return 0;
    std::uint32_t header = 2;
    std::uint32_t lengthIndex = 1;
    if (chunk[0] == 0xFF) {
        lengthIndex = 3;
        header = 4;
    }
    if (available < lengthIndex + 1)
        return 0;
    std::uint64_t length = chunk[lengthIndex];
    if (length == 0xFF) {
        if (available < lengthIndex + 5)
            return 0;
        length = Util::ByteReader(chunk + lengthIndex + 1, 4).u32le();
        header += 4;
    }
    // Summed in 64 bits so a length near 4 GiB cannot wrap; a size over 32 bits reads as 0.
    const std::uint64_t size = header + length;
    return size > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(size);
}

NspStreamReadResponse NspStreamReadResponse::decode(std::span<const std::uint8_t> payload)
{
    // Layout: 4-byte offset, then 2-byte last flag, then data up to kStreamRecordSize. Callers
    // first check that at least kStreamReadHeaderSize bytes arrived.
    Util::ByteReader r(payload.first(std::min<std::size_t>(payload.size(), kStreamRecordSize)));
    NspStreamReadResponse out;
    out.offset = r.u32le();
    out.last = r.u16le();
    const auto rest = r.bytes(r.remaining());
    out.data.assign(rest.begin(), rest.end());
    return out;
}

void NspStreamWriteRequest::encode(std::span<std::uint8_t> out) const
{
    // Layout: offset u32, last u8, first u8, the 8-byte header, then the whole data array. The
    // complete record is copied into out.
    Util::ByteWriter w(kStreamRecordSize);
    w.u32le(offset).u8(last).u8(first).bytes(header.data(), header.size()).bytes(data.data(), data.size());
    std::copy(w.buffer().begin(), w.buffer().end(), out.begin());
}

// Sets count to the bytes of the whole chunks, from position onward, that fit room. It sets last
// when they reach the end of the blob, and returns false for a malformed or oversized chunk. It
// moves position only past a leading header; the caller adds count after the acknowledgement.
bool nextNspPacket(NspStreamWriteRequest& request, std::uint32_t& count, std::uint32_t& position,
                   std::uint32_t room, std::uint32_t total, const std::uint8_t* blob)
{
    count = 0;
    // The chunks must also fit the data field of the write record.
    room = std::min(room, kStreamWriteDataSize);
    // The header is looked for at the start of the blob only: a chunk further on may begin
    // with the same four bytes.
    if (position == 0 && total >= 8 && blob && std::memcmp(blob, "TBEM", 4) == 0) {
        std::memcpy(request.header.data(), blob, 8);
        position = 8;
        // A blob that is only the header goes out as one last packet with no data.
        if (position == total) {
            request.last = 1;
            return true;
        }
    }
    std::uint32_t p = position;
    while (p < total) {
        const std::uint32_t size = getChunkSize(blob + p, total - p);
        // Either getChunkSize could not read the header, or the chunk claims more bytes than the
        // blob holds.
        if (size == 0 || size > total - p) {
            DBG_ERROR("nextNspPacket: chunk at %u passes the end of the blob (%u bytes)",
                      static_cast<unsigned>(p), static_cast<unsigned>(total));
            return false;
        }
        if (size > room) {
            DBG_ERROR("nextNspPacket: size of chunk bigger than packet max data length (%d -- %d)",
                      static_cast<int>(size), static_cast<int>(room));
            return false;
        }
        // With room 1000 and chunks of 400, 400 and 300, the third would reach 1100, so count is
        // 800 and the 300-byte chunk starts the next packet.
        if (p - position + size > room) {
            count = p - position;
            return true;
        }
        p += size;
    }
    // Every remaining chunk fits, so this packet is the last.
    count = p - position;
    request.last = 1;
    return true;
}

std::string nspFileName(std::span<const std::uint8_t> payload)
{
    // The payload is a 4-byte mode followed by the name field; with 4 bytes or fewer the name is
    // empty.
    if (payload.size() <= 4)
        return std::string();
    const auto field = payload.subspan(4, std::min<std::size_t>(payload.size() - 4, kNspFileNameField));
    return Util::ByteReader(field).fixedString(field.size());
}

// Writes the mode, the name and a terminating zero, and returns that length: the name "abc" gives
// 4 + 3 + 1 = 8.
std::uint32_t putNspFile(std::span<std::uint8_t> out, std::uint32_t mode, const std::string& name)
{
    Util::ByteWriter w(out.size());
    w.u32le(mode).bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()).u8(0);
    std::copy(w.buffer().begin(), w.buffer().end(), out.begin());
    return static_cast<std::uint32_t>(w.buffer().size());
}

// ---- chunked read ----

StreamLoad::StreamLoad(NspMsgId id, NspMsgSubId subId, TaskDevice* device)
    : NspCommandTask(id, subId, device), mChunkRoom(device ? device->getMaxPacketDataLength() : 0)
{
}

// Clearing mResponse restarts the read at offset 0 and drops the data of any earlier run.
TaskResult StreamLoad::runTask()
{
    mData.clear();
    mNextRequest = false;
    mResponse = NspStreamReadResponse();
    TaskScope scope(this);
    NspPacket packet(mId, mSubId, kStreamReadRequestSize);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // Waits until either the time-out expires or an answer asks for the next chunk.
        if (!timeoutExpired() && !mNextRequest)
            continue;
        // A new or retried request is rebuilt with the current offset; otherwise the same packet
        // is resent.
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (firstTry) {
            packet = NspPacket(mId, mSubId, kStreamReadRequestSize);
            preparePacket(packet);
        } else {
            DBG_DEBUG("NspTask::runTask: timeout of %s, %d retries remaining", getName(),
                      static_cast<int>(getRetriesRemaining()) - 1);
            resetReceive();
        }
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (!transmitPacket(packet, firstTry))
            break;
        setTimeout(defaultTimeout());
        resetTimeout();
        mNextRequest = false;
    }
    return taskResult();
}

void StreamLoad::preparePacket(NspPacket& packet)
{
    // Zeroes the request area, up to the chunk room capped at NSP_MAX_DATA_SIZE, before the base
    // sets the packet up.
    std::fill_n(packet.data().begin(), std::min<std::uint32_t>(mChunkRoom, NSP_MAX_DATA_SIZE), 0);
    NspCommandTask::preparePacket(packet);
    packet.setDataSize(kStreamReadRequestSize);
    Util::ByteWriter w(kStreamReadRequestSize);
    w.u32le(mResponse.offset);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
}

bool StreamLoad::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return false;
    const std::uint32_t size = packet.getDataSize();
    if (size == 0) {
        DBG_ERROR("NspTask: received packet (0x%02x) size is zero, ignoring",
                  static_cast<unsigned>(packet.header().PacketNumber));
        return false;
    }
    // An answer outside the record bounds is refused and the current request keeps waiting.
    if (size < kStreamReadHeaderSize || size > kStreamRecordSize)
        return false;
    takeAnswer(NspStreamReadResponse::decode(packet.payload()));
    return true;
}

// The next request sends the offset carried in this answer, and the answer's data is appended. The
// zero time-out and mNextRequest make the loop send that request on the next poll. A nonzero last
// flag ends the task.
void StreamLoad::takeAnswer(const NspStreamReadResponse& answer)
{
    mResponse = answer;
    mData.insert(mData.end(), answer.data.begin(), answer.data.end());
    mNextRequest = true;
    setTimeout(0);
    resetTimeout();
    resetRetries();
    if (answer.last != 0)
        setTaskDone(TASK_RESULT_OK);
}

// ---- descriptor read ----

DescriptorLoad::DescriptorLoad(TaskDevice* device)
    : DescriptorLoad(NSP_MSG_ID_SETTINGS, kSubIdSettingsDescriptor, device)
{
}

DescriptorLoad::DescriptorLoad(NspMsgId id, NspMsgSubId subId, TaskDevice* device)
    : NspCommandTask(id, subId, device)
{
    // Clears the collected data and resets the offset, so the first request asks from offset 0.
    init();
}

void DescriptorLoad::init()
{
    mData.clear();
    mResponse = NspStreamReadResponse();
}

TaskResult DescriptorLoad::runTask()
{
    TaskScope scope(this);
    NspPacket packet(mId, mSubId, kStreamReadRequestSize);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // Unlike StreamLoad, only the time-out drives sending; an answer sets it to 0 to trigger
        // the next request.
        if (!timeoutExpired())
            continue;
        // A time-out of 0 asks for the next chunk at once; an expired real one repeats.
        const bool fresh = mTimeout == 0 || mRetryRequested;
        mRetryRequested = false;
        if (fresh) {
            preparePacket(packet);
        } else {
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
            resetReceive();
        }
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (!transmitPacket(packet, fresh))
            break;
        setTimeout(defaultTimeout());
        resetTimeout();
    }
    return taskResult();
}

void DescriptorLoad::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // Sets the message id in the header explicitly, so the base setup cannot replace mId.
    packet.header().Id = mId;
    packet.setDataSize(kStreamReadRequestSize);
    Util::ByteWriter w(kStreamReadRequestSize);
    w.u32le(mResponse.offset);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
}

bool DescriptorLoad::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != mSubId)
        return false;
    // An answer with the right sub-id but no ACK is consumed and ignored; other sub-ids are
    // refused.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    const std::uint32_t size = packet.getDataSize();
    if (size < kStreamReadHeaderSize || size > kStreamRecordSize) {
        DBG_ERROR("%s: received invalid packet (0x%02x) size (%d), ignoring", getName(),
                  static_cast<unsigned>(packet.header().PacketNumber), static_cast<int>(size));
        return false;
    }
    mResponse = NspStreamReadResponse::decode(packet.payload());
    mData.insert(mData.end(), mResponse.data.begin(), mResponse.data.end());
    setTimeout(0);
    resetTimeout();
    resetRetries();
    if (mResponse.last != 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- POI count ----

GetWaypointAmount::GetWaypointAmount(TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(2), device)
{
}

TaskResult GetWaypointAmount::runTask()
{
    TaskScope scope(this);
    // The count request carries no payload.
    NspPacket packet(mId, mSubId, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired())
            continue;
        const bool fresh = mTimeout == 0 || mRetryRequested;
        mRetryRequested = false;
        if (fresh) {
            packet = NspPacket(mId, mSubId, 0);
            preparePacket(packet);
        } else {
            DBG_DEBUG("NspTask::runTask: timeout of %s, %d retries remaining", getName(),
                      static_cast<int>(getRetriesRemaining()) - 1);
            resetReceive();
        }
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (!transmitPacket(packet, fresh))
            break;
        setTimeout(defaultTimeout());
        resetTimeout();
    }
    return taskResult();
}

bool GetWaypointAmount::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return false;
    const std::span<const std::uint8_t> payload = packet.payload();
    if (payload.empty()) {
        DBG_ERROR("NspTask: received packet (0x%02x) size is zero, ignoring",
                  static_cast<unsigned>(packet.header().PacketNumber));
        return false;
    }
    // A one-byte answer carries the low byte only.
    mAmount = payload.size() >= 2 ? Util::ByteReader(payload).u16le() : payload[0];
    setTimeout(0);
    resetTimeout();
    resetRetries();
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- chunked write ----

StreamSave::StreamSave(NspMsgId id, NspMsgSubId subId, const std::uint8_t* blob, std::uint32_t size,
                       TaskDevice* device, bool positionOffsets)
    : NspCommandTask(id, subId, device), mpBlob(blob), mTotal(blob ? size : 0),
      mChunkRoom(writeRoomOf(device, kStreamWriteHeaderSize, kStreamWriteDataSize)),
      mPositionOffsets(positionOffsets)
{
}

TaskResult StreamSave::runTask()
{
    // The first flag is set only until the first acknowledgement, which clears it.
    mPosition = 0;
    mCount = 0;
    mRequest.clear();
    mRequest.first = 1;
    TaskScope scope(this);
    NspPacket packet(mId, mSubId, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired())
            continue;
        const bool fresh = mTimeout == 0 || mRetryRequested;
        mRetryRequested = false;
        if (fresh)
            preparePacket(packet);
        else
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // Runs before every send, resends included. Since position moves only on an
        // acknowledgement, a resend rebuilds the same group of chunks.
        if (!nextNspPacket(mRequest, mCount, mPosition, mChunkRoom, mTotal, mpBlob)) {
            setTaskDone(TASK_RESULT_ERROR);
            break;
        }
        packet.setDataSize(mCount + kStreamWriteHeaderSize);
        // The packet's first chunk byte counted from the end of the 8-byte header.
        mRequest.offset = mPositionOffsets && mPosition > 8 ? mPosition - 8 : 0;
        // Bytes past count go out as zeros, because the whole data array is encoded.
        std::fill(mRequest.data.begin(), mRequest.data.end(), 0);
        if (mCount != 0)
            std::memcpy(mRequest.data.data(), mpBlob + mPosition, mCount);
        mRequest.encode(packet.data());
        if (!transmitPacket(packet, fresh))
            break;
        setTimeout(defaultTimeout());
        resetTimeout();
    }
    return taskResult();
}

void StreamSave::preparePacket(NspPacket& packet)
{
    std::fill_n(packet.data().begin(), std::min<std::uint32_t>(mChunkRoom, NSP_MAX_DATA_SIZE), 0);
    NspCommandTask::preparePacket(packet);
}

bool StreamSave::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.getSubId() != mSubId)
        return false;
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    setTimeout(0);
    resetTimeout();
    resetRetries();
    // The acknowledgement of the last packet ends the task; otherwise position moves past the
    // chunks just confirmed.
    if (mRequest.last)
        setTaskDone(TASK_RESULT_OK);
    mRequest.first = 0;
    mPosition += mCount;
    return true;
}

// ---- settings file commands ----

bool SettingsRead::processResponsePacket(NspPacket& packet)
{
    // Any answer with this sub-id is taken, whether or not it carries ACK.
    if (packet.getSubId() != mSubId)
        return false;
    mFileName = nspFileName(packet.payload());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

TaskResult SettingsWrite::runTask()
{
    // The name must be shorter than the field so that its terminating zero fits.
    if (mFileName.size() >= kNspFileNameField) {
        DBG_ERROR("%s: file name of %u characters does not fit the 256-byte name field", getName(),
                  static_cast<unsigned>(mFileName.size()));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void SettingsWrite::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // The data size is the mode, name and terminator that putNspFile reports writing.
    packet.setDataSize(putNspFile(packet.data(), 0, mFileName));
}

} // namespace Task::NSP
