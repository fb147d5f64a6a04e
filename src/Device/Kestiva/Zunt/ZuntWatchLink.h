// What the Zunt watch's binary areas, points of interest, credentials and satellite data need
// of the watch. The device class implements it over its NSP command tasks (ZuntTaskLink is that
// implementation over any watch of the family); the units of this folder talk to the watch only
// through it, so tests drive them with a fake and with the simulator alike.
//
// Every command method runs one command synchronously on the calling thread and returns the
// task's result; nothing is retried here. Buffers are borrowed for the duration of the call;
// output vectors are replaced only on TASK_RESULT_OK.
#pragma once

#include "Tasks/DeviceTask.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace BTML
{
class TmlDescriptor;
}

namespace Zunt
{

class ZuntWatchLink
{
  public:
    struct FinalizeItem {
        std::uint32_t address = 0;
        std::string checksum; // 64 hexadecimal digits
    };

    virtual ~ZuntWatchLink() = default;

    // ---- facts about the watch; valid once its descriptors and identity are loaded ----
    // The descriptor set of the watch's TML paths; null when none is loaded.
    virtual std::shared_ptr<BTML::TmlDescriptor> descriptors() = 0;
    // Largest data part of one NSP packet.
    virtual std::uint32_t maxPacketDataLength() = 0;
    virtual std::string model() = 0;
    // The embedded-software version as text ("1.2.3").
    virtual std::string version() = 0;
    virtual std::string serialNumber() = 0;
    virtual bool supportsUtf8Encoding() = 0;
    virtual bool needsWaypointMapping() = 0;
    // The library's data directory: the only place area image files are written, read and
    // deleted.
    virtual boost::filesystem::path dataDirectory() = 0;

    // ---- commands (message 11 sub-ids; message 18 paths) ----
    // 11/33: the area list as an encoded TML message.
    virtual Task::TaskResult readBinaryAreas(std::vector<std::uint8_t>& data) = 0;
    // 11/23: `length` bytes of persistent memory at `address`.
    virtual Task::TaskResult readPmemRaw(std::uint32_t address, std::uint32_t length,
                                         std::vector<std::uint8_t>& data) = 0;
    // 11/22: the bytes at `address`; `timeout` milliseconds per packet.
    virtual Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data,
                                          std::uint32_t timeout) = 0;
    // 11/24: finalises the area at `address` with the checksum text.
    virtual Task::TaskResult finalizeWithChecksum(std::uint32_t address, const std::string& checksum) = 0;
    // 11/39: finalises up to 28 areas at once. On TASK_RESULT_OK, `failedAddress` holds the
    // first area the watch refused, if any.
    virtual Task::TaskResult finalizeArray(const std::vector<FinalizeItem>& items,
                                           std::optional<std::uint32_t>& failedAddress) = 0;
    // 11/2: the number of points of interest.
    virtual Task::TaskResult poiCount(std::uint32_t& count) = 0;
    // 11/36: the points as an encoded TML message.
    virtual Task::TaskResult loadPois(std::vector<std::uint8_t>& data) = 0;
    // 11/4: erases every point.
    virtual Task::TaskResult erasePois() = 0;
    // 11/37: writes an encoded TML message of points.
    virtual Task::TaskResult savePois(std::span<const std::uint8_t> data) = 0;
    // 18/0: the answer to an encoded query.
    virtual Task::TaskResult pathGet(std::span<const std::uint8_t> query,
                                     std::vector<std::uint8_t>& answer) = 0;
    // 18/1: writes an encoded TML message.
    virtual Task::TaskResult pathSet(std::span<const std::uint8_t> data) = 0;

    // ---- host-side bookkeeping ----
    // A new phase of the progress report, weighted by the bytes it moves.
    virtual void newProgressPhase(std::uint64_t weight) { (void)weight; }
    // Records a successful sync of a satellite-data group (4 GPS, 8 GLONASS) for the watch.
    virtual void recordSatelliteSync(int group) { (void)group; }
};

} // namespace Zunt
