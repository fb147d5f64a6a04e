/*
 * Each operation here builds one Task::ZAR task for this device, runs it at once and maps its
 * result to a DeviceResult. A read copies the task's data into the caller's buffer only when the
 * task succeeded, so on failure the buffer keeps what it held. RAM and EEPROM transfers use the
 * registered progress callback when there is one; settings and history tasks always report through
 * progressCB. queryDevice relies on readEeprom, so it must set the queried packet length before
 * that read.
 */
#include "Device/ZarEndDevice.h"

#include "Duraridev/Protocol/ZarHost.h"
#include "Tasks/ZarTask.h"
#include "Tasks/ZarTaskSettings.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace
{

// The EEPROM bytes the query reads for the serial number, and the farthest offset in them.
constexpr std::uint32_t kIdentityBytes = 48;
// 44 is the last offset from which four bytes still lie inside the 48 bytes read, so the serial
// bytes never run past the buffer.
constexpr std::uint32_t kMaxSerialOffset = kIdentityBytes - 4;

// rfind starting at position 0 can match only at index 0, so this is a prefix test that never
// searches the rest of the text.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

ZarEndDevice::ZarEndDevice(std::shared_ptr<Duraridev::ZarHost> host, bool) : DiveEndDevice(std::move(host)) {}

ZarEndDevice::ZarEndDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : ZarEndDevice(std::move(host), false)
{
    // Runs in this constructor's body, so the virtual calls made by takeIdentity reach
    // ZarEndDevice's overrides and not those of a subclass.
    takeIdentity(cache);
}

ZarEndDevice::ZarEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : DiveEndDevice(info, std::move(host))
{
}

ZarEndDevice::~ZarEndDevice() = default;

std::shared_ptr<Duraridev::ZarHost> ZarEndDevice::getHost() const
{
    return EndDevice::getHost<Duraridev::ZarHost>();
}

bool ZarEndDevice::queryDevice()
{
    Task::ZAR::QueryDevice task(this);
    // Unlike isAlive's probe, the identity query sets a retry counter of 2.
    task.setRetryCounter(2);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return false;
    NspExtendedDeviceInfo info;
    task.getDeviceInfo(info);
    // The queried packet length must be in place before readEeprom, whose transfer is chunked by
    // it. The earlier value is kept so that a failed read can restore it and leave the device
    // unchanged.
    const std::uint32_t previousLength = getMaxPacketDataLength();
    setMaxPacketDataLength(info.maxPacketDataLength);
    std::uint8_t eeprom[kIdentityBytes] = {};
    if (readEeprom(0, eeprom, kIdentityBytes) != DEVICE_RESULT_OK) {
        DBG_ERROR("ZarEndDevice: the serial number of '%s' cannot be read, query failed",
                  info.getName().c_str());
        setMaxPacketDataLength(previousLength);
        return false;
    }
    // The first byte of the serial field is the EEPROM offset. Clamping keeps eeprom + offset + 4
    // inside the buffer: an offset of 36 reads bytes 36 to 39, and an offset of 200 reads bytes 44
    // to 47.
    const std::uint32_t offset = std::min<std::uint32_t>(info.serial[0], kMaxSerialOffset);
    // The offset must be taken before storeSerial overwrites the serial field. Only full success
    // stores the record and marks the device valid.
    storeSerial(info, eeprom + offset);
    mDeviceInfo = info;
    mValid = true;
    return true;
}

bool ZarEndDevice::isAlive()
{
    Task::ZAR::QueryDevice task(this);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return false;
    resetTimeout();
    return true;
}

int ZarEndDevice::getProtocol()
{
    return Duraridev::PROTOCOL_TYPE_ZAR;
}

DeviceResult ZarEndDevice::setDateAndTime(const boost::gregorian::date& date,
                                          const boost::posix_time::time_duration& time)
{
    const std::string name = getName();
    // The match is on the name alone; the software version is not consulted.
    const bool supported = name == "Vk7m" || name == "Vk5e" || name == "Vk2e" || name == "Vk2r" ||
                           name == "VK" || startsWith(name, "PindelKrest") || startsWith(name, "TesselKrest");
    if (!supported)
        return DEVICE_RESULT_NOT_SUPPORTED;
    Task::ZAR::SetDateAndTime task(date, time, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::setDateAndTime(const boost::posix_time::ptime& localTime,
                                          const boost::posix_time::ptime&)
{
    // Delegates so that the model check above also applies to this overload.
    return setDateAndTime(localTime.date(), localTime.time_of_day());
}

template <class T> void ZarEndDevice::attachProgress(T& task, bool registered)
{
    if (registered && mProgressCallback)
        task.setProgressCallback(mProgressCallback, mpProgressContext);
    else
        task.setProgressCallback(&EndDevice::progressCB, this);
}

DeviceResult ZarEndDevice::readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    Task::ZAR::ReadRam task(address, length, this);
    attachProgress(task, true);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult ZarEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    Task::ZAR::ReadEeprom task(address, length, this);
    attachProgress(task, true);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult ZarEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    Task::ZAR::WriteEeprom task(address, data, length, this);
    attachProgress(task, true);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::resetHistory()
{
    Task::ZAR::ClearHistMaxDep task(this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::clearFreeDiveHistory()
{
    const std::string name = getName();
    std::uint8_t length = 0;
    if (name == "Vk2")
        length = 4;
    else if (name == "Vk7m" || name == "Vk5e" || name == "Vk2e" || name == "Vk2r")
        length = 1;
    else
        return DEVICE_RESULT_NOT_SUPPORTED;
    Task::ZAR::ClearHistFreeDive task(15, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

namespace
{

// Shared by the settings reads: runs the task and copies length bytes only on success. The caller
// attaches the progress callback first.
template <class T> DeviceResult runRead(T& task, std::uint8_t* buffer, std::uint32_t length)
{
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return EndDevice::taskResultToDeviceResult(result);
}

} // namespace

DeviceResult ZarEndDevice::readMixtures(std::uint8_t* buffer, std::uint32_t length)
{
    Task::ZAR::ReadOcMixtures task(length, this);
    attachProgress(task, false);
    return runRead(task, buffer, length);
}

DeviceResult ZarEndDevice::readDiluents(std::uint8_t* buffer, std::uint32_t length)
{
    Task::ZAR::ReadCcMixtures task(length, this);
    attachProgress(task, false);
    return runRead(task, buffer, length);
}

DeviceResult ZarEndDevice::writeMixtures(const std::uint8_t* data, std::uint32_t length)
{
    Task::ZAR::WriteOcMixtures task(data, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::writeDiluents(const std::uint8_t* data, std::uint32_t length)
{
    Task::ZAR::WriteCcMixtures task(data, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::readAlarms(std::uint8_t index, std::uint8_t* buffer, std::uint32_t length)
{
    // The task takes an 8-bit length, so a length above 255 wraps: 300 becomes 44, both for the
    // request and for the copy.
    Task::ZAR::ReadAlarms task(index, static_cast<std::uint8_t>(length), this);
    attachProgress(task, false);
    return runRead(task, buffer, static_cast<std::uint8_t>(length));
}

DeviceResult ZarEndDevice::writeAlarms(std::uint8_t index, const std::uint8_t* data, std::uint32_t length)
{
    // Unlike the read, the write passes the 32-bit length on without narrowing.
    Task::ZAR::WriteAlarms task(index, data, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::readTissueCalcSetting(std::uint8_t index, std::uint8_t* buffer,
                                                 std::uint32_t length)
{
    Task::ZAR::ReadTissueCalcSetting task(index, static_cast<std::uint8_t>(length), this);
    attachProgress(task, false);
    return runRead(task, buffer, static_cast<std::uint8_t>(length));
}

DeviceResult ZarEndDevice::writeTissueCalcSetting(std::uint8_t index, const std::uint8_t* data,
                                                  std::uint32_t length)
{
    Task::ZAR::WriteTissueCalcSetting task(index, data, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::readSetPoint(std::uint8_t* buffer, std::uint32_t length)
{
    // The length is narrowed to 8 bits here as well, for the request and the copy alike.
    Task::ZAR::ReadSetPoint task(static_cast<std::uint8_t>(length), this);
    attachProgress(task, false);
    return runRead(task, buffer, static_cast<std::uint8_t>(length));
}

DeviceResult ZarEndDevice::writeSetPoint(const std::uint8_t* data, std::uint32_t length)
{
    Task::ZAR::WriteSetPoint task(data, length, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZarEndDevice::writeDiveMode(std::uint8_t mode)
{
    // The mode byte is sent as given, with no model check.
    Task::ZAR::WriteDiveMode task(mode, this);
    attachProgress(task, false);
    return taskResultToDeviceResult(task.runTask());
}
