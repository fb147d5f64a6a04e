/*
 * Defines the firmware-generation subclasses as a chain, 2.0 then 1.8 then 1.5 then 1.0, each
 * constructor passing the host and cache to its parent, so each older generation keeps the
 * overrides of the newer legacy ones unless it replaces them. Each generation checks its own
 * firmware through legacyIsValid. 2.0, 1.8 and 1.5 name their own settings layout for load and
 * save, while 1.0 inherits the 1.5 layout. From 1.8 down, satellite data and custom modes use
 * dedicated commands and rules are skipped; from 1.5 down, routes are skipped; 1.0 also reads and
 * writes waypoints through the legacy helpers.
 */
#include "Device/Kestiva/Ostrel/OstrelLegacyDevices.h"

#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/Ostrel/OstrelDeviceLink.h"
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"
#include "Duraridev/Protocol/NspHost.h"

#include <boost/property_tree/ptree.hpp>

namespace pt = boost::property_tree;
using namespace Duraridev::Ostrel;

namespace
{

// The new shared_ptr takes ownership of the raw host and deletes it when the last copy is
// released. The pointer must not already be owned elsewhere.
std::shared_ptr<Duraridev::NspHost> sharedHost(void* host)
{
    return std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host));
}

} // namespace

// ---- 2.0 ----

EndDevice* OstrelDevice_Legacy_2_0::create(void* host, DeviceInfoCache& cache)
{
    // Uses the cache-taking constructor, so the cache reaches OstrelDevice through the parent
    // chain.
    return new OstrelDevice_Legacy_2_0(sharedHost(host), cache);
}

OstrelDevice_Legacy_2_0::OstrelDevice_Legacy_2_0(std::shared_ptr<Duraridev::NspHost> host,
                                                 DeviceInfoCache& cache)
    : OstrelDevice(std::move(host), cache)
{
    DBG_DEBUG("OstrelDevice_Legacy_2_0: settings struct size %d (newest one %d)",
              static_cast<int>(kLegacy20SettingsSetSize), static_cast<int>(kSettingsSetSize));
}

OstrelDevice_Legacy_2_0::~OstrelDevice_Legacy_2_0() = default;

// Calls NspEndDevice::isValid by its qualified name, so it does not re-enter a generation's
// overridden isValid. The device is queried only when no identity is held. A failed query or
// version read returns false before legacyFirmwareMatches is consulted.
bool OstrelDevice_Legacy_2_0::legacyIsValid(OstrelGeneration generation)
{
    const std::string name = getClassName();
    // These zeros are only initial values; they are compared only after getSoftwareVersion has
    // succeeded.
    int major = 0, minor = 0, patch = 0;
    if ((NspEndDevice::isValid() || queryDevice()) && getSoftwareVersion(&major, &minor, &patch) &&
        legacyFirmwareMatches(generation, major, minor)) {
        DBG_TRACE("%s::isValid: valid legacy class for device", name.c_str());
        return true;
    }
    DBG_INFO("%s::isValid: not correct legacy class for device", name.c_str());
    return false;
}

bool OstrelDevice_Legacy_2_0::isValid()
{
    return legacyIsValid(OstrelGeneration::Legacy_2_0);
}

const SettingsLayout& OstrelDevice_Legacy_2_0::settingsRecordLayout()
{
    return settingsLayout(SettingsSetKind::Legacy_2_0);
}

// Load and save pass the layout directly to the shared record routines instead of going through
// the virtual settingsRecordLayout.
DeviceResult OstrelDevice_Legacy_2_0::loadSettings(pt::ptree& tree)
{
    return loadSettingsRecord(settingsLayout(SettingsSetKind::Legacy_2_0), tree);
}

DeviceResult OstrelDevice_Legacy_2_0::saveSettings(const pt::ptree& tree)
{
    // The stack record supplies a buffer of this generation's size, and `write` is true, so the
    // filled record is sent.
    Legacy_2_0_SettingsSet record;
    return saveSettingsRecord(settingsLayout(SettingsSetKind::Legacy_2_0), tree, record.bytes.data(), true);
}

// ---- 1.8 ----

EndDevice* OstrelDevice_Legacy_1_8::create(void* host, DeviceInfoCache& cache)
{
    return new OstrelDevice_Legacy_1_8(sharedHost(host), cache);
}

OstrelDevice_Legacy_1_8::OstrelDevice_Legacy_1_8(std::shared_ptr<Duraridev::NspHost> host,
                                                 DeviceInfoCache& cache)
    : OstrelDevice_Legacy_2_0(std::move(host), cache)
{
    DBG_DEBUG("OstrelDevice_Legacy_1_8: settings struct size %d (newest one %d)",
              static_cast<int>(kLegacy18SettingsSetSize), static_cast<int>(kSettingsSetSize));
}

OstrelDevice_Legacy_1_8::~OstrelDevice_Legacy_1_8() = default;

bool OstrelDevice_Legacy_1_8::isValid()
{
    return legacyIsValid(OstrelGeneration::Legacy_1_8);
}

const SettingsLayout& OstrelDevice_Legacy_1_8::settingsRecordLayout()
{
    return settingsLayout(SettingsSetKind::Legacy_1_8);
}

DeviceResult OstrelDevice_Legacy_1_8::loadSettings(pt::ptree& tree)
{
    return loadSettingsRecord(settingsLayout(SettingsSetKind::Legacy_1_8), tree);
}

DeviceResult OstrelDevice_Legacy_1_8::saveSettings(const pt::ptree& tree)
{
    Legacy_1_8_SettingsSet record;
    return saveSettingsRecord(settingsLayout(SettingsSetKind::Legacy_1_8), tree, record.bytes.data(), true);
}

// Replaces the base write of the satellite-data area with writeSgeeByCommand; 1.5 and 1.0 inherit
// this.
DeviceResult OstrelDevice_Legacy_1_8::updateSgee(const std::uint8_t* data, std::size_t length)
{
    return writeSgeeByCommand(data, length);
}

// Conversion runs before the erase, so a tree that does not convert leaves the watch's modes
// untouched. After that, erase, write and validate each run only if the step before succeeded.
DeviceResult OstrelDevice_Legacy_1_8::saveCustomModes(const pt::ptree& tree)
{
    const std::string name = getClassName();
    OstrelCustomModeConverter converter(this, "");
    if (!converter.convertTreeToDevice(tree))
        return DEVICE_RESULT_ERROR;
    DBG_DEBUG("%s::saveCustomModes: Erasing old custom modes", name.c_str());
    Task::NSP::NspTaskEraseCustomModes erase(this);
    Task::TaskResult result = erase.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::saveCustomModes: EraseCustomModes::Error: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    DBG_DEBUG("%s::saveCustomModes: Erasing done, writing new modes.", name.c_str());
    Task::NSP::NspTaskWriteCustomModes write(converter.getBinaryDeviceData(),
                                             converter.getBinaryDeviceDataLength(), this);
    result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("WriteCustomModes::Error: %s", Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    DBG_DEBUG("%s::saveCustomModes: Writing done. Validating custom modes.", name.c_str());
    Task::NSP::NspTaskValidateCustomModes validate(this);
    result = validate.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("ValidateCustomModes::Error: %s", Task::DeviceTask::taskResultStr(result));
        // A validation failure maps to NOT_VALID_DATA rather than to the task result, unlike the
        // erase and write failures above.
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    DBG_DEBUG("%s::saveCustomModes: Validation ok, saving custom modes done.", name.c_str());
    return DEVICE_RESULT_OK;
}

// Returning OK lets saveDevice continue to the training program; 1.5 and 1.0 inherit this skip.
DeviceResult OstrelDevice_Legacy_1_8::saveRules(const pt::ptree&)
{
    DBG_DEBUG("%s::saveRules: not saving rules because they are not supported by this device version.",
              getClassName().c_str());
    return DEVICE_RESULT_OK;
}

// ---- 1.5 ----

EndDevice* OstrelDevice_Legacy_1_5::create(void* host, DeviceInfoCache& cache)
{
    return new OstrelDevice_Legacy_1_5(sharedHost(host), cache);
}

OstrelDevice_Legacy_1_5::OstrelDevice_Legacy_1_5(std::shared_ptr<Duraridev::NspHost> host,
                                                 DeviceInfoCache& cache)
    : OstrelDevice_Legacy_1_8(std::move(host), cache)
{
    DBG_DEBUG("OstrelDevice_Legacy_1_5: settings struct size %d (newest one %d)",
              static_cast<int>(kLegacy15SettingsSetSize), static_cast<int>(kSettingsSetSize));
}

OstrelDevice_Legacy_1_5::~OstrelDevice_Legacy_1_5() = default;

bool OstrelDevice_Legacy_1_5::isValid()
{
    return legacyIsValid(OstrelGeneration::Legacy_1_5);
}

const SettingsLayout& OstrelDevice_Legacy_1_5::settingsRecordLayout()
{
    return settingsLayout(SettingsSetKind::Legacy_1_5);
}

DeviceResult OstrelDevice_Legacy_1_5::loadSettings(pt::ptree& tree)
{
    return loadSettingsRecord(settingsLayout(SettingsSetKind::Legacy_1_5), tree);
}

DeviceResult OstrelDevice_Legacy_1_5::saveSettings(const pt::ptree& tree)
{
    Legacy_1_5_SettingsSet record;
    return saveSettingsRecord(settingsLayout(SettingsSetKind::Legacy_1_5), tree, record.bytes.data(), true);
}

// Only the one-argument saveRoutes and clearRoutes are stubbed to return OK; the image-building
// route overloads are still the base ones.
DeviceResult OstrelDevice_Legacy_1_5::saveRoutes(const pt::ptree&)
{
    DBG_DEBUG("OstrelDevice_Legacy_1_5::saveRoutes: not saving because routes not available in 1.5");
    return DEVICE_RESULT_OK;
}

DeviceResult OstrelDevice_Legacy_1_5::clearRoutes()
{
    DBG_DEBUG("OstrelDevice_Legacy_1_5::clearRoutes: not clearing because routes not available in 1.5");
    return DEVICE_RESULT_OK;
}

// ---- 1.0 ----

EndDevice* OstrelDevice_Legacy_1_0::create(void* host, DeviceInfoCache& cache)
{
    return new OstrelDevice_Legacy_1_0(sharedHost(host), cache);
}

OstrelDevice_Legacy_1_0::OstrelDevice_Legacy_1_0(std::shared_ptr<Duraridev::NspHost> host,
                                                 DeviceInfoCache& cache)
    : OstrelDevice_Legacy_1_5(std::move(host), cache)
{
}

OstrelDevice_Legacy_1_0::~OstrelDevice_Legacy_1_0() = default;

bool OstrelDevice_Legacy_1_0::isValid()
{
    return legacyIsValid(OstrelGeneration::Legacy_1_0);
}

// Each call makes its own link and passes true to the shared waypoint loader.
pt::ptree OstrelDevice_Legacy_1_0::loadWaypoints()
{
    OstrelDeviceLink link(*this);
    return Duraridev::Ostrel::loadWaypoints(link, true);
}

// Waypoints are written through saveLegacyWaypoints instead of the base saveWaypoints path.
DeviceResult OstrelDevice_Legacy_1_0::saveWaypoints(const pt::ptree& waypoints)
{
    OstrelDeviceLink link(*this);
    return saveLegacyWaypoints(link, waypoints);
}
