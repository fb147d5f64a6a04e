// The second generation of the ZAR dive computers (32,768 bytes): the base SecondGenBig and the
// model Brenth3, which names the family member by the device id that the query leaves in the
// hardware version's major number. Header layout in FirstGenVk/OldHeader.h.
#pragma once

#include "Device/DiveZar/DiveModelCreate.h"
#include "Device/DiveZar/FirstGenVk/OldHeader.h"

class SecondGenBig : public DiveModelBase
{
  public:
    explicit SecondGenBig(std::shared_ptr<Duraridev::ZarHost> host);
    SecondGenBig(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    SecondGenBig(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~SecondGenBig() override;

    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;
    std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const override;
};

class Brenth3 : public SecondGenBig
{
  public:
    explicit Brenth3(std::shared_ptr<Duraridev::ZarHost> host);
    Brenth3(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Brenth3(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Brenth3() override;
    DIVE_MODEL_CREATORS(Brenth3)

    // Device id 16 "Tessel2", 17 "Brenth2", 19 "Tessel Lumo" (with their friendly names);
    // the id is then cleared, so a second call renames nothing.
    void start() override;
    std::string getClassName() override { return "Brenth3"; }
    std::string getDeviceFamily() override { return "Brenth3"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    DeviceResult saveDevice() override { return EndDevice::saveDevice(); }

    static const DiveDeviceConfig configM;

  protected:
    std::string historyModelText() override { return getName(); }
    // The settings document always shows a free-dive entry of zeros; nothing is read for it.
    bool addSettingsFreeDiveHistory(ptree& histories) override;
};
