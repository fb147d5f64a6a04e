// The settings document of the ZAR dive computer models and the personal-information area.
//
// Personal-information area, 40 bytes of EEPROM (0x168 in the upgrade generation, 0x15E in the
// others): the owner's text, ended by a zero byte; erased memory reads 0xFF, which also ends the
// text. At most 39 text bytes, taken as they stand (no character-set conversion).
#include "Common/debug.h"
#include "Common/version.h"
#include "Device/DiveZar/DiveModelBase.h"

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <string>

namespace pt = boost::property_tree;

DeviceResult DiveModelBase::readPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info)
{
    constexpr unsigned kSize = Tuvaro::DiveComputer::PersonalInfo::kSize;
    // One byte more than the area, always zero: the text is ended even when the area holds
    // neither 0 nor 0xFF.
    char area[kSize + 1] = {};
    const DeviceResult result =
        readEeprom(personalInfoAddress(), reinterpret_cast<std::uint8_t*>(area), kSize);
    if (result != DEVICE_RESULT_OK)
        return result;
    info = Tuvaro::DiveComputer::PersonalInfo(area);
    return DEVICE_RESULT_OK;
}

DeviceResult DiveModelBase::writePersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info)
{
    auto bytes = info.toBytes();
    return writeEeprom(personalInfoAddress(), bytes.data(), std::uint32_t(bytes.size()));
}

bool DiveModelBase::getPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info)
{
    return readPersonalInfo(info) == DEVICE_RESULT_OK;
}

bool DiveModelBase::setPersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info)
{
    return writePersonalInfo(info) == DEVICE_RESULT_OK;
}

DeviceResult DiveModelBase::loadSettings(pt::ptree& tree)
{
    pt::ptree& document = tree.add("tml", "");

    pt::ptree settings;
    settings.add("DeviceSettings.Device.Name", historyModelText());
    settings.add("DeviceSettings.Device.SerialNumber", getSerialNumber());
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    settings.add("DeviceSettings.Device.Info.SW",
                 std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
    Tuvaro::DiveComputer::PersonalInfo info("");
    DeviceResult result = readPersonalInfo(info);
    if (result != DEVICE_RESULT_OK)
        DBG_ERROR("loadSettings: the personal information was not read (%d)", int(result));
    settings.add("DeviceSettings.PersonalInfo", info.c_str());
    tree.put_child("tml", settings);

    pt::ptree history;
    if (!addHistoryTree(history, true)) {
        DBG_ERROR("loadSettings: the device did not answer a history read");
        if (result == DEVICE_RESULT_OK)
            result = DEVICE_RESULT_ERROR;
    }
    tree.add_child("tml.DeviceHistory", history);

    document.put("<xmlattr>.Version", Vermila::getVersionString());
    document.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    document.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    document.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    document.put("<xmlattr>.xmlns", Vermila::kTmlNamespace);
    return result;
}

DeviceResult DiveModelBase::saveSettings(const pt::ptree& tree)
{
    const pt::ptree settings = tree.get_child("tml.DeviceSettings", tree);
    const std::string text = settings.get<std::string>("PersonalInfo");
    const Tuvaro::DiveComputer::PersonalInfo info(text.c_str());
    const DeviceResult result = writePersonalInfo(info);
    if (result != DEVICE_RESULT_OK)
        DBG_ERROR("saveSettings: the personal information was not written (%d)", int(result));
    return result;
}
