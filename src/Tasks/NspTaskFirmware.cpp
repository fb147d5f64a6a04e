/*
 * Builds the packets of the firmware tasks, each a single NspCommandTask exchange. The
 * constructors copy their block or text, so the caller's buffer may be released once the task
 * exists. runTask refuses data that would not fit one packet before anything is sent, and
 * preparePacket lays out the payload just before sending. An upload start wraps its block in an
 * NspData record, the V3 start and data uploads send raw bytes, and the message task sends its
 * text with a NUL.
 */
#include "Tasks/NspTaskFirmware.h"

#include "Tasks/TaskSettings.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>

namespace Task::NSP
{

namespace
{

std::vector<std::uint8_t> copyOf(const std::uint8_t* data, std::uint32_t size)
{
    // A null pointer gives an empty block whatever size says.
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

// True when `size` data bytes fit one packet; logs the refusal otherwise.
bool fits(const char* task, std::size_t size)
{
    if (size <= NSP_MAX_DATA_SIZE)
        return true;
    DBG_ERROR("%s: %u data bytes do not fit one packet (%u)", task, static_cast<unsigned>(size),
              static_cast<unsigned>(NSP_MAX_DATA_SIZE));
    return false;
}

} // namespace

FirmwareUploadStart::FirmwareUploadStart(const std::uint8_t* block, std::uint32_t size, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FIRMWARE, NSP_MSG_SUBID_FIRMWARE_UPLOAD_START, device),
      mBlock(copyOf(block, size))
{
}

TaskResult FirmwareUploadStart::runTask()
{
    // overhead() is counted on top of the block against the packet limit.
    if (!fits(getName(), mBlock.size() + overhead())) {
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void FirmwareUploadStart::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // NspData: the offset word is not used by the device and goes out as 0.
    Util::ByteWriter w(NSP_MAX_DATA_SIZE);
    // The record is offset 0, the block length, then the block.
    w.u32le(0).u32le(static_cast<std::uint32_t>(mBlock.size())).bytes(mBlock.data(), mBlock.size());
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(w.size()));
}

// mV3Block is the copy that this class's preparePacket sends, while runTask still checks the base
// class's mBlock plus overhead().
FirmwareV3UploadStart::FirmwareV3UploadStart(const std::uint8_t* block, std::uint32_t size,
                                             TaskDevice* device)
    : FirmwareUploadStart(block, size, device), mV3Block(copyOf(block, size))
{
}

void FirmwareV3UploadStart::preparePacket(NspPacket& packet)
{
    // This skips FirmwareUploadStart's NspData wrapping, so the raw block is the whole payload.
    NspCommandTask::preparePacket(packet);
    std::copy(mV3Block.begin(), mV3Block.end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(mV3Block.size()));
}

FirmwareUploadData::FirmwareUploadData(const std::uint8_t* block, std::uint32_t size, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FIRMWARE, NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA, device),
      mBlock(copyOf(block, size))
{
}

TaskResult FirmwareUploadData::runTask()
{
    // No overhead is added here, because the block is the whole payload.
    if (!fits(getName(), mBlock.size())) {
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void FirmwareUploadData::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    std::copy(mBlock.begin(), mBlock.end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(mBlock.size()));
    // Data uploads wait with kNspFirmwareDataTimeout as the fallback default.
    setTimeout(defaultTimeout(kNspFirmwareDataTimeout));
}

FirmwareMessage::FirmwareMessage(std::string text, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FIRMWARE, static_cast<NspMsgSubId>(2), device), mText(std::move(text))
{
}

TaskResult FirmwareMessage::runTask()
{
    // The +1 is the terminating NUL, so 10 characters need 11 bytes.
    if (!fits(getName(), mText.size() + 1)) {
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void FirmwareMessage::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    std::copy(mText.begin(), mText.end(), packet.data().begin());
    packet.data()[mText.size()] = 0;
    packet.setDataSize(static_cast<std::uint32_t>(mText.size()) + 1);
    // The message waits with the plain default timeout.
    setTimeout(defaultTimeout());
}

} // namespace Task::NSP
