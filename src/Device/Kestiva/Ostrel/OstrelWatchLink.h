// The commands through which the Ostrel watch line's settings, waypoints and routes reach the
// watch (NSP message 11). The device class implements it with its command tasks; the converters
// and stores of this folder only ever talk to the watch through it, so they can be driven by a
// fake in tests and by a device that has no connection.
//
// Every method runs one command synchronously on the calling thread and returns the task's
// result; nothing is retried here. Buffers are borrowed for the duration of the call.
#pragma once

#include "Tasks/DeviceTask.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Duraridev
{
namespace Ostrel
{

class OstrelWatchLink
{
  public:
    virtual ~OstrelWatchLink() = default;

    // Sub-id 0: reads the settings record. At most record.size() bytes of the answer are copied
    // to the front of `record`; the caller zero-fills it first, so a short answer leaves zeros.
    virtual Task::TaskResult readSettings(std::span<std::uint8_t> record) = 0;
    // The settings stream read of a watch that keeps its settings as a stream ("tmlsettings").
    virtual Task::TaskResult readSettingsStream(std::vector<std::uint8_t>& data) = 0;
    // Sub-id 1: writes exactly record.size() bytes.
    virtual Task::TaskResult writeSettings(std::span<const std::uint8_t> record) = 0;

    // Sub-id 2: the number of waypoints; `count` is set only on success.
    virtual Task::TaskResult numWaypoints(std::uint32_t& count) = 0;
    // Sub-id 3: the waypoint at `index` into `record` (51 or 34 bytes by firmware); `record` is
    // written only on success.
    virtual Task::TaskResult getWaypoint(std::uint16_t index, std::span<std::uint8_t> record) = 0;
    // Sub-id 4: erases every waypoint.
    virtual Task::TaskResult eraseWaypoints() = 0;
    // Sub-id 5: stores one waypoint record.
    virtual Task::TaskResult setWaypoint(std::span<const std::uint8_t> record) = 0;

    // Raw write of `data` at an absolute address of the persistent memory, and the finalize
    // command that closes the area starting at `address`.
    virtual Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data) = 0;
    virtual Task::TaskResult finalizePmem(std::uint32_t address) = 0;
};

} // namespace Ostrel
} // namespace Duraridev
