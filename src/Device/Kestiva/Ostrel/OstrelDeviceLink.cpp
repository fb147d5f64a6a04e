/*
 * Runs each watch command as one NSP task against the borrowed KestivaDevice and returns the
 * task's result unchanged. Settings and waypoint calls choose the record type from the span's byte
 * size: small templated helpers copy bytes into or out of the typed record, and a size that
 * matches no known kind is logged and refused with TASK_RESULT_ERROR before any task is built. The
 * persistent-memory calls funnel into one write task and one finalize task, so both base
 * interfaces reach the same command path. The link holds no state beside the device reference.
 */
#include "Device/Kestiva/Ostrel/OstrelDeviceLink.h"

#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"
#include "Device/Kestiva/Ostrel/OstrelTasks.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"
#include "Tasks/NspTaskStream.h"

#include <algorithm>

namespace Duraridev
{
namespace Ostrel
{

namespace
{

// The answer reaches the caller's span only when the task succeeds; on failure the span keeps
// whatever bytes it held. The span's length is passed to getData as the copy length.
template <class SetT> Task::TaskResult readSet(KestivaDevice& device, std::span<std::uint8_t> record)
{
    Task::NSP::NspTaskAppReadSettings<SetT> task(&device);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(record.data(), static_cast<std::uint32_t>(record.size()));
    return result;
}

// Copies exactly SetT::kSize bytes out of the span. The callers choose SetT only after
// record.size() has matched that kind's size constant.
template <class SetT> Task::TaskResult writeSet(KestivaDevice& device, std::span<const std::uint8_t> record)
{
    SetT set;
    std::copy_n(record.begin(), SetT::kSize, set.bytes.begin());
    Task::NSP::NspTaskAppWriteSettings<SetT> task(set, &device);
    return task.runTask();
}

// The whole raw waypoint is copied to the front of the span, and only on success. getWaypoint
// picks WaypointT only after the span size has matched that kind's constant.
template <class WaypointT>
Task::TaskResult getOne(KestivaDevice& device, std::uint16_t index, std::span<std::uint8_t> record)
{
    Task::NSP::NspTaskGetWaypoint<WaypointT> task(index, &device);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        std::copy(task.getData().raw.begin(), task.getData().raw.end(), record.begin());
    return result;
}

// Fills the typed waypoint from the span, whose length was already matched to the record kind's
// size constant, then sends it as one set command.
template <class WaypointT>
Task::TaskResult setOne(KestivaDevice& device, std::span<const std::uint8_t> record)
{
    WaypointT waypoint;
    std::copy(record.begin(), record.end(), waypoint.raw.begin());
    Task::NSP::NspTaskSetWaypoint<WaypointT> task(waypoint, &device);
    return task.runTask();
}

// Shared refusal path: logs the record kind and the offending size, and returns an error without
// contacting the watch.
Task::TaskResult badSize(const char* what, std::size_t size)
{
    DBG_ERROR("OstrelDeviceLink: no %s record of %zu bytes", what, size);
    return Task::TASK_RESULT_ERROR;
}

} // namespace

// Dispatch by size. For example, a span whose size equals kLegacy18SettingsSetSize reads a
// Legacy_1_8_SettingsSet. A size that equals none of the four constants goes to badSize.
Task::TaskResult OstrelDeviceLink::readSettings(std::span<std::uint8_t> record)
{
    switch (record.size()) {
    case kSettingsSetSize:
        return readSet<SettingsSet>(mDevice, record);
    case kLegacy20SettingsSetSize:
        return readSet<Legacy_2_0_SettingsSet>(mDevice, record);
    case kLegacy18SettingsSetSize:
        return readSet<Legacy_1_8_SettingsSet>(mDevice, record);
    case kLegacy15SettingsSetSize:
        return readSet<Legacy_1_5_SettingsSet>(mDevice, record);
    default:
        return badSize("settings", record.size());
    }
}

// Only on success does the vector's content become the whole stream. On failure `data` is left as
// it was.
Task::TaskResult OstrelDeviceLink::readSettingsStream(std::vector<std::uint8_t>& data)
{
    Task::NSP::SettingsLoad task(&mDevice);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        data.assign(task.getData(), task.getData() + task.getDataSize());
    return result;
}

// Uses the same size-to-type mapping as readSettings, so a span filled by a read can be written
// back unchanged.
Task::TaskResult OstrelDeviceLink::writeSettings(std::span<const std::uint8_t> record)
{
    switch (record.size()) {
    case kSettingsSetSize:
        return writeSet<SettingsSet>(mDevice, record);
    case kLegacy20SettingsSetSize:
        return writeSet<Legacy_2_0_SettingsSet>(mDevice, record);
    case kLegacy18SettingsSetSize:
        return writeSet<Legacy_1_8_SettingsSet>(mDevice, record);
    case kLegacy15SettingsSetSize:
        return writeSet<Legacy_1_5_SettingsSet>(mDevice, record);
    default:
        return badSize("settings", record.size());
    }
}

// `count` is assigned only when the task succeeds; otherwise the caller's value stays.
Task::TaskResult OstrelDeviceLink::numWaypoints(std::uint32_t& count)
{
    Task::NSP::NspTaskNumWaypoints<Waypoint> task(&mDevice);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        count = task.getAmount();
    return result;
}

// A kWaypointSize span reads the current record kind and a kLegacyWaypointSize span reads a
// Legacy_1_0 waypoint; the index is passed through unchecked.
Task::TaskResult OstrelDeviceLink::getWaypoint(std::uint16_t index, std::span<std::uint8_t> record)
{
    if (record.size() == kWaypointSize)
        return getOne<Waypoint>(mDevice, index, record);
    if (record.size() == kLegacyWaypointSize)
        return getOne<Legacy_1_0::Waypoint>(mDevice, index, record);
    return badSize("waypoint", record.size());
}

Task::TaskResult OstrelDeviceLink::eraseWaypoints()
{
    Task::NSP::NspTaskEraseWaypoints task(&mDevice);
    return task.runTask();
}

// Same size rule as getWaypoint; a wrong-sized record is never sent.
Task::TaskResult OstrelDeviceLink::setWaypoint(std::span<const std::uint8_t> record)
{
    if (record.size() == kWaypointSize)
        return setOne<Waypoint>(mDevice, record);
    if (record.size() == kLegacyWaypointSize)
        return setOne<Legacy_1_0::Waypoint>(mDevice, record);
    return badSize("waypoint", record.size());
}

// The span overload narrows the size to 32 bits and forwards to the pointer overload, so both base
// interfaces share one task.
Task::TaskResult OstrelDeviceLink::writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data)
{
    return writePmemRaw(address, data.data(), static_cast<std::uint32_t>(data.size()));
}

// finalizePmem forwards to writePmemRawFinalize, so both names run the same finalize task.
Task::TaskResult OstrelDeviceLink::finalizePmem(std::uint32_t address)
{
    return writePmemRawFinalize(address);
}

// No length check here; limits such as the custom-mode maximum are enforced by callers before they
// write.
Task::TaskResult OstrelDeviceLink::writePmemRaw(std::uint32_t address, const std::uint8_t* data,
                                                std::uint32_t length)
{
    Task::NSP::NspTaskWritePmemRaw task(address, data, length, &mDevice);
    return task.runTask();
}

Task::TaskResult OstrelDeviceLink::writePmemRawFinalize(std::uint32_t address)
{
    Task::NSP::NspTaskWritePmemRawFinalize task(address, &mDevice);
    return task.runTask();
}

} // namespace Ostrel
} // namespace Duraridev
