/*
 * ReadMemory, WriteMemory and EraseMemory move memory areas through NspPos position records.
 * ReadMemory asks for chunks and copies each checked answer into its own zeroed buffer at the
 * answer's offset. WriteMemory copies its input at construction and sends chunks, each of which
 * moves on only when acknowledged. Both take the chunk size from chunkRoomOf at the start of each
 * run. EraseMemory sends a single position record, and EraseExtFlash also sets a longer timeout.
 */
#include "Tasks/NspTaskReadMemory.h"

#include "Duraridev/Protocol/NspRecords.h"
#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

// The output buffer is allocated zero-filled at the full size, so getData never returns
// uninitialised bytes.
ReadMemory::ReadMemory(NspMsgId id, NspMsgSubId subId, std::uint32_t address, std::uint32_t size,
                       TaskDevice* device)
    : NspTask(id, device), mSubId(subId), mAddress(address), mReadRemaining(size), mReadSize(size),
      mpOutBuffer(new std::uint8_t[size]())
{
}

ReadMemory::ReadMemory(NspMsgId id, std::uint32_t address, std::uint32_t size, TaskDevice* device)
    : ReadMemory(id, NSP_MSG_SUBID_READ, address, size, device)
{
}

TaskResult ReadMemory::runTask()
{
    VERMILA_ASSERT(mReadSize > 0);
    VERMILA_ASSERT(mpOutBuffer);
    TaskScope scope(this);
    mNextRequest = false;
    mChunkSize = chunkRoomOf(mpDevice);
    mReadRemaining = mReadSize;
    mReadOffset = 0;
    DBG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", getName(), static_cast<int>(mReadSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mReadSize - 1));
    // A zero-size read succeeds without sending anything.
    if (mReadSize == 0) {
        setTaskDone(TASK_RESULT_OK);
        return taskResult();
    }

    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // The loop waits until the timer runs out or an answer asks for the next chunk.
        if (!timeoutExpired() && !mNextRequest)
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (!firstTry) {
            DBG_DEBUG("NspTask::runTask: timeout of %s, %d retries remaining", getName(),
                      static_cast<int>(getRetriesRemaining()) - 1);
            resetReceive();
        }
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        NspPacket packet(mId, mSubId, NspPos::kSize);
        packet.setFlag(NSP_FLAG_REQUIRE_ACK);
        // Each request asks for at most one chunk. With size 3000 and a chunk size of 1000, the
        // requests cover offsets 0, 1000 and 2000, 1000 bytes each.
        packet.setData(NspPos{mAddress + mReadOffset, std::min(mReadRemaining, mChunkSize)});
        // A repeated request keeps the number of the unanswered one, which is the number the
        // answer must carry; a new chunk gets a new number.
        if (!firstTry)
            packet.header().PacketNumber = mLastPacketNumber;
        if (!transmitPacket(packet, firstTry))
            break;
        // The number is stored so that processResponsePacket accepts only the answer to this
        // request.
        mLastPacketNumber = packet.header().PacketNumber;
        setTimeout(defaultTimeout());
        resetTimeout();
        mNextRequest = false;
    }
    return taskResult();
}

bool ReadMemory::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return false;
    // A late answer to an earlier request carries another number and is ignored.
    if (packet.header().PacketNumber != mLastPacketNumber) {
        DBG_ERROR("NspTask: received packet out of order (0x%02x != 0x%02x), ignoring",
                  static_cast<unsigned>(mLastPacketNumber),
                  static_cast<unsigned>(packet.header().PacketNumber));
        return false;
    }
    if (packet.getDataSize() < NspPos::kSize || packet.getDataSize() > NSP_MAX_DATA_SIZE) {
        DBG_ERROR("%s: read answer of %u bytes has no position record", getName(),
                  static_cast<unsigned>(packet.getDataSize()));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    const NspPos pos = packet.getData<NspPos>();
    const std::uint32_t readSize = pos.length;
    // When the address lies below mAddress the subtraction wraps; the pos.address check below
    // rejects that case.
    const std::uint32_t addr = pos.address - mAddress;
    VERMILA_ASSERT(mReadRemaining >= readSize);
    // clang-format off
    VERMILA_ASSERT(addr+readSize <= mReadSize);
    // clang-format on
    // The answer must lie inside the requested area, carry the bytes it announces and move the
    // read on; anything else is refused rather than copied.
    const bool inside = pos.address >= mAddress && addr <= mReadSize && readSize <= mReadSize - addr &&
                        readSize <= mReadRemaining;
    // This subtraction cannot wrap, because the data size was checked above to be at least
    // NspPos::kSize.
    const bool carried = readSize <= packet.getDataSize() - NspPos::kSize;
    // A zero-length answer would never move the read on, so it fails the task like an answer
    // outside the area.
    if (!inside || !carried || readSize == 0) {
        DBG_ERROR("%s: read answer for 0x%x, %u bytes (%u carried) lies outside the request, failing",
                  getName(), static_cast<unsigned>(pos.address), static_cast<unsigned>(readSize),
                  static_cast<unsigned>(packet.getDataSize() - NspPos::kSize));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    std::memcpy(mpOutBuffer.get() + addr, packet.data().data() + NspPos::kSize, readSize);
    // The offset is taken from the end of the answer, not added to. If a 1000-byte request gets
    // 600 bytes, the next request starts at 600.
    mReadOffset = addr + readSize;
    mReadRemaining = mReadSize - mReadOffset;

    mNextRequest = true;
    resetTimeout();
    resetRetries();
    updateProgress(static_cast<float>(mReadOffset) / static_cast<float>(mReadSize));
    if (mReadRemaining == 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMemory::getData(void* destination, std::uint32_t size) const
{
    // Bytes available are the bytes read so far, counted from the start of the buffer.
    const std::uint32_t bytesAvailable = mReadSize - mReadRemaining;
    VERMILA_ASSERT(size >= bytesAvailable);
    // At most size bytes are copied, even if more have been read.
    const std::uint32_t n = std::min(size, bytesAvailable);
    if (n != 0)
        std::memcpy(destination, mpOutBuffer.get(), n);
    return n;
}

WriteMemory::WriteMemory(NspMsgId id, std::uint32_t address, const std::uint8_t* data, std::uint32_t size,
                         TaskDevice* device)
    : NspTask(id, device), mAddress(address), mpInBuffer(new std::uint8_t[size]()), mInBufferSize(size)
{
    // The input is copied, so the caller's buffer need not outlive the task.
    if (size != 0 && data)
        std::memcpy(mpInBuffer.get(), data, size);
}

TaskResult WriteMemory::runTask()
{
    VERMILA_ASSERT(mpInBuffer);
    VERMILA_ASSERT(mInBufferSize > 0);
    TaskScope scope(this);
    mNextRequest = false;
    mChunkSize = chunkRoomOf(mpDevice);
    mWriteOffset = 0;
    mWriteRemaining = mInBufferSize;
    DBG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName(), static_cast<int>(mInBufferSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mInBufferSize - 1));
    if (mInBufferSize == 0) {
        setTaskDone(TASK_RESULT_OK);
        return taskResult();
    }

    NspPacket packet(mId, mSubId, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mNextRequest)
            continue;
        const bool keyPresent = configuredDefaultTimeout().has_value();
        // With a configured timeout key, a pass counts as a repeat when the timer expired with a
        // nonzero timeout. Without the key, it is a repeat when this is not the first try. A
        // requested retry is always a fresh send.
        const bool repetition =
            !mRetryRequested && (keyPresent ? (timeoutExpired() && mTimeout != 0) : !isFirstTry());
        mRetryRequested = false;
        if (repetition) {
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
            // A repeat resends the previous packet unchanged, with its number.
            setTimeout(defaultTimeout());
        } else {
            setTimeout(defaultTimeout());
            // A fresh packet holds the position record followed by n data bytes from the current
            // offset.
            const std::uint32_t n = std::min(mWriteRemaining, mChunkSize);
            packet = NspPacket(mId, mSubId, 0);
            packet.setDataSize(NspPos::kSize + n);
            preparePacket(packet);
            packet.setFlag(NSP_FLAG_REQUIRE_ACK);
            packet.setData(NspPos{mAddress + mWriteOffset, n});
            std::memcpy(packet.data().data() + NspPos::kSize, mpInBuffer.get() + mWriteOffset, n);
            if (mEncryption)
                packet.setFlag(NSP_FLAG_ENCRYPTED);
        }
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // Only fresh packets get a new number.
        if (!transmitPacket(packet, !repetition))
            break;
        resetTimeout();
        mNextRequest = false;
    }
    return taskResult();
}

bool WriteMemory::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.getSubId() != mSubId)
        return false;
    if (packet.hasFlag(NSP_FLAG_ACK)) {
        // The acknowledgement carries no position, so the offset advances by the same amount the
        // request sent: the minimum of the bytes remaining and the chunk size.
        const std::uint32_t writeSize = std::min(mWriteRemaining, mChunkSize);
        mWriteOffset += writeSize;
        VERMILA_ASSERT(mWriteRemaining >= writeSize);
        mWriteRemaining -= writeSize;
        mNextRequest = true;
        updateProgress(static_cast<float>(mWriteOffset) / static_cast<float>(mInBufferSize));
        resetTimeout();
        resetRetries();
        if (mWriteRemaining == 0)
            setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

EraseMemory::EraseMemory(NspMsgId id, std::uint32_t address, std::uint32_t length, TaskDevice* device)
    : NspCommandTask(id, NSP_MSG_SUBID_ERASE, device), mAddress(address), mLength(length)
{
}

void EraseMemory::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // The request is a single position record, start address and length.
    packet.setDataSize(NspPos::kSize);
    packet.setData(NspPos{mAddress, mLength});
}

void EraseExtFlash::preparePacket(NspPacket& packet)
{
    EraseMemory::preparePacket(packet);
    // The timeout is set after the base preparation, using defaultTimeout with
    // kDefaultEraseTimeout.
    setTimeout(defaultTimeout(kDefaultEraseTimeout));
}

} // namespace Task::NSP
