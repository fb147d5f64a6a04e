#include "Tasks/ZarTask.h"

#include "Duraridev/Protocol/DiveTiming.h"
#include "Duraridev/Protocol/ZarHost.h"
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

// A poll that routed nothing yields the processor for this long before the next pass.
constexpr auto kIdlePause = std::chrono::microseconds(500);

// The models by device id.
// clang-format off
const ZAR::ZarModel kModels[] = {
    {{0}, 1, "VeDudu", "taskQueryDevice: found a VeDudu", 36, 240},
    {{14}, 1, "Vk7", "taskQueryDevice: found a Vk7", 35, 120},
    {{15}, 1, "Vk5", "taskQueryDevice: found a Vk5", 35, 120},
    {{16, 17, 19, 20}, 4, "Brenth3", "taskQueryDevice: found a Brenth2/3 or Tessel2/Lumo ", 35, 120},
    {{18}, 1, "Vk2", "taskQueryDevice: found a Vk2", 35, 120},
    {{21}, 1, "Zantro", "taskQueryDevice: found a Zantro", 35, 120},
    {{25}, 1, "Vk2e", "taskQueryDevice: found a Vk2e", 36, 240},
    {{26}, 1, "Vk5e", "taskQueryDevice: found a Vk5e", 36, 240},
    {{27}, 1, "Vk7m", "taskQueryDevice: found a Vk7m", 36, 240},
    {{28}, 1, "VK", "taskQueryDevice: found a VK", 36, 240},
    {{29}, 1, "TesselKrest", "taskQueryDevice: found a TesselKrest", 36, 240},
    {{30}, 1, "PindelKrest", "taskQueryDevice: found a PindelKrest", 36, 240},
    {{31}, 1, "PindelKrestRental", "taskQueryDevice: found a PindelKrestRental", 36, 240},
    {{32}, 1, "Vk2r", "taskQueryDevice: found a Vk2r", 36, 240},
};
// clang-format on

constexpr std::uint8_t kX7qId = 9;

std::uint32_t chunkFor(const TaskDevice* device)
{
    return std::clamp<std::uint32_t>(device ? device->getMaxPacketDataLength() : 1, 1, ZarTask::kMaxChunk);
}

} // namespace

ZarTask::ZarTask(Duraridev::ZarMsgId id, TaskDevice* device) : DeviceTask(device), mId(id) {}

void ZarTask::startTask()
{
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<Duraridev::ZarHost>(mpDevice->getProtocolHost());
    VERMILA_ASSERT_THROW(mpHost);
    mTimeout = 0;
    mpHost->addHandler(mId, &ZarTask::processPacketCB, this);
}

void ZarTask::endTask()
{
    if (mpHost)
        mpHost->removeHandler(mId);
    DeviceTask::endTask();
}

void ZarTask::preparePacket(Duraridev::ZarPacket&) {}

void ZarTask::setRetryCounter(unsigned count)
{
    setRetryCount(count);
    resetRetries();
}

bool ZarTask::poll()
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

bool ZarTask::transmitPacket(Duraridev::ZarPacket& packet)
{
    std::shared_ptr<Duraridev::ZarProtocol> zar = mpHost ? mpHost->getProtocol() : nullptr;
    if (!zar) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (zar->transmitPacket(&packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

bool ZarTask::processPacketCB(void* task, Duraridev::ZarPacket& packet,
                              std::shared_ptr<Duraridev::ZarHost> pHost)
{
    auto* pTask = static_cast<ZarTask*>(task);
    VERMILA_ASSERT(pHost == pTask->getHost());
    return pTask->processPacket(packet);
}

bool ZarTask::processPacket(Duraridev::ZarPacket& rPacket)
{
    VERMILA_ASSERT(rPacket.hdr.commandId == mId);
    if (mLogExchange)
        DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
                  static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    return processResponsePacket(rPacket);
}

TaskResult ZarTask::runTask()
{
    TaskScope scope(this);
    while (!taskDone()) {
        if (!poll())
            break;
        if (taskDone() || !timeoutExpired())
            continue;
        if (mLogExchange && mTimeout != 0)
            DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        Duraridev::ZarPacket packet;
        packet.hdr.commandId = mId;
        if (mId == Duraridev::ZAR_MSG_ID_UPDATE_MODE)
            packet.hdr.sizeLow = 3;
        setTimeout(Duraridev::diveTimeout(requestTimeout()));
        preparePacket(packet);
        if (!transmitPacket(packet))
            break;
        resetTimeout();
    }
    return taskResult();
}

ZarCommandTask::ZarCommandTask(Duraridev::ZarMsgId id, TaskDevice* device) : ZarTask(id, device) {}

bool ZarCommandTask::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (packet.hdr.commandId == Duraridev::ZAR_MSG_ID_UPDATE_MODE ||
        packet.hdr.commandId == Duraridev::ZAR_MSG_ID_SYSTEM_SLEEP) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    // An answer without a status byte says nothing.
    const int status = packet.hdr.sizeLow > 0 ? packet.data[0] : 0;
    switch (status) {
    case 1:
        DBG_TRACE("ZAR OK response");
        setTaskDone(TASK_RESULT_OK);
        return true;
    case 0:
        DBG_TRACE("ZAR_ERROR_UNKNOWN ");
        return false;
    case 2:
        DBG_TRACE("ZAR ERROR QUERY SIZE");
        return false;
    case 4:
        DBG_TRACE("ZAR ERROR CHECKSUM");
        return false;
    case 5:
        DBG_TRACE("ZAR Timeout error");
        return false;
    case 6:
        DBG_TRACE("ZAR Communication layer error");
        return false;
    default:
        DBG_TRACE("ZAR_ERROR_UNKNOWN, bad command? ");
        return false;
    }
}

namespace ZAR
{

const ZarModel* findZarModel(std::uint8_t deviceId)
{
    for (const ZarModel& model : kModels)
        for (std::uint8_t i = 0; i < model.idCount; ++i)
            if (model.ids[i] == deviceId)
                return &model;
    return nullptr;
}

QueryDevice::QueryDevice(TaskDevice* device) : ZarTask(Duraridev::ZAR_MSG_ID_QUERY, device) {}

void QueryDevice::preparePacket(Duraridev::ZarPacket& packet)
{
    mDeviceInfo = NspExtendedDeviceInfo{};
    packet.hdr.sizeHigh = 0;
    packet.hdr.sizeLow = 0;
}

bool QueryDevice::processResponsePacket(Duraridev::ZarPacket& packet)
{
    DBG_TRACE("taskQueryDevice:processPacket");
    if (packet.hdr.sizeLow < 4)
        return false;
    const std::uint8_t id = packet.data[0];
    if (id == kX7qId) {
        DBG_TRACE("taskQueryDevice: found a x7q");
        return true;
    }
    const ZarModel* model = findZarModel(id);
    if (!model) {
        DBG_TRACE("Unknow device ID %d", static_cast<int>(id));
        return false;
    }
    DBG_TRACE("%s", model->logText);
    // The name field holds 16 characters; a longer model text is cut there, never carried into
    // the serial field.
    mDeviceInfo.name.fill(0);
    const std::size_t n = std::min<std::size_t>(std::strlen(model->name), mDeviceInfo.name.size());
    std::memcpy(mDeviceInfo.name.data(), model->name, n);
    mDeviceInfo.swVersion = NspVersion(packet.data[1], packet.data[2], packet.data[3]);
    if (model->idCount > 1)
        mDeviceInfo.hwVersion.major = id;
    mDeviceInfo.serial.fill(0);
    mDeviceInfo.serial[0] = model->serialOffset;
    mDeviceInfo.maxPacketDataLength = model->maxPacketDataLength;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

ReadMemory::ReadMemory(Duraridev::ZarMsgId id, std::uint32_t address, std::uint32_t size, TaskDevice* device)
    : ZarTask(id, device), mAddress(address), mReadRemaining(size), mReadSize(size),
      mpOutBuffer(new std::uint8_t[size ? size : 1]())
{
}

TaskResult ReadMemory::runTask()
{
    VERMILA_ASSERT(mReadSize > 0);
    VERMILA_ASSERT(mpOutBuffer);
    TaskScope scope(this);
    mSendNext = false;
    mChunkSize = chunkFor(mpDevice);
    mReadRemaining = mReadSize;
    mBufferPos = 0;
    DBG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", getName(), static_cast<int>(mReadSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mReadSize - 1));
    if (mReadSize == 0 || mAddress > 0x10000 || mReadSize > 0x10000 - mAddress) {
        DBG_ERROR("%s: %u bytes from 0x%04x do not fit the 16-bit address range, refused", getName(),
                  static_cast<unsigned>(mReadSize), static_cast<unsigned>(mAddress));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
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
        Duraridev::ZarPacket packet;
        packet.hdr.commandId = mId;
        packet.hdr.sizeLow = 3;
        packet.data[0] = static_cast<std::uint8_t>(mAddress >> 8);
        packet.data[1] = static_cast<std::uint8_t>(mAddress);
        packet.data[2] = static_cast<std::uint8_t>(mChunkSize);
        if (!transmitPacket(packet))
            break;
        setTimeout(Duraridev::diveTimeout(2000));
        resetTimeout();
        mSendNext = false;
        DBG_DEBUG("ZarTaskReadMemory: sent packet");
    }
    return taskResult();
}

bool ReadMemory::processResponsePacket(Duraridev::ZarPacket& packet)
{
    if (packet.hdr.sizeLow <= 3)
        return false;
    DBG_DEBUG("ZarTaskReadMemory: received packet");
    const std::uint32_t readSize = packet.hdr.sizeLow - 3u;
    // clang-format off
    VERMILA_ASSERT(mBufferPos+readSize <= mReadSize);
    // clang-format on
    if (readSize > mReadRemaining) {
        DBG_ERROR("%s: answer of %u bytes where %u remain, failing", getName(),
                  static_cast<unsigned>(readSize), static_cast<unsigned>(mReadRemaining));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    mReadRemaining -= readSize;
    std::memcpy(mpOutBuffer.get() + mBufferPos, packet.data.data() + 3, readSize);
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

WriteMemory::WriteMemory(Duraridev::ZarMsgId id, std::uint32_t address, const std::uint8_t* data,
                         std::uint32_t size, TaskDevice* device)
    : ZarTask(id, device), mAddress(address), mpInBuffer(new std::uint8_t[size ? size : 1]()),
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
    mChunkSize = chunkFor(mpDevice);
    mWritePos = 0;
    mWriteRemaining = mInBufferSize;
    DBG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName(), static_cast<int>(mInBufferSize),
              static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mInBufferSize - 1));
    if (mInBufferSize == 0 || mAddress > 0x10000 || mInBufferSize > 0x10000 - mAddress) {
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
        Duraridev::ZarPacket packet;
        packet.hdr.commandId = mId;
        packet.hdr.sizeLow = static_cast<std::uint8_t>(n + 3);
        packet.data[0] = static_cast<std::uint8_t>(at >> 8);
        packet.data[1] = static_cast<std::uint8_t>(at);
        packet.data[2] = static_cast<std::uint8_t>(n);
        std::memcpy(packet.data.data() + 3, mpInBuffer.get() + mWritePos, n);
        setTimeout(Duraridev::diveTimeout(3000));
        preparePacket(packet);
        if (!transmitPacket(packet))
            break;
        resetTimeout();
        mSendNext = false;
    }
    return taskResult();
}

bool WriteMemory::processResponsePacket(Duraridev::ZarPacket& packet)
{
    DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
              static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
    if (packet.hdr.getMessageSize() != 3)
        return false;
    const std::uint32_t writeSize = std::min(mWriteRemaining, mChunkSize);
    const std::uint32_t at = mAddress + mWritePos;
    // The acknowledgement names the chunk it took; one for another chunk does not count.
    if (packet.data[0] != static_cast<std::uint8_t>(at >> 8) ||
        packet.data[1] != static_cast<std::uint8_t>(at) ||
        packet.data[2] != static_cast<std::uint8_t>(writeSize)) {
        DBG_DEBUG("%s: acknowledgement %02x %02x %02x does not match the chunk of %u bytes at 0x%04x",
                  getName(), packet.data[0], packet.data[1], packet.data[2], static_cast<unsigned>(writeSize),
                  static_cast<unsigned>(at));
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

SetDateAndTime::SetDateAndTime(const boost::gregorian::date& date,
                               const boost::posix_time::time_duration& time, TaskDevice* device)
    : ZarCommandTask(Duraridev::ZAR_MSG_ID_SET_TIME, device), mTime(time), mDate(date)
{
}

void SetDateAndTime::preparePacket(Duraridev::ZarPacket& packet)
{
    const int year = mDate.is_special() ? 0 : static_cast<int>(mDate.year());
    packet.hdr.sizeLow = 7;
    packet.data[0] = static_cast<std::uint8_t>(year >> 8);
    packet.data[1] = static_cast<std::uint8_t>(year);
    packet.data[2] = mDate.is_special() ? 0 : static_cast<std::uint8_t>(mDate.month().as_number());
    packet.data[3] = mDate.is_special() ? 0 : static_cast<std::uint8_t>(mDate.day());
    packet.data[4] = static_cast<std::uint8_t>(mTime.hours());
    packet.data[5] = static_cast<std::uint8_t>(mTime.minutes());
    packet.data[6] = static_cast<std::uint8_t>(mTime.seconds());
}

} // namespace ZAR
} // namespace Task
