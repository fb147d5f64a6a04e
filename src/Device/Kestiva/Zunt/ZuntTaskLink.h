// ZuntWatchLink over the NSP command tasks of a watch of the family: every method runs its task
// on the calling thread against the device's NSP host.
#pragma once

#include "Device/Kestiva/Zunt/ZuntWatchLink.h"

#include <functional>

class KestivaDevice;

namespace Zunt
{

class ZuntTaskLink : public ZuntWatchLink
{
  public:
    // `device` must outlive the link and have its descriptors loaded before a TML operation.
    ZuntTaskLink(KestivaDevice& device, boost::filesystem::path dataDirectory);

    // Called with the weight of every new progress phase; none by default.
    void setProgressPhaseHook(std::function<void(std::uint64_t)> hook) { mPhaseHook = std::move(hook); }

    std::shared_ptr<BTML::TmlDescriptor> descriptors() override;
    std::uint32_t maxPacketDataLength() override;
    std::string model() override;
    std::string version() override;
    std::string serialNumber() override;
    bool supportsUtf8Encoding() override;
    bool needsWaypointMapping() override;
    boost::filesystem::path dataDirectory() override { return mDataDirectory; }

    Task::TaskResult readBinaryAreas(std::vector<std::uint8_t>& data) override;
    Task::TaskResult readPmemRaw(std::uint32_t address, std::uint32_t length,
                                 std::vector<std::uint8_t>& data) override;
    Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data,
                                  std::uint32_t timeout) override;
    Task::TaskResult finalizeWithChecksum(std::uint32_t address, const std::string& checksum) override;
    Task::TaskResult finalizeArray(const std::vector<FinalizeItem>& items,
                                   std::optional<std::uint32_t>& failedAddress) override;
    Task::TaskResult poiCount(std::uint32_t& count) override;
    Task::TaskResult loadPois(std::vector<std::uint8_t>& data) override;
    Task::TaskResult erasePois() override;
    Task::TaskResult savePois(std::span<const std::uint8_t> data) override;
    Task::TaskResult pathGet(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer) override;
    Task::TaskResult pathSet(std::span<const std::uint8_t> data) override;

    void newProgressPhase(std::uint64_t weight) override;
    // Through the log library's sync status, when the library runs.
    void recordSatelliteSync(int group) override;

  private:
    KestivaDevice& mDevice;
    boost::filesystem::path mDataDirectory;
    std::function<void(std::uint64_t)> mPhaseHook;
};

} // namespace Zunt
