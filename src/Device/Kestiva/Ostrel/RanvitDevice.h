// The GPS pod of the watch platform: exercise logs, one setting (its tones mode, taken from the
// first custom sport mode), custom modes and satellite-prediction data.
//
// Its settings record is the 70-byte record of the Ostrel firmware 1.8 layout, of which it maps
// one byte:
//   26  u8  "device.audio.tones.tonesmode"
// every other byte is written as 0. Memory: RAM 16384, flash 262144, external flash 4194304.
//
// Threading: no lock; every operation runs its commands on the calling thread.
#pragma once

#include "Device/Kestiva/KestivaDevice.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

class RanvitDevice : public KestivaDevice
{
  public:
    static constexpr std::size_t kTonesModeOffset = 26;

    static EndDevice* create(void* host, DeviceInfoCache& cache);
    static EndDevice* create(void* host);

    explicit RanvitDevice(std::shared_ptr<Duraridev::NspHost> host);
    RanvitDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~RanvitDevice() override;

    std::string getClassName() override { return "RanvitDevice"; }
    std::uint32_t getRamSize() override { return 16384; }
    std::uint32_t getFlashSize() override { return 262144; }
    std::uint32_t getExtFlashSize() override { return 4194304; }

    // Adds "settings" with the tones mode (a second load replaces it); no waypoints.
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    // Writes the record only when the tree carries the first custom mode's tones mode
    // ("custom_modes.custom_mode.settings.tonesmode": 0..255, anything else 1).
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    // "device", "settings" and every new exercise log (full dump reader, without the header's
    // ascent and descent keys); the logs are not marked synced.
    DeviceResult loadDevice() override;
    // Settings, then custom modes; no waypoints are erased.
    DeviceResult saveDevice() override;
    // Write-SGEE and activate-SGEE commands with all the data. Overrides the base's one
    // satellite-data operation.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override;

    // Erase, write and validate custom modes.
    DeviceResult saveCustomModes(const boost::property_tree::ptree& tree);
};
