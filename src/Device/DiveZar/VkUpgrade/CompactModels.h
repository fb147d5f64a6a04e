// The upgrade-generation models with the compact log header: Vk2eDevice (V1 tag 0x1871C062, 102
// bytes; V2 tag 0x18724062, 110 bytes), Vk2rDevice (a Vk2e with its own names), Vk5eDevice (V1
// tags 0x1871C062, 108 bytes with two mixtures, and 0x1871C063, 114 bytes with three; V2 122
// bytes) and Vk7mDevice (tag 0x1871C062, 184 bytes, helium tissues, eight mixtures). The field
// offsets are in CompactModels.cpp.
#pragma once

#include "Device/DiveZar/DiveModelCreate.h"
#include "Device/DiveZar/VkUpgrade/VkUpgradeDevice.h"

#define DIVE_MODEL_CONSTRUCTORS(Class)                                                                       \
    explicit Class(std::shared_ptr<Duraridev::ZarHost> host);                                                \
    Class(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);                                 \
    Class(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);                      \
    ~Class() override;                                                                                       \
    DIVE_MODEL_CREATORS(Class)

class Vk2eDevice : public VkUpgradeDevice
{
  public:
    DIVE_MODEL_CONSTRUCTORS(Vk2eDevice)

    std::string getClassName() override { return "Vk2eDevice"; }
    std::string getDeviceFamily() override { return "Vk2e"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    std::uint16_t ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log);
    std::uint16_t ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log);

    static const DiveDeviceConfig configM;

  protected:
    std::string historyModelText() override { return getDeviceFamily(); }
    const PlanTraits* planTraits() const override;
};

class Vk2rDevice : public Vk2eDevice
{
  public:
    explicit Vk2rDevice(std::shared_ptr<Duraridev::ZarHost> host);
    Vk2rDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    ~Vk2rDevice() override;
    DIVE_MODEL_CREATORS(Vk2rDevice)

    std::string getClassName() override { return "Vk2rDevice"; }
    std::string getDeviceFamily() override { return "Vk2r"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }

    static const DiveDeviceConfig configM;
};

class Vk5eDevice : public VkUpgradeDevice
{
  public:
    DIVE_MODEL_CONSTRUCTORS(Vk5eDevice)

    std::string getClassName() override { return "Vk5eDevice"; }
    std::string getDeviceFamily() override { return "Vk5e"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    // Records the layout of the log in mLogHeaderV2 (an unknown tag leaves it as it was).
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    std::uint16_t ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log);
    std::uint16_t ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log);
    // In V2 logs a 5-byte record (0 bits 0-3 gas index, 4 seconds after the current sample)
    // that always starts a sample of its own; V1 logs use the base's 4-byte record.
    std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const override;

    bool mLogHeaderV2 = false;
    static const DiveDeviceConfig configM;

  protected:
    std::string historyModelText() override { return "Vk5e"; }
    const PlanTraits* planTraits() const override;
};

class Vk7mDevice : public VkUpgradeDevice
{
  public:
    DIVE_MODEL_CONSTRUCTORS(Vk7mDevice)

    std::string getClassName() override { return "Vk7mDevice"; }
    std::string getDeviceFamily() override { return "Vk7m"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;

    static const DiveDeviceConfig configM;

  protected:
    std::string historyModelText() override { return "Vk7m"; }
    const PlanTraits* planTraits() const override;
};
