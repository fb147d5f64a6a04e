#include "Tasks/AcwTask.h"

#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "Tasks/TaskDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace Task
{

namespace
{

constexpr auto kIdlePause = std::chrono::microseconds(500);
constexpr std::uint32_t kProfileConnectionTimeout = 90000;
constexpr std::uint32_t kConnectionTimeout = 4000;

bool fits16Bit(std::uint32_t address, std::uint32_t size)
{
    return size > 0 && address <= 0x10000 && size <= 0x10000 - address;
}

} // namespace

AcwTask::AcwTask(Duraridev::AcwMsgId id, TaskDevice* device) : DeviceTask(device), mId(id) {}

void AcwTask::startTask()
{
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<Duraridev::AcwHost>(mpDevice->getProtocolHost());
    VERMILA_ASSERT_THROW(mpHost);
    mTimeout = 0;
    mpHost->addHandler(mId, &AcwTask::processPacketCB, this);
}

void AcwTask::endTask()
{
    if (mpHost)
        mpHost->removeHandler(mId);
    DeviceTask::endTask();
}

void AcwTask::preparePacket(Duraridev::AcwPacket&) {}

bool AcwTask::poll()
{
    const int r = mpHost->poll(getTimeout());
    switch (r) {
    case -4:
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
        return false;
    case -3:
        setTaskDone(TASK_RESULT_PORT_ERROR);
        return false;
    case -2:
    case -1:
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    default:
        if (mpHost->getLastRouted() == 0 && !taskDone())
            std::this_thread::sleep_for(kIdlePause);
        return true;
    }
}

bool AcwTask::transmitPacket(Duraridev::AcwPacket& packet)
{
    std::shared_ptr<Duraridev::AcwProtocol> acw = mpHost ? mpHost->getProtocol() : nullptr;
    if (!acw) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (acw->transmitPacket(&packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

bool AcwTask::processPacketCB(void* task, Duraridev::AcwPacket& packet,
                              std::shared_ptr<Duraridev::AcwHost> pHost)
{
    auto* pTask = static_cast<AcwTask*>(task);
    VERMILA_ASSERT(pHost == pTask->getHost());
    return pTask->processPacket(packet);
}

bool AcwTask::processPacket(Duraridev::AcwPacket& rPacket)
{
    VERMILA_ASSERT(rPacket.hdr.commandId == mId);
    return processResponsePacket(rPacket);
}

TaskResult AcwTask::runTask()
{
    TaskScope scope(this);
    while (!taskDone()) {
        if (!poll())
            break;
        if (taskDone() || !timeoutExpired())
            continue;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        Duraridev::AcwPacket packet;
        packet.hdr.commandId = mId;
        setTimeout(Duraridev::diveTimeout(kRequestTimeout));
        preparePacket(packet);
        if (!transmitPacket(packet))
            break;
        resetTimeout();
    }
    return taskResult();
}

namespace ACW
{

ReadMemory::ReadMemory(Duraridev::AcwMsgId id, std::uint32_t address, std::uint32_t size, TaskDevice* device)
    : AcwTask(id, device), mAddress(address), mReadRemaining(size), mReadSize(size),
      mpOutBuffer(new std::uint8_t[size ? size : 1]())
{
}

TaskResult ReadMemory::runTask()
{
    VERMILA_ASSERT(mReadSize > 0);
    VERMILA_ASSERT(mpOutBuffer);
    TaskScope scope(this);
    mSendNext = false;
    mChunkSize = kChunk;
    mReadRemaining = mReadSize;
    mBufferPos = 0;
    DBG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", getName(), static_cast<int>(mReadSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mReadSize - 1));
    if (!fits16Bit(mAddress, mReadSize)) {
        DBG_ERROR("%s: %u bytes from 0x%04x do not fit the 16-bit address range, refused", getName(),
                  static_cast<unsigned>(mReadSize), static_cast<unsigned>(mAddress));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    setRetryCount(2);
    resetRetries();
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mSendNext)
            continue;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (mChunkSize >= mReadRemaining)
            mChunkSize = mReadRemaining;
        Duraridev::AcwPacket packet;
        packet.hdr.commandId = mId;
        packet.hdr.byte1 = static_cast<std::uint8_t>(mAddress >> 8);
        packet.hdr.byte2 = static_cast<std::uint8_t>(mAddress);
        packet.hdr.size = static_cast<std::uint8_t>(mChunkSize);
        if (!transmitPacket(packet))
            break;
        setTimeout(Duraridev::diveTimeout(kRequestTimeout));
        resetTimeout();
        mSendNext = false;
    }
    return taskResult();
}

bool ReadMemory::processResponsePacket(Duraridev::AcwPacket& packet)
{
    if (packet.closing || packet.hdr.size == 0)
        return false;
    const std::uint32_t readSize = packet.hdr.size;
    // clang-format off
    VERMILA_ASSERT(mBufferPos+readSize <= mReadSize);
    // clang-format on
    if (readSize > mReadRemaining || readSize > Duraridev::AcwPacket::kDataSize) {
        DBG_ERROR("%s: answer of %u bytes where %u remain, failing", getName(),
                  static_cast<unsigned>(readSize), static_cast<unsigned>(mReadRemaining));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    mReadRemaining -= readSize;
    std::memcpy(mpOutBuffer.get() + mBufferPos, packet.data.data(), readSize);
    mAddress += readSize;
    mBufferPos += readSize;
    mSendNext = true;
    resetTimeout();
    resetRetries();
    updateProgress(static_cast<float>(mBufferPos) / static_cast<float>(mReadSize));
    if (mReadRemaining == 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMemory::getData(void* destination, std::uint32_t capacity) const
{
    const std::uint32_t bytesAvailable = mReadSize - mReadRemaining;
    std::uint32_t size = capacity;
    VERMILA_ASSERT(size >= bytesAvailable);
    const std::uint32_t n = std::min(size, bytesAvailable);
    if (n > 0 && destination)
        std::memcpy(destination, mpOutBuffer.get(), n);
    return n;
}

WriteMemory::WriteMemory(Duraridev::AcwMsgId id, std::uint32_t address, const std::uint8_t* data,
                         std::uint32_t size, TaskDevice* device)
    : AcwTask(id, device), mAddress(address), mpInBuffer(new std::uint8_t[size ? size : 1]()),
      mInBufferSize(data ? size : 0)
{
    if (data && size)
        std::memcpy(mpInBuffer.get(), data, size);
}

TaskResult WriteMemory::runTask()
{
    VERMILA_ASSERT(mpInBuffer);
    VERMILA_ASSERT(mInBufferSize > 0);
    TaskScope scope(this);
    mSendNext = false;
    mChunkSize = ReadMemory::kChunk;
    mWritePos = 0;
    mWriteRemaining = mInBufferSize;
    DBG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName(), static_cast<int>(mInBufferSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mInBufferSize - 1));
    if (!fits16Bit(mAddress, mInBufferSize)) {
        DBG_ERROR("%s: %u bytes to 0x%04x do not fit the 16-bit address range, refused", getName(),
                  static_cast<unsigned>(mInBufferSize), static_cast<unsigned>(mAddress));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        const bool expired = timeoutExpired();
        if (!expired && !mSendNext)
            continue;
        if (expired && !mSendNext && mTimeout != 0)
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        const std::uint32_t n = std::min(mWriteRemaining, mChunkSize);
        const std::uint32_t at = mAddress + mWritePos;
        Duraridev::AcwPacket packet;
        packet.hdr.commandId = mId;
        packet.hdr.byte1 = static_cast<std::uint8_t>(at >> 8);
        packet.hdr.byte2 = static_cast<std::uint8_t>(at);
        packet.hdr.size = static_cast<std::uint8_t>(n);
        std::memcpy(packet.data.data(), mpInBuffer.get() + mWritePos, n);
        setTimeout(Duraridev::diveTimeout(kRequestTimeout));
        preparePacket(packet);
        if (!transmitPacket(packet))
            break;
        resetTimeout();
        mSendNext = false;
    }
    return taskResult();
}

bool WriteMemory::processResponsePacket(Duraridev::AcwPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.closing || packet.hdr.size == 0)
        return false;
    const std::uint32_t writeSize = std::min(mWriteRemaining, mChunkSize);
    if (packet.hdr.size != writeSize) {
        DBG_DEBUG("%s: acknowledgement of %u bytes for a chunk of %u, ignored", getName(),
                  static_cast<unsigned>(packet.hdr.size), static_cast<unsigned>(writeSize));
        return false;
    }
    mWritePos += writeSize;
    VERMILA_ASSERT(mWriteRemaining >= writeSize);
    mWriteRemaining -= writeSize;
    mSendNext = true;
    updateProgress(static_cast<float>(mWritePos) / static_cast<float>(mInBufferSize));
    resetTimeout();
    resetRetries();
    if (mWriteRemaining == 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

ReadProfile::ReadProfile(Duraridev::AcwMsgId id, int&, TaskDevice* device)
    : AcwTask(id, device), mpOutBuffer(new std::uint8_t[kProfileSize]())
{
}

TaskResult ReadProfile::runTask()
{
    VERMILA_ASSERT(mReadSize > 0);
    VERMILA_ASSERT(mpOutBuffer);
    TaskScope scope(this);
    mBufferPos = 0;
    mSendNext = false;
    DBG_DEBUG("Read profile...");
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mSendNext)
            continue;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        Duraridev::AcwPacket packet;
        packet.hdr.commandId = mId;
        if (!transmitPacket(packet))
            break;
        setTimeout(Duraridev::diveTimeout(kRequestTimeout));
        mpHost->setConnectionTimeout(Duraridev::diveTimeout(kProfileConnectionTimeout));
        resetTimeout();
        mSendNext = false;
    }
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
    if (n < kPiece)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadProfile::getData(void* destination, std::uint32_t capacity) const
{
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
    packet.hdr.size = Duraridev::AcwProtocol::kMarker;
}

bool WriteEnable::processResponsePacket(Duraridev::AcwPacket&)
{
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace ACW
} // namespace Task
