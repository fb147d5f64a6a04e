// The first generation of the ZAR dive computers (32,768 bytes of memory): the base FirstGenVk
// and the models Vk2, Vk5 and Vk7; their header layout is in OldHeader.h.
#pragma once

#include "Device/DiveZar/DiveModelCreate.h"
#include "Device/DiveZar/FirstGenVk/OldHeader.h"

class FirstGenVk : public DiveModelBase
{
  public:
    explicit FirstGenVk(std::shared_ptr<Duraridev::ZarHost> host);
    FirstGenVk(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    FirstGenVk(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~FirstGenVk() override;

    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const override;

  protected:
    std::uint8_t historyCheckStart() const override { return 0; }
};

class Vk2 : public FirstGenVk
{
  public:
    explicit Vk2(std::shared_ptr<Duraridev::ZarHost> host);
    Vk2(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Vk2(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Vk2() override;
    DIVE_MODEL_CREATORS(Vk2)

    bool isValid() override { return true; }
    std::string getClassName() override { return "Vk2"; }
    std::string getDeviceFamily() override { return "Vk2"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    // The 17-byte free-dive block at 0x96 (no check byte): u16 deepest depth (cm), u8 h m s,
    // u16 longest depth, u8 h m s, u32 total time, u16 dives, 1 spare.
    bool getFreeDiveHistory(Tuvaro::DiveComputer::FreeDiveHistory& history);

    static const DiveDeviceConfig configM;

  protected:
    bool addFreeDiveHistory(ptree& histories) override;
};

class Vk5 : public FirstGenVk
{
  public:
    explicit Vk5(std::shared_ptr<Duraridev::ZarHost> host);
    Vk5(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Vk5(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Vk5() override;
    DIVE_MODEL_CREATORS(Vk5)

    std::string getClassName() override { return "Vk5"; }
    std::string getDeviceFamily() override { return "Vk5"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }

    static const DiveDeviceConfig configM;
};

class Vk7 : public FirstGenVk
{
  public:
    explicit Vk7(std::shared_ptr<Duraridev::ZarHost> host);
    Vk7(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Vk7(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Vk7() override;
    DIVE_MODEL_CREATORS(Vk7)

    std::string getClassName() override { return "Vk7"; }
    std::string getDeviceFamily() override { return "Vk7"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }

    static const DiveDeviceConfig configM;
};
