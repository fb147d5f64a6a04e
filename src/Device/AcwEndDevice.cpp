/*
 * Implements the ACW family: each read, write and profile call builds one ACW command task bound
 * to this device, routes its progress to EndDevice::progressCB, runs it and maps the task result
 * to a DeviceResult. queryDevice fills mDeviceInfo from the identity stretch, and isAlive reuses
 * it as the liveness probe. Writes depend on mWriteEnabled, which writeEeprom sets once
 * writeEnable succeeds.
 */
#include "Device/AcwEndDevice.h"

#include "Duraridev/Protocol/AcwHost.h"
#include "Tasks/AcwTask.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace
{

// The identity stretch of the EEPROM: 27 bytes from address 27; the model code is its byte 9.
constexpr std::uint32_t kIdentityAddress = 27;
constexpr std::uint32_t kIdentityLength = 27;

// Maps a model code to its trace line; null marks a code this family does not accept, which makes
// queryDevice fail.
const char* modelLine(std::uint8_t code)
{
    switch (code) {
    case 1:
        return "taskQueryDevice: found a NALVO";
    case 2:
        return "taskQueryDevice: found a Q7";
    case 3:
        return "taskQueryDevice: found a PELRIN";
    case 4:
        return "taskQueryDevice: found a DRAVIK";
    case 5:
        return "taskQueryDevice: found a Vk1";
    case 10:
        return "taskQueryDevice: found a  TESSEL";
    case 11:
        return "taskQueryDevice: found a ORBIN";
    case 12:
        return "taskQueryDevice: found a BRENTH";
    case 13:
        return "taskQueryDevice: found a SALVET";
    case 22:
        return "taskQueryDevice: found a PINDEL";
    default:
        return nullptr;
    }
}

} // namespace

// Only hands the host to the base; the bool is unused, so this form sends nothing and fills no
// identity.
AcwEndDevice::AcwEndDevice(std::shared_ptr<Duraridev::AcwHost> host, bool) : DiveEndDevice(std::move(host)) {}

AcwEndDevice::AcwEndDevice(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache)
    : AcwEndDevice(std::move(host), false)
{
    // The identity comes through the lookup's shared DeviceInfoCache, handled by the base's
    // takeIdentity.
    takeIdentity(cache);
}

AcwEndDevice::AcwEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host)
    : DiveEndDevice(info, std::move(host))
{
}

AcwEndDevice::~AcwEndDevice() = default;

std::shared_ptr<Duraridev::AcwHost> AcwEndDevice::getHost() const
{
    return EndDevice::getHost<Duraridev::AcwHost>();
}

bool AcwEndDevice::queryDevice()
{
    std::uint8_t buffer[kIdentityLength] = {};
    // A failed read is only logged: the zeroed buffer then gives model code 0, which modelLine
    // rejects, so queryDevice returns false without a second check.
    if (readEeprom(kIdentityAddress, buffer, kIdentityLength) != DEVICE_RESULT_OK)
        DBG_DEBUG("AcwEndDevice: identity read failed");
    // Byte 9 of the stretch is EEPROM address 36 (27 + 9); the code is kept as hardware major even
    // when it is then rejected.
    const std::uint8_t code = buffer[9];
    mDeviceInfo.hwVersion.major = code;
    const char* line = modelLine(code);
    if (!line)
        return false;
    DBG_TRACE("%s", line);
    mDeviceInfo.name[0] = 'A';
    mDeviceInfo.name[1] = 'C';
    mDeviceInfo.name[2] = 'W';
    mDeviceInfo.name[3] = 0;
    // Address 37 (27 + 10) is the firmware version; the serial follows from 38 (27 + 11).
    mDeviceInfo.swVersion = NspVersion(buffer[10], 0, 0);
    storeSerial(mDeviceInfo, buffer + 11);
    return true;
}

bool AcwEndDevice::isAlive()
{
    if (!queryDevice())
        return false;
    // Only a successful identity read renews the time-out; a silent device stays timed out, and
    // the manager's pass then drops it.
    resetTimeout();
    return true;
}

int AcwEndDevice::getProtocol()
{
    return Duraridev::PROTOCOL_TYPE_ACW;
}

DeviceResult AcwEndDevice::setDateAndTime(const boost::gregorian::date&,
                                          const boost::posix_time::time_duration&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult AcwEndDevice::readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    Task::ACW::ReadRam task(address, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult AcwEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    Task::ACW::ReadEeprom task(address, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult AcwEndDevice::writeEnable()
{
    // The flag is set by writeEeprom after a successful enable, not here, so direct calls send the
    // command each time until a write has run.
    if (mWriteEnabled)
        return DEVICE_RESULT_OK;
    Task::ACW::WriteEnable task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult AcwEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (writeEnable() != DEVICE_RESULT_OK)
        return DEVICE_RESULT_NOT_VALID_DATA;
    // Recorded before the write itself, so even a failing write skips the enable command next
    // time.
    mWriteEnabled = true;
    Task::ACW::WriteEeprom task(address, data, length, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

namespace
{

// Shared body of both profile reads: `result` goes to the task's constructor, then is overwritten
// with the DeviceResult of the run; the length is getData's count for an 8192-byte buffer, cast to
// 16 bits.
template <class T> std::uint16_t readProfile(AcwEndDevice* device, std::uint8_t* buffer, int& result)
{
    T task(result, device);
    task.setProgressCallback(&EndDevice::progressCB, device);
    const Task::TaskResult r = task.runTask();
    result = EndDevice::taskResultToDeviceResult(r);
    if (r != Task::TASK_RESULT_OK)
        return 0;
    return static_cast<std::uint16_t>(task.getData(buffer, AcwEndDevice::kProfileBufferSize));
}

} // namespace

std::uint16_t AcwEndDevice::readFirstProfile(std::uint8_t* buffer, int& result)
{
    return readProfile<Task::ACW::ReadFirstProfile>(this, buffer, result);
}

std::uint16_t AcwEndDevice::readNextProfile(std::uint8_t* buffer, int& result)
{
    return readProfile<Task::ACW::ReadNextProfile>(this, buffer, result);
}
