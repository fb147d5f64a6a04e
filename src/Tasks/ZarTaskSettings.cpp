/*
 * Implements the dive-settings commands as single-packet exchanges. Each task lays out its request
 * in preparePacket and ends at the first answer whose size or first byte it accepts; otherwise it
 * returns false and the request is repeated. Reads copy the answer into a buffer sized at
 * construction and hand it out through getData after the run. Writes copy the caller's block at
 * construction, padded with zeros, so the caller's memory is not needed afterwards. The mixture
 * write checks its table size in runTask before any packet is prepared.
 */
#include "Tasks/ZarTaskSettings.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::ZAR
{

namespace
{

// The largest table one packet carries, since the size byte holds at most 255.
constexpr std::uint32_t kMaxTable = 255;

// Returns a zero-filled buffer of room bytes, at least one so an empty record still has a valid
// pointer. Up to min(length, room) data bytes are copied in, and null data leaves the buffer all
// zeros. Example: length 2 and room 4 give d0 d1 0 0.
std::unique_ptr<std::uint8_t[]> copyOf(const std::uint8_t* data, std::uint32_t length, std::uint32_t room)
{
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::uint32_t>(room, 1)]());
    if (data)
        std::memcpy(buffer.get(), data, std::min(length, room));
    return buffer;
}

} // namespace

// A zero size still allocates one byte. mReadRemaining counts down as the answer is taken, and
// getData relies on it.
ReadMixtures::ReadMixtures(Duraridev::ZarMsgId id, std::uint32_t size, TaskDevice* device)
    : ZarTask(id, device), mReadSize(size), mReadRemaining(size),
      mpOutBuffer(new std::uint8_t[size ? size : 1]())
{
}

void ReadMixtures::preparePacket(Duraridev::ZarPacket& packet)
{
    // The request declares three data bytes that carry nothing.
    if (isFirstTry())
        DBG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", getName(), static_cast<int>(mReadSize), 0u,
                  static_cast<unsigned>(mReadSize ? mReadSize - 1 : 0));
    packet.hdr.sizeLow = 3;
}

bool ReadMixtures::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (packet.hdr.sizeLow <= 3)
        return false;
    // The whole data part is the table, with no position bytes as in the memory read, so readSize
    // counts from data[0].
    const std::uint32_t readSize = packet.hdr.sizeLow;
    // clang-format off
    VERMILA_ASSERT(mBufferPos+readSize <= mReadSize);
    // clang-format on
    // The table has one length; an answer of another length is not a table of this device.
    if (readSize != mReadSize) {
        DBG_ERROR("%s: answer of %u bytes for a table of %u bytes, failing", getName(),
                  static_cast<unsigned>(readSize), static_cast<unsigned>(mReadSize));
        // Ends with an error instead of returning false, so a wrong-length answer is not retried.
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    mReadRemaining -= readSize;
    std::memcpy(mpOutBuffer.get() + mBufferPos, packet.data.data(), readSize);
    mBufferPos += readSize;
    resetTimeout();
    resetRetries();
    // One accepted answer fills the whole table, so progress goes straight to 1 and the task ends
    // OK.
    updateProgress(static_cast<float>(mBufferPos) / static_cast<float>(mReadSize));
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMixtures::getData(void* destination, std::uint32_t capacity) const
{
    // Only received bytes count: before an accepted answer this is 0 and nothing is copied, and
    // after it the whole table is available. Example: a 60-byte table with capacity 100 copies 60
    // and returns 60.
    const std::uint32_t bytesAvailable = mReadSize - mReadRemaining;
    std::uint32_t size = capacity;
    VERMILA_ASSERT(size >= bytesAvailable);
    const std::uint32_t n = std::min(size, bytesAvailable);
    if (n > 0 && destination)
        std::memcpy(destination, mpOutBuffer.get(), n);
    return n;
}

WriteMixtures::WriteMixtures(Duraridev::ZarMsgId id, const std::uint8_t* data, std::uint32_t size,
                             TaskDevice* device)
    : ZarTask(id, device), mpInBuffer(copyOf(data, size, size)), mInBufferSize(data ? size : 0)
{
    mLogExchange = true;
}

TaskResult WriteMixtures::runTask()
{
    VERMILA_ASSERT(mpInBuffer);
    VERMILA_ASSERT(mInBufferSize > 0);
    // Refused before the base run, so an empty or oversized table ends in error with nothing sent.
    // Example: a 300-byte table returns TASK_RESULT_ERROR at once.
    if (mInBufferSize == 0 || mInBufferSize > kMaxTable) {
        TaskScope scope(this);
        DBG_ERROR("%s: a table of %u bytes does not fit one packet, refused", getName(),
                  static_cast<unsigned>(mInBufferSize));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    DBG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName(), static_cast<int>(mInBufferSize), 0u, 0u);
    return ZarTask::runTask();
}

void WriteMixtures::preparePacket(Duraridev::ZarPacket& packet)
{
    // The runTask check keeps the size within 1..255, so the cast keeps the full count.
    packet.hdr.sizeLow = static_cast<std::uint8_t>(mInBufferSize);
    std::memcpy(packet.data.data(), mpInBuffer.get(), mInBufferSize);
}

bool WriteMixtures::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (packet.hdr.sizeLow == 0)
        return false;
    // Accepts a one-byte answer of 1, or an answer of any size whose first byte equals this task's
    // command id.
    if (!((packet.hdr.sizeLow == 1 && packet.data[0] == 1) || packet.data[0] == mId))
        return false;
    resetTimeout();
    resetRetries();
    setTaskDone(TASK_RESULT_OK);
    return true;
}

ReadRecord::ReadRecord(Duraridev::ZarMsgId id, std::uint32_t record, std::uint32_t length,
                       std::optional<std::uint8_t> selector, TaskDevice* device)
    : ZarTask(id, device), mRecord(record), mReadSize(length),
      mpOutBuffer(new std::uint8_t[length ? length : 1]()), mSelector(selector)
{
}

void ReadRecord::preparePacket(Duraridev::ZarPacket& packet)
{
    // Without a selector, as for the set-point read, no selector byte is written.
    if (mSelector) {
        packet.hdr.sizeLow = 1;
        packet.data[0] = *mSelector;
    }
}

bool ReadRecord::processResponsePacket(Duraridev::ZarPacket& packet)
{
    // The answer size must equal the record length exactly (4 for alarms, 3 for tissue, 8 for set
    // point); any other size is not taken.
    if (packet.hdr.sizeLow != mRecord)
        return false;
    // A buffer shorter than the record keeps what fits.
    std::memcpy(mpOutBuffer.get(), packet.data.data(), std::min(mRecord, mReadSize));
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadRecord::getData(void* destination, std::uint32_t capacity) const
{
    std::uint32_t size = capacity;
    // Returns the construction length even before an answer arrives, when the buffer still holds
    // the zeros from construction.
    std::uint32_t bytesAvailable = mReadSize;
    VERMILA_ASSERT(size >= bytesAvailable);
    if (destination)
        std::memcpy(destination, mpOutBuffer.get(), std::min(size, bytesAvailable));
    return mReadSize;
}

// The buffer holds max(record, length) bytes, so preparePacket's copy of record bytes stays inside
// it. Example: record 8 with length 5 sends the five bytes, then three zeros.
WriteRecord::WriteRecord(Duraridev::ZarMsgId id, std::uint32_t record, const std::uint8_t* data,
                         std::uint32_t length, TaskDevice* device)
    : ZarTask(id, device), mRecord(record), mpInBuffer(copyOf(data, length, std::max(record, length))),
      mInBufferSize(static_cast<std::uint8_t>(length))
{
    mLogExchange = true;
}

void WriteRecord::preparePacket(Duraridev::ZarPacket& packet)
{
    packet.hdr.sizeLow = static_cast<std::uint8_t>(mRecord);
    std::memcpy(packet.data.data(), mpInBuffer.get(), mRecord);
}

WriteAlarms::WriteAlarms(std::uint8_t, const std::uint8_t* data, std::uint32_t length, TaskDevice* device)
    : WriteRecord(Duraridev::ZAR_MSG_ID_WRITE_ALARMS, 4, data, length, device)
{
}

bool WriteAlarms::processResponsePacket(Duraridev::ZarPacket& packet)
{
    // Accepts the one-byte 1, or any 4-byte answer whatever its content.
    if (!((packet.hdr.sizeLow == 1 && packet.data[0] == 1) || packet.hdr.sizeLow == 4))
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

WriteTissueCalcSetting::WriteTissueCalcSetting(std::uint8_t, const std::uint8_t* data, std::uint32_t length,
                                               TaskDevice* device)
    : WriteRecord(Duraridev::ZAR_MSG_ID_WRITE_TISSUE, 3, data, length, device)
{
}

bool WriteTissueCalcSetting::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (packet.hdr.sizeLow != 3)
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

WriteSetPoint::WriteSetPoint(const std::uint8_t* data, std::uint32_t length, TaskDevice* device)
    : WriteRecord(Duraridev::ZAR_MSG_ID_WRITE_SET_POINT, 8, data, length, device)
{
}

bool WriteSetPoint::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (!(packet.hdr.sizeLow == 1 && packet.data[0] == 1))
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

WriteDiveMode::WriteDiveMode(std::uint8_t mode, TaskDevice* device)
    : ZarCommandTask(Duraridev::ZAR_MSG_ID_WRITE_DIVE_MODE, device), mMode(mode)
{
}

void WriteDiveMode::preparePacket(Duraridev::ZarPacket& packet)
{
    packet.hdr.sizeLow = 1;
    // The answer is judged by ZarCommandTask, so only status 1 ends the task.
    packet.data[0] = mMode;
}

ClearHistFreeDive::ClearHistFreeDive(std::uint8_t value, std::uint8_t length, TaskDevice* device)
    : ZarTask(Duraridev::ZAR_MSG_ID_CLEAR_HIST_FREE_DIVE, device), mDataByte(value), mDataLength(length)
{
}

void ClearHistFreeDive::preparePacket(Duraridev::ZarPacket& packet)
{
    // Four bytes are always filled, but the declared size decides how many are sent: length 1
    // sends the value alone, length 4 the value and three zeros.
    packet.hdr.sizeLow = mDataLength;
    packet.data[0] = mDataByte;
    packet.data[1] = 0;
    packet.data[2] = 0;
    packet.data[3] = 0;
}

bool ClearHistFreeDive::processResponsePacket(Duraridev::ZarPacket& packet)
{
    // Accepts size 4 or 1 whatever size was sent and whatever the bytes hold.
    if (packet.hdr.sizeLow != 4 && packet.hdr.sizeLow != 1)
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::ZAR
