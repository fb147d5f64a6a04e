// The Ostrel watch line's older firmware generations, each derived from the next newer one:
//
//   OstrelDevice <- OstrelDevice_Legacy_2_0 <- _1_8 <- _1_5 <- _1_0
//
//   2.0-2.5  the 132-byte settings record
//   1.6-1.8  the 70-byte record; custom modes and satellite data through their own commands
//            (erase/write/validate, write/activate) instead of flash writes; no rule list
//   1.1-1.5  the 69-byte record; no route store
//   1.0      the 1.5 record; 34-byte waypoint records
//
// A class accepts a watch by its firmware's major and minor version only. Threading as
// OstrelDevice.
#pragma once

#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"

class OstrelDevice_Legacy_2_0 : public OstrelDevice
{
  public:
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    OstrelDevice_Legacy_2_0(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~OstrelDevice_Legacy_2_0() override;

    bool isValid() override;
    std::string getClassName() override { return "OstrelDevice_Legacy_2_0"; }
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    using OstrelDevice::saveSettings;

  protected:
    const Duraridev::Ostrel::SettingsLayout& settingsRecordLayout() override;
    // The firmware-version rule of every legacy class, with its own class name in the log.
    bool legacyIsValid(Duraridev::Ostrel::OstrelGeneration generation);
};

class OstrelDevice_Legacy_1_8 : public OstrelDevice_Legacy_2_0
{
  public:
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    OstrelDevice_Legacy_1_8(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~OstrelDevice_Legacy_1_8() override;

    bool isValid() override;
    std::string getClassName() override { return "OstrelDevice_Legacy_1_8"; }
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    using OstrelDevice::saveSettings;
    // Write-SGEE and activate-SGEE commands with all the data; no length limit, no finalize.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override;
    // Erase, write and validate custom modes; no length check, no flash address.
    DeviceResult saveCustomModes(const boost::property_tree::ptree& tree) override;
    // Not supported by this firmware: logged, DEVICE_RESULT_OK, nothing sent.
    DeviceResult saveRules(const boost::property_tree::ptree& rules) override;

  protected:
    const Duraridev::Ostrel::SettingsLayout& settingsRecordLayout() override;
};

class OstrelDevice_Legacy_1_5 : public OstrelDevice_Legacy_1_8
{
  public:
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    OstrelDevice_Legacy_1_5(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~OstrelDevice_Legacy_1_5() override;

    bool isValid() override;
    std::string getClassName() override { return "OstrelDevice_Legacy_1_5"; }
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    using OstrelDevice::saveSettings;
    // No route store: logged, DEVICE_RESULT_OK, nothing sent.
    DeviceResult saveRoutes(const boost::property_tree::ptree& routes) override;
    using OstrelDevice::saveRoutes;
    DeviceResult clearRoutes() override;

  protected:
    const Duraridev::Ostrel::SettingsLayout& settingsRecordLayout() override;
};

class OstrelDevice_Legacy_1_0 : public OstrelDevice_Legacy_1_5
{
  public:
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    OstrelDevice_Legacy_1_0(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    ~OstrelDevice_Legacy_1_0() override;

    bool isValid() override;
    std::string getClassName() override { return "OstrelDevice_Legacy_1_0"; }
    // The 34-byte waypoint records.
    boost::property_tree::ptree loadWaypoints() override;
    DeviceResult saveWaypoints(const boost::property_tree::ptree& waypoints) override;

  protected:
    bool legacyWaypointRecords() override { return true; }
};
