/*
 * Lays out the ACW requests and judges the answers for the memory reads and writes, the write
 * enable and the dive-profile reads. The memory tasks only fill packets and accept or reject
 * answers. The chunk loop, the retries and the buffer bookkeeping live in DiveReadMemory and
 * DiveWriteMemory, which call layoutRequest before each transmission and reach
 * processResponsePacket through the host's handler. ReadProfile has its own loop. It sends a bare
 * command byte per piece, raises the host's connection time-out while the read runs and lowers it
 * again when the read ends.
 */
#include "Tasks/AcwTask.h"

#include "Tasks/TaskDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task
{

namespace
{

// Nominal milliseconds, scaled by diveTimeout before use: the long value applies while a profile
// read runs, and the short one is restored after it.
constexpr std::uint32_t kProfileConnectionTimeout = 90000;
constexpr std::uint32_t kConnectionTimeout = 4000;

} // namespace

AcwTask::AcwTask(Duraridev::AcwMsgId id, TaskDevice* device) : DiveTask(id, device) {}

namespace ACW
{

void ReadMemory::beforeTransfer()
{
    // With a count of 2, the first tooManyRetries call (2 to 1) lets the request go and the next
    // (1 to 0) ends the read, so each chunk gets one transmission. resetRetries is needed because
    // setRetryCount alone does not change the remaining count.
    setRetryCount(2);
    resetRetries();
}

void ReadMemory::layoutRequest(Duraridev::AcwPacket& packet)
{
    packet.hdr.commandId = mId;
    // The address goes big-endian into bytes 1 and 2: 0x1234 gives 0x12 and 0x34. The count fits a
    // byte because mChunkSize is at most 27.
    packet.hdr.byte1 = static_cast<std::uint8_t>(mAddress >> 8);
    packet.hdr.byte2 = static_cast<std::uint8_t>(mAddress);
    packet.hdr.size = static_cast<std::uint8_t>(mChunkSize);
}

bool ReadMemory::processResponsePacket(Duraridev::AcwPacket& packet)
{
    // Nothing is taken from the closing copy or an empty answer, so the loop sends again only
    // after the chunk's time-out.
    if (packet.closing || packet.hdr.size == 0)
        return false;
    // takeChunk fails the task when the size exceeds the bytes still wanted or kDataSize.
    return takeChunk(packet.data.data(), packet.hdr.size, Duraridev::AcwPacket::kDataSize);
}

void WriteMemory::layoutRequest(Duraridev::AcwPacket& packet, std::uint32_t at, const std::uint8_t* bytes,
                                std::uint32_t n)
{
    packet.hdr.commandId = mId;
    packet.hdr.byte1 = static_cast<std::uint8_t>(at >> 8);
    packet.hdr.byte2 = static_cast<std::uint8_t>(at);
    packet.hdr.size = static_cast<std::uint8_t>(n);
    std::memcpy(packet.data.data(), bytes, n);
}

bool WriteMemory::processResponsePacket(Duraridev::AcwPacket& packet)
{
    logAnswer();
    if (packet.closing || packet.hdr.size == 0)
        return false;
    const std::uint32_t writeSize = chunkBytes();
    // A mismatching count leaves the chunk unwritten, so the same chunk is sent again after its
    // time-out until the retries run out.
    if (packet.hdr.size != writeSize) {
        DBG_DEBUG("%s: acknowledgement of %u bytes for a chunk of %u, ignored", getName(),
                  static_cast<unsigned>(packet.hdr.size), static_cast<unsigned>(writeSize));
        return false;
    }
    return chunkWritten();
}

// The buffer is zero-filled and always kProfileSize bytes, whatever the profile's length.
ReadProfile::ReadProfile(Duraridev::AcwMsgId id, int&, TaskDevice* device)
    : AcwTask(id, device), mpOutBuffer(new std::uint8_t[kProfileSize]())
{
}

TaskResult ReadProfile::runTask()
{
    // mReadSize is only the divisor of the progress fraction here.
    VERMILA_ASSERT(mReadSize > 0);
    VERMILA_ASSERT(mpOutBuffer);
    TaskScope scope(this);
    mBufferPos = 0;
    mSendNext = false;
    DBG_DEBUG("Read profile...");
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // A request goes out when the last piece was taken (mSendNext) or the time-out expired;
        // mTimeout starts at 0, so the first pass sends.
        if (!timeoutExpired() && !mSendNext)
            continue;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        Duraridev::AcwPacket packet;
        // The request carries only the command byte, with no address or count.
        packet.hdr.commandId = mId;
        if (!transmitPacket(packet))
            break;
        setTimeout(Duraridev::diveTimeout(kRequestTimeout));
        mpHost->setConnectionTimeout(Duraridev::diveTimeout(kProfileConnectionTimeout));
        resetTimeout();
        mSendNext = false;
    }
    // Every way out of the loop reaches this, so the short connection time-out is restored after
    // errors too.
    resetTimeout();
    if (mpHost)
        mpHost->setConnectionTimeout(Duraridev::diveTimeout(kConnectionTimeout));
    return taskResult();
}

bool ReadProfile::processResponsePacket(Duraridev::AcwPacket& packet)
{
    if (packet.closing)
        return false;
    const std::uint32_t n = packet.hdr.size;
    // Written as a subtraction so the test cannot wrap, since mBufferPos never exceeds
    // kProfileSize. At 8176 bytes, a 32-byte piece fails the task, and returning true marks the
    // answer as taken.
    if (n > Duraridev::AcwPacket::kDataSize || n > kProfileSize - mBufferPos) {
        DBG_ERROR("%s: profile longer than %u bytes, failing", getName(),
                  static_cast<unsigned>(kProfileSize));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    std::memcpy(mpOutBuffer.get() + mBufferPos, packet.data.data(), n);
    mBufferPos += n;
    mSendNext = true;
    resetTimeout();
    resetRetries();
    updateProgress(static_cast<float>(mBufferPos) / static_cast<float>(mReadSize));
    // A 100-byte profile arrives as 32, 32, 32 and 4 bytes, and the 4-byte piece ends it at 100. A
    // profile of exactly 8192 bytes needs a further empty piece.
    if (n < kPiece)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadProfile::getData(void* destination, std::uint32_t capacity) const
{
    // A capacity of 0 means no limit: all mBufferPos bytes are copied, and the destination must
    // hold them.
    VERMILA_ASSERT(capacity == 0 || capacity >= mBufferPos);
    const std::uint32_t n = capacity == 0 ? mBufferPos : std::min(capacity, mBufferPos);
    if (n > 0 && destination)
        std::memcpy(destination, mpOutBuffer.get(), n);
    return n;
}

WriteEnable::WriteEnable(TaskDevice* device) : AcwTask(Duraridev::ACW_MSG_ID_WRITE_ENABLE, device) {}

void WriteEnable::preparePacket(Duraridev::AcwPacket& packet)
{
    packet.hdr.commandId = mId;
    // The size byte carries the marker instead of a length.
    packet.hdr.size = Duraridev::AcwProtocol::kMarker;
}

bool WriteEnable::processResponsePacket(Duraridev::AcwPacket&)
{
    // Any answer to command 7, the closing copy included, ends the task as OK.
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace ACW
} // namespace Task
