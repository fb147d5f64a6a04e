// The watch commands behind the Ostrel data seams: OstrelWatchLink (settings records, waypoints,
// raw persistent-memory writes) and Kestiva::PmemAreaWriter (the rule store), run as NSP
// message-11 tasks against one watch device.
//
// Record sizes pick the command's record type: settings records of 188, 132, 70 or 69 bytes,
// waypoint records of 51 or 34 bytes; any other size is refused with TASK_RESULT_ERROR and
// nothing is sent. Every call runs one task on the caller's thread.
#pragma once

#include "Device/Kestiva/Ostrel/OstrelWatchLink.h"
#include "Device/Kestiva/PmemAreaWriter.h"

class KestivaDevice;

namespace Duraridev
{
namespace Ostrel
{

class OstrelDeviceLink : public OstrelWatchLink, public Kestiva::PmemAreaWriter
{
  public:
    // `device` is not owned and must outlive the link.
    explicit OstrelDeviceLink(KestivaDevice& device) : mDevice(device) {}

    Task::TaskResult readSettings(std::span<std::uint8_t> record) override;
    Task::TaskResult readSettingsStream(std::vector<std::uint8_t>& data) override;
    Task::TaskResult writeSettings(std::span<const std::uint8_t> record) override;
    Task::TaskResult numWaypoints(std::uint32_t& count) override;
    Task::TaskResult getWaypoint(std::uint16_t index, std::span<std::uint8_t> record) override;
    Task::TaskResult eraseWaypoints() override;
    Task::TaskResult setWaypoint(std::span<const std::uint8_t> record) override;
    Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data) override;
    Task::TaskResult finalizePmem(std::uint32_t address) override;

    Task::TaskResult writePmemRaw(std::uint32_t address, const std::uint8_t* data,
                                  std::uint32_t length) override;
    Task::TaskResult writePmemRawFinalize(std::uint32_t address) override;

  private:
    KestivaDevice& mDevice;
};

} // namespace Ostrel
} // namespace Duraridev
