// NspEndDevice: the memory reads, writes and erases, one command task each. Chunking, time-outs
// and retries belong to the tasks.
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskReadMemory.h"

#include "Common/debug.h"

#include <memory>

namespace
{

// The int kinds that readMemory takes; any other value, including a negative one, falls to the
// default branch and reads EEPROM.
enum MemoryKind { kRam, kFlash, kExtFlash, kEeprom };

} // namespace

// Chooses a read task by kind, runs it with progress through EndDevice::progressCB, then copies
// its data into buffer. A short copy is logged and reported as DEVICE_RESULT_ERROR even though the
// task itself succeeded.
DeviceResult NspEndDevice::readMemory(int kind, std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length)
{
    // A null buffer is refused only when bytes would be copied into it; with length 0 it is
    // accepted and the task still runs.
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    // Held through the ReadMemory base, so one run-and-copy path below serves all four read tasks.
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
    // Nothing to copy, so getData is not called and buffer may be null here.
    if (length == 0)
        return DEVICE_RESULT_OK;
    // The task copies at most `length` bytes: the caller's buffer bounds the copy.
    const std::uint32_t copied = task->getData(buffer, length);
    // For example, a 64-byte request that yields 60 bytes gives DEVICE_RESULT_ERROR, and the first
    // 60 bytes of buffer have already been written.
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

// Same null-data rule as the reads: a null pointer is accepted only with length 0, and a
// zero-length write still runs its task.
DeviceResult NspEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (!data && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::WriteEeprom task(address, data, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::writeExtFlash(std::uint32_t address, const std::uint8_t* data,
                                         std::uint32_t length)
{
    if (!data && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::WriteExtFlash task(address, data, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

// No buffer is involved, so no argument is checked here; address and length go to the task as
// given.
DeviceResult NspEndDevice::eraseExtFlash(std::uint32_t address, std::uint32_t length)
{
    Task::NSP::EraseExtFlash task(address, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}
