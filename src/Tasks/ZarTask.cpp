/*
 * Implements the ZAR request and answer handling: the model lookup by device id, the status-byte
 * check shared by plain commands, the device query that fills a device-info record, the chunked
 * memory read and write layouts, and the clock command. Each task fills a packet in preparePacket,
 * initRequest or layoutRequest and judges the answer in processResponsePacket. There, returning
 * false leaves the answer untaken and the task running, while setTaskDone ends the task. The
 * retry, time-out and chunk loops belong to the DiveTask bases, which call these hooks. Memory
 * chunk sizes come from the device's maximum packet data length, clamped here.
 */
#include "Tasks/ZarTask.h"

#include "Tasks/TaskDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task
{

namespace
{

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

// Clamps the device's maximum packet data length into 1..kMaxChunk, and a null device gives 1.
// Example: 120 stays 120, 300 becomes 252 and 0 becomes 1, so a chunk is never empty and never too
// long for one answer.
std::uint32_t chunkFor(const TaskDevice* device)
{
    return std::clamp<std::uint32_t>(device ? device->getMaxPacketDataLength() : 1, 1, ZarTask::kMaxChunk);
}

} // namespace

ZarTask::ZarTask(Duraridev::ZarMsgId id, TaskDevice* device) : DiveTask(id, device) {}

// Resets the retries after setting the count, so the new count governs the tries that follow.
void ZarTask::setRetryCounter(unsigned count)
{
    setRetryCount(count);
    resetRetries();
}

void ZarTask::initRequest(Duraridev::ZarPacket& packet)
{
    // Every request gets the task's command id. For ids other than update-mode, the size is left
    // as the packet arrives, for preparePacket to set.
    packet.hdr.commandId = mId;
    if (mId == Duraridev::ZAR_MSG_ID_UPDATE_MODE)
        packet.hdr.sizeLow = 3;
}

ZarCommandTask::ZarCommandTask(Duraridev::ZarMsgId id, TaskDevice* device) : ZarTask(id, device) {}

bool ZarCommandTask::processResponsePacket(Duraridev::ZarPacket& packet)
{
    // Checked before the status byte, so these two commands end OK even with an empty answer.
    if (packet.hdr.commandId == Duraridev::ZAR_MSG_ID_UPDATE_MODE ||
        packet.hdr.commandId == Duraridev::ZAR_MSG_ID_SYSTEM_SLEEP) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    // An answer without a status byte says nothing.
    const int status = packet.hdr.sizeLow > 0 ? packet.data[0] : 0;
    // Only status 1 ends the task. Each other value is logged and returns false, so the request
    // goes out again at the next time-out until the retries run out. Example: status 4 logs the
    // checksum trace and the task stays running.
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

// Linear search that checks only the first idCount entries of each row, so the zero padding of
// single-id rows cannot match id 0; only the VeDudu row does. The first matching row wins, and ids
// in no row, such as 9, give null.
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
    // Clears the record before each request, so a repeated query keeps no fields from an earlier
    // answer.
    mDeviceInfo = NspExtendedDeviceInfo{};
    packet.hdr.sizeHigh = 0;
    packet.hdr.sizeLow = 0;
}

bool QueryDevice::processResponsePacket(Duraridev::ZarPacket& packet)
{
    DBG_TRACE("taskQueryDevice:processPacket");
    // Needs the id byte and the three version bytes; a shorter answer is not taken.
    if (packet.hdr.sizeLow < 4)
        return false;
    const std::uint8_t id = packet.data[0];
    // Id 9 is accepted without filling the record or setting a result.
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
    // Example: "PindelKrestRental" has 17 characters and is stored as its first 16. The zero fill
    // leaves shorter names terminated.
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

std::uint32_t ReadMemory::firstChunkSize() const
{
    return chunkFor(mpDevice);
}

void ReadMemory::layoutRequest(Duraridev::ZarPacket& packet)
{
    packet.hdr.commandId = mId;
    packet.hdr.sizeLow = 3;
    // The address goes big-endian in two bytes, so only the low 16 bits of mAddress are sent.
    // Example: address 0x1234 with a chunk of 120 gives 12 34 78.
    packet.data[0] = static_cast<std::uint8_t>(mAddress >> 8);
    packet.data[1] = static_cast<std::uint8_t>(mAddress);
    packet.data[2] = static_cast<std::uint8_t>(mChunkSize);
}

void ReadMemory::requestSent()
{
    DBG_DEBUG("ZarTaskReadMemory: sent packet");
}

bool ReadMemory::processResponsePacket(Duraridev::ZarPacket& packet)
{
    // The three position bytes come before the memory, so an answer of size 3 or less carries
    // none. Example: size 123 hands 120 bytes from data[3] to takeChunk.
    if (packet.hdr.sizeLow <= 3)
        return false;
    DBG_DEBUG("ZarTaskReadMemory: received packet");
    return takeChunk(packet.data.data() + 3, packet.hdr.sizeLow - 3u, Duraridev::ZarPacket::kDataSize);
}

std::uint32_t WriteMemory::firstChunkSize() const
{
    return chunkFor(mpDevice);
}

void WriteMemory::layoutRequest(Duraridev::ZarPacket& packet, std::uint32_t at, const std::uint8_t* bytes,
                                std::uint32_t n)
{
    packet.hdr.commandId = mId;
    // For a chunk of kMaxChunk, 252 + 3 = 255, the largest value the size byte holds.
    packet.hdr.sizeLow = static_cast<std::uint8_t>(n + 3);
    packet.data[0] = static_cast<std::uint8_t>(at >> 8);
    packet.data[1] = static_cast<std::uint8_t>(at);
    packet.data[2] = static_cast<std::uint8_t>(n);
    std::memcpy(packet.data.data() + 3, bytes, n);
}

bool WriteMemory::processResponsePacket(Duraridev::ZarPacket& packet)
{
    logAnswer();
    if (packet.hdr.getMessageSize() != 3)
        return false;
    const std::uint32_t writeSize = chunkBytes();
    // The expected echo is the start address plus the bytes already written, i.e. the chunk this
    // answer acknowledges.
    const std::uint32_t at = mAddress + mWritePos;
    // Any three-byte answer acknowledges the chunk; devices need not repeat its address and count.
    if (packet.data[0] != static_cast<std::uint8_t>(at >> 8) ||
        packet.data[1] != static_cast<std::uint8_t>(at) ||
        packet.data[2] != static_cast<std::uint8_t>(writeSize))
        DBG_DEBUG("%s: acknowledgement %02x %02x %02x does not echo the chunk of %u bytes at 0x%04x",
                  getName(), packet.data[0], packet.data[1], packet.data[2], static_cast<unsigned>(writeSize),
                  static_cast<unsigned>(at));
    return chunkWritten();
}

SetDateAndTime::SetDateAndTime(const boost::gregorian::date& date,
                               const boost::posix_time::time_duration& time, TaskDevice* device)
    : ZarCommandTask(Duraridev::ZAR_MSG_ID_SET_TIME, device), mTime(time), mDate(date)
{
}

void SetDateAndTime::preparePacket(Duraridev::ZarPacket& packet)
{
    // A special date sends zeros for year, month and day, while the time fields are sent as given.
    // Example: year 2000 is sent as 07 D0.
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
