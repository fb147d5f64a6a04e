// The Vk8 dive computer: closed-circuit gases, helium tissues and set points. Log header V1
// (tag 0x18922062, 260 bytes) and V2 (tag 0x18924062, 262 bytes); the layout is in
// Vk8Device.cpp.
#pragma once

#include "Device/DiveZar/DiveModelCreate.h"
#include "Device/DiveZar/VkUpgrade/VkUpgradeDevice.h"

class Vk8Device : public VkUpgradeDevice
{
  public:
    explicit Vk8Device(std::shared_ptr<Duraridev::ZarHost> host);
    Vk8Device(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Vk8Device(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Vk8Device() override;
    DIVE_MODEL_CREATORS(Vk8Device)

    std::string getClassName() override { return "Vk8Device"; }
    std::string getDeviceFamily() override { return "VK"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }

    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    std::uint16_t ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log);
    std::uint16_t ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log);
    // Gas-change block, 5 bytes: 0 flags (bits 0-3 gas index, 4-5 set-point kind: 0 none, 1 low,
    // 2 high, 3 custom; bit 6 automatic; bit 7 closed circuit), 1 and 2 transmitter bytes,
    // 3 pO2 (tenths of a bar), 4 seconds after the current sample.
    std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const override;
    // The position of a gas in "Diving.Gases", counted from 1: index + 1 outside CCR (mode 8);
    // in CCR a diluent (closed circuit) index + 2, a mixture index + 5.
    virtual int GasNumber(int index, bool closedCircuit, std::uint8_t mode) const;

    // The Vk8 keeps no free-dive totals: nothing is read and the record stays as it is.
    bool getFreeDiveHistory(Tuvaro::DiveComputer::FreeDiveHistory&) { return false; }

    static const DiveDeviceConfig configM;

  protected:
    std::string historyModelText() override { return "VK"; }
    bool addFreeDiveHistory(ptree&) override { return true; }
    const PlanTraits* planTraits() const override;

  private:
    struct Layout;
    std::uint16_t parseHeader(const Layout& layout, std::uint16_t offset, std::uint16_t remaining,
                              ptree& log);
};
