/*
 * Answers the link calls the Zunt code makes by forwarding them to a KestivaDevice. Identity and
 * capability queries go straight to the device, and each data exchange builds one NSP task, runs
 * it with runTask and returns its result. Read methods copy the task's data into their output only
 * when the task returns OK, and leave it untouched otherwise. Progress phases go to an optional
 * hook, and satellite sync status goes to the application's log library when one exists.
 */
#include "Device/Kestiva/Zunt/ZuntTaskLink.h"

#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Storage/LogLibrary.h"
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"

namespace Zunt
{

// The device is held by reference and must outlive the link.
ZuntTaskLink::ZuntTaskLink(KestivaDevice& device, boost::filesystem::path dataDirectory)
    : mDevice(device), mDataDirectory(std::move(dataDirectory))
{
}

std::shared_ptr<BTML::TmlDescriptor> ZuntTaskLink::descriptors()
{
    return mDevice.getDescriptors();
}

std::uint32_t ZuntTaskLink::maxPacketDataLength()
{
    return mDevice.getMaxPacketDataLength();
}

std::string ZuntTaskLink::model()
{
    return mDevice.getModel();
}

std::string ZuntTaskLink::version()
{
    return mDevice.getESWVersion().toString();
}

std::string ZuntTaskLink::serialNumber()
{
    return mDevice.getSerialNumber();
}

bool ZuntTaskLink::supportsUtf8Encoding()
{
    return mDevice.supportsUtf8Encoding();
}

bool ZuntTaskLink::needsWaypointMapping()
{
    return mDevice.needsWaypointMapping();
}

Task::TaskResult ZuntTaskLink::readBinaryAreas(std::vector<std::uint8_t>& data)
{
    Task::NSP::GetBinaryAreas task(&mDevice);
    const Task::TaskResult r = task.runTask();
    if (r == Task::TASK_RESULT_OK)
        data.assign(task.getData(), task.getData() + task.getDataSize());
    return r;
}

Task::TaskResult ZuntTaskLink::readPmemRaw(std::uint32_t address, std::uint32_t length,
                                           std::vector<std::uint8_t>& data)
{
    // The buffer is sized to `length` before the read, and `data` is replaced only on success; any
    // device error becomes TASK_RESULT_ERROR.
    std::vector<std::uint8_t> bytes(length);
    const DeviceResult r = mDevice.readRawMemory(address, bytes.data(), length);
    if (r != DEVICE_RESULT_OK)
        return Task::TASK_RESULT_ERROR;
    data = std::move(bytes);
    return Task::TASK_RESULT_OK;
}

Task::TaskResult ZuntTaskLink::writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data,
                                            std::uint32_t timeout)
{
    // The span size is narrowed to 32 bits, and the timeout is applied before the task runs.
    Task::NSP::NspTaskWritePmemRaw task(address, data.data(), static_cast<std::uint32_t>(data.size()),
                                        &mDevice);
    task.setTimeout(timeout);
    return task.runTask();
}

Task::TaskResult ZuntTaskLink::finalizeWithChecksum(std::uint32_t address, const std::string& checksum)
{
    Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum task(address, checksum, &mDevice);
    return task.runTask();
}

Task::TaskResult ZuntTaskLink::finalizeArray(const std::vector<FinalizeItem>& items,
                                             std::optional<std::uint32_t>& failedAddress)
{
    Task::NSP::NspTaskWritePmemRawFinalizeArray task(&mDevice);
    // Any item the task refuses aborts with an error before anything is sent, and `failedAddress`
    // keeps its old value.
    for (const FinalizeItem& item : items)
        if (!task.addItem(item.address, item.checksum))
            return Task::TASK_RESULT_ERROR;
    const Task::TaskResult r = task.runTask();
    // After a run the address is cleared, and it is set only when the task ran OK but reports that
    // finalizing failed, so callers must check both the result and the address.
    failedAddress.reset();
    if (r == Task::TASK_RESULT_OK && !task.success())
        failedAddress = task.failedAddr();
    return r;
}

Task::TaskResult ZuntTaskLink::poiCount(std::uint32_t& count)
{
    Task::NSP::GetWaypointAmount task(&mDevice);
    const Task::TaskResult r = task.runTask();
    // `count` keeps its old value when the task fails.
    if (r == Task::TASK_RESULT_OK)
        count = task.getAmount();
    return r;
}

Task::TaskResult ZuntTaskLink::loadPois(std::vector<std::uint8_t>& data)
{
    Task::NSP::PoisLoad task(&mDevice);
    const Task::TaskResult r = task.runTask();
    if (r == Task::TASK_RESULT_OK)
        data.assign(task.getData(), task.getData() + task.getDataSize());
    return r;
}

Task::TaskResult ZuntTaskLink::erasePois()
{
    Task::NSP::NspTaskEraseWaypoints task(&mDevice);
    return task.runTask();
}

Task::TaskResult ZuntTaskLink::savePois(std::span<const std::uint8_t> data)
{
    Task::NSP::PoisSave task(data.data(), static_cast<std::uint32_t>(data.size()), &mDevice);
    return task.runTask();
}

Task::TaskResult ZuntTaskLink::pathGet(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer)
{
    Task::NSP::PathGet task(query.data(), static_cast<std::uint32_t>(query.size()), &mDevice);
    const Task::TaskResult r = task.runTask();
    if (r == Task::TASK_RESULT_OK)
        answer.assign(task.getData(), task.getData() + task.getDataSize());
    return r;
}

Task::TaskResult ZuntTaskLink::pathSet(std::span<const std::uint8_t> data)
{
    Task::NSP::PathSet task(data.data(), static_cast<std::uint32_t>(data.size()), &mDevice);
    return task.runTask();
}

void ZuntTaskLink::newProgressPhase(std::uint64_t weight)
{
    // Without a hook the phase weight is dropped.
    if (mPhaseHook)
        mPhaseHook(weight);
}

void ZuntTaskLink::recordSatelliteSync(int group)
{
    // The sync is recorded as successful for this serial number and group with an empty message;
    // without an application log library nothing is recorded.
    if (auto* library = Vermila::LogLibrary::appInstance())
        library->setLastSyncStatus(mDevice.getSerialNumber(), group, true, "");
}

} // namespace Zunt
