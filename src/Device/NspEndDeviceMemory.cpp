// NspEndDevice: memory, clock, battery and display, one command task each. Chunking, time-outs
// and retries belong to the tasks.
#include "Device/NspEndDevice.h"

#include "Common/ByteReader.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/NspTaskSession.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

enum MemoryKind { kRam, kFlash, kExtFlash, kEeprom };

// One row of a display image (message 10, sub-id 2), one task run per row so that every row
// gets a new packet number and a repeat after a time-out keeps it. Request, data size width + 3:
//   0 u8  x
//   1 u8  y               row position, cut to 8 bits
//   2 u16 width
//   4 width - 1 bytes     the row; the last byte of the row lies outside the data size
// Done on any sub-id 2 answer without error flags (no ACK needed).
class DisplayRowTask : public Task::NspTask {
public:
    static constexpr int kMaxWidth = 255;

    DisplayRowTask(const std::uint8_t* row, int x, int y, int width, EndDevice* device)
        : NspTask(NSP_MSG_ID_DEBUG, device)
        , mRow(row)
        , mX(x)
        , mY(y)
        , mWidth(width)
    {
    }
    const char* getName() const override { return "NSP::WriteDisplay"; }

    void preparePacket(NspPacket& packet) override
    {
        NspTask::preparePacket(packet);
        packet.setSubId(NSP_MSG_SUBID_DISPLAY_SET);
        packet.setFlag(NSP_FLAG_REQUIRE_ACK);
        Util::ByteWriter writer(NSP_MAX_DATA_SIZE);
        writer.u8(static_cast<std::uint8_t>(mX)).u8(static_cast<std::uint8_t>(mY));
        writer.u16le(static_cast<std::uint16_t>(mWidth));
        writer.bytes(mRow, static_cast<std::size_t>(mWidth));
        std::copy(writer.buffer().begin(), writer.buffer().end(), packet.data().begin());
        packet.setDataSize(static_cast<std::uint32_t>(mWidth) + 3);
    }

    bool processResponsePacket(NspPacket& packet) override
    {
        if (packet.getSubId() != NSP_MSG_SUBID_DISPLAY_SET)
            return false;
        setTaskDone(Task::TASK_RESULT_OK);
        return true;
    }

private:
    const std::uint8_t* mRow;
    int mX;
    int mY;
    int mWidth;
};

enum class DisplayOp { Capture, Release, Write, Reverse };

// DEVICE_RESULT_OK for an OK task, else DEVICE_RESULT_ERROR (the task result is only logged).
DeviceResult displayResult(Task::TaskResult result, DisplayOp op)
{
    if (result == Task::TASK_RESULT_OK)
        return DEVICE_RESULT_OK;
    const char* name = Task::DeviceTask::taskResultStr(result);
    switch (op) {
    case DisplayOp::Capture:
        DBG_DEBUG("Display capture failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Release:
        DBG_DEBUG("Display release failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Write:
        DBG_DEBUG("Display write failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Reverse:
        DBG_DEBUG("Display reverse failed with code: %d (%s)", result, name);
        break;
    }
    return DEVICE_RESULT_ERROR;
}

} // namespace

DeviceResult NspEndDevice::getDate(boost::gregorian::date& date)
{
    Task::NSP::GetDate task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getDate(date);
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setDate(const boost::gregorian::date& date)
{
    if (date.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::SetDate task(date, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::getTime(boost::posix_time::time_duration& time)
{
    Task::NSP::GetTime task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getTime(time);
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setTime(const boost::posix_time::time_duration& time)
{
    if (time.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::SetTime task(time, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::setDateAndTime(const boost::gregorian::date& date, const boost::posix_time::time_duration& time)
{
    const DeviceResult result = setDate(date);
    if (result != DEVICE_RESULT_OK)
        return result;
    return setTime(time);
}

DeviceResult NspEndDevice::setDateAndTime(const boost::posix_time::ptime& localTime, const boost::posix_time::ptime&)
{
    if (localTime.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    return setDateAndTime(localTime.date(), localTime.time_of_day());
}

DeviceResult NspEndDevice::readMemory(int kind, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    std::unique_ptr<Task::NSP::ReadMemory> task;
    switch (kind) {
    case kRam:
        task = std::make_unique<Task::NSP::ReadRam>(address, length, this);
        break;
    case kFlash:
        task = std::make_unique<Task::NSP::ReadFlash>(address, length, this);
        break;
    case kExtFlash:
        task = std::make_unique<Task::NSP::ReadExtFlash>(address, length, this);
        break;
    default:
        task = std::make_unique<Task::NSP::ReadEeprom>(address, length, this);
        break;
    }
    task->setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task->runTask();
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    if (length == 0)
        return DEVICE_RESULT_OK;
    // The task copies at most `length` bytes: the caller's buffer bounds the copy.
    const std::uint32_t copied = task->getData(buffer, length);
    if (copied != length) {
        DBG_ERROR("NspEndDevice: %s returned %u of %u bytes", task->getName(), copied, length);
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult NspEndDevice::readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return readMemory(kRam, address, buffer, length);
}

DeviceResult NspEndDevice::readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return readMemory(kFlash, address, buffer, length);
}

DeviceResult NspEndDevice::readExtFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return readMemory(kExtFlash, address, buffer, length);
}

DeviceResult NspEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return readMemory(kEeprom, address, buffer, length);
}

DeviceResult NspEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (!data && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::WriteEeprom task(address, data, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::writeExtFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (!data && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::WriteExtFlash task(address, data, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::eraseExtFlash(std::uint32_t address, std::uint32_t length)
{
    Task::NSP::EraseExtFlash task(address, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

std::uint8_t NspEndDevice::getBatteryLevel()
{
    Task::NSP::GetBatteryStatus task(this);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return 0;
    return task.getChargeLevel();
}

DeviceResult NspEndDevice::captureDisplay()
{
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_START, this);
    return displayResult(task.runTask(), DisplayOp::Capture);
}

DeviceResult NspEndDevice::releaseDisplay()
{
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP, this);
    return displayResult(task.runTask(), DisplayOp::Release);
}

DeviceResult NspEndDevice::setDisplay(int x, int y, int width, int height, const std::uint8_t* image)
{
    if (width <= 0 || height <= 0 || width > DisplayRowTask::kMaxWidth || !image) {
        return displayResult(Task::TASK_RESULT_ERROR, DisplayOp::Write);
    }
    // The task keeps its own copy of the image while it runs.
    const std::vector<std::uint8_t> copy(image, image + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        DisplayRowTask task(copy.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width), x, y + row,
            width, this);
        const auto result = task.runTask();
        if (result != Task::TASK_RESULT_OK)
            return displayResult(result, DisplayOp::Write);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult NspEndDevice::reverseDisplay()
{
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE, this);
    return displayResult(task.runTask(), DisplayOp::Reverse);
}

DeviceResult NspEndDevice::calibrateAccelerometer(void (*)(unsigned int))
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult NspEndDevice::calibrateCompass(void (*)(unsigned int))
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
