// The smallest watch of the family: it learns its memory sizes from the watch's configuration
// answer (TML "tml.DeviceConfiguration.SubdeviceConfiguration", one "Memory" {Type, Bytes} per
// memory) and has no settings or whole-device transfers. Registered as "Corboot", "Corbelt"
// and "Mivor".
//
// Threading: no lock; one thread drives a device at a time.
#pragma once

#include "Device/Kestiva/KestivaDevice.h"

#include <map>
#include <string>

class MivorDevice : public KestivaDevice
{
  public:
    static EndDevice* create(void* host);
    static EndDevice* create(void* host, DeviceInfoCache& cache);

    explicit MivorDevice(std::shared_ptr<Duraridev::NspHost> host);
    MivorDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~MivorDevice() override;

    // Sets the persistent-memory area length from the external flash size.
    void start() override;
    std::string getClassName() override { return "MivorDevice"; }

    std::uint32_t getRamSize() override;
    std::uint32_t getFlashSize() override;
    // NOR flash, or NAND flash when the watch reports no NOR flash.
    std::uint32_t getExtFlashSize() override;
    std::uint32_t getEepromSize() override;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;

    // The size of a memory type ("RAM", "ROM", "NORFLASH", "NANDFLASH", "EEPROM"); 0 when
    // unknown. The first query reads the sizes from the watch, unless it has the option
    // "firmware.upload"; an empty answer is asked for again at the next query.
    virtual int getMemorySize(const std::string& type);
    virtual void readMemorySizesFromDevice();
    // The sizes of the configuration answer (TML text) by memory type; entries without a type
    // or a usable size are left out, and a text that is no TML gives none.
    static std::map<std::string, int> parseMemorySizes(const std::string& answer);

  private:
    std::map<std::string, int> mMemorySizes;
};
