/*
 * Saves a device's settings into a property tree before a firmware update and writes them back
 * afterwards; it also sets the device clock and reads a single markup element. Devices are reached
 * through EndDevice and, by dynamic_cast, through the optional SettingsMarkupDevice and
 * BinaryAreaDevice interfaces; a step that needs an interface the device lacks is skipped. On
 * restore, restoreBinaryAreas first reconciles the saved binary areas with the ones the device now
 * reports, then replaces the device's whole tree and saves it. No state is kept between calls.
 */
#include "Firmware/FirmwareUpdate.h"

#include "Common/DateTime.h"
#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <set>
#include <sstream>

namespace Util
{

using boost::property_tree::ptree;

SettingsMarkupDevice::~SettingsMarkupDevice() = default;
BinaryAreaDevice::~BinaryAreaDevice() = default;

const ptree* BinaryAreaDevice::findBinaryArea(bool& found, const ptree& areas, const std::string& name)
{
    // found is cleared first, so it is false on every path that returns null.
    found = false;
    if (const auto list = areas.get_child_optional("tml.BinaryDataAreas")) {
        // Children are matched by their Name whatever their key, and the first match wins.
        for (const auto& child : *list) {
            if (child.second.get<std::string>("Name", "") == name) {
                found = true;
                return &child.second;
            }
        }
    }
    DBG_DEBUG("findBinaryArea: no such area found (%s).", name.c_str());
    return nullptr;
}

DeviceResult saveSettings(const std::shared_ptr<EndDevice>& device, ptree& tree)
{
    // The information tree is added before the device call, so it stays in the tree even when
    // loadSettings fails; that call's result is returned unchanged.
    tree.put_child("device", device->getDeviceInfoTree());
    return device->loadSettings(tree);
}

namespace
{

void updateBinaryAreaList(EndDevice& device, ptree& tree)
{
    auto* areaDevice = dynamic_cast<BinaryAreaDevice*>(&device);
    if (!areaDevice)
        return;
    ptree current;
    // If the current areas cannot be read, the saved list is left as it is instead of being
    // pruned.
    if (areaDevice->getBinaryAreas(current) != DEVICE_RESULT_OK)
        return;
    // get_child throws when the path is missing; restoreBinaryAreas calls this only after checking
    // that the path exists.
    ptree& saved = tree.get_child("tml.BinaryDataAreas");
    // Names are collected here and erased after the loop, because erasing inside the range-for
    // would invalidate its iterator.
    std::set<std::string> removed;
    for (auto& child : saved) {
        if (child.first != "BinaryDataArea")
            continue;
        const std::string name = child.second.get<std::string>("Name", "");
        if (name.empty())
            continue;
        bool found = false;
        const ptree* now = areaDevice->findBinaryArea(found, current, name);
        if (!found || !now) {
            DBG_DEBUG("SyncServiceImplementation: firmwareUpdate: BinaryArea %s not available anymore",
                      name.c_str());
            removed.insert(name);
            continue;
        }
        // A missing Size reads as 0. Example: a saved Size of 4096 against a current Size of 8192
        // drops the area.
        const auto savedSize = child.second.get<std::uint32_t>("Size", 0);
        const auto currentSize = now->get<std::uint32_t>("Size", 0);
        if (savedSize != currentSize) {
            DBG_DEBUG(
                "SyncServiceImplementation: firmwareUpdate: Size of the BinaryArea %s has changed (%u -> %u)",
                name.c_str(), savedSize, currentSize);
            removed.insert(name);
            continue;
        }
        const auto savedAddress = child.second.get<std::uint32_t>("Address", 0);
        const auto currentAddress = now->get<std::uint32_t>("Address", 0);
        if (savedAddress != currentAddress) {
            DBG_DEBUG("SyncServiceImplementation: firmwareUpdate: Address of the BinaryArea %s has changed "
                      "(%u -> %u)",
                      name.c_str(), savedAddress, currentAddress);
            // A moved area keeps its saved entry and only takes the new address.
            child.second.put("Address", currentAddress);
        }
    }
    if (removed.empty())
        return;
    // Every child whose Name is in the set is erased, including duplicates and children under
    // another key.
    for (auto it = saved.begin(); it != saved.end();) {
        if (removed.count(it->second.get<std::string>("Name", "")))
            it = saved.erase(it);
        else
            ++it;
    }
}

} // namespace

DeviceResult restoreBinaryAreas(const std::shared_ptr<EndDevice>& device, ptree& tree)
{
    DBG_INFO("SyncServiceImplementation: firmwareUpdate: restoring settings to device");
    try {
        if (tree.get_child_optional("tml.BinaryDataAreas"))
            updateBinaryAreaList(*device, tree);
        // The whole tree, including the adjusted area list, replaces the device's state before
        // saveDevice writes it.
        device->getDeviceTree() = tree;
        return device->saveDevice();
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation: got exception during settings restore: %s", e.what());
        // The settings did not reach the device: report it, so the update is not taken as done.
        return DEVICE_RESULT_ERROR;
    }
}

void restoreSettings(const std::shared_ptr<EndDevice>& device, const ptree& tree,
                     const std::string& timelinePart, const std::string& deviceHistory)
{
    DBG_INFO("SyncServiceImplementation::updateFirmware restoring tml path");
    // An empty tree means no settings were saved, so only the markup parts are written.
    if (!tree.empty()) {
        // This is the device's own saveSettings, not the free function above.
        const DeviceResult r = device->saveSettings(tree);
        if (r != DEVICE_RESULT_OK)
            DBG_ERROR(
                "SyncServiceImplementation::updateFirmware Failed to set 'tml.DeviceSettings. Error(%d)",
                static_cast<int>(r));
    }
    auto* markup = dynamic_cast<SettingsMarkupDevice*>(device.get());
    if (!markup) {
        DBG_ERROR(
            "SyncServiceImplementation::updateFirmware device class type %s does not support tml Writing.",
            device->getClassName().c_str());
        return;
    }
    // Each markup part is sent separately, and only when it is not empty; if one fails, the other
    // is still sent.
    if (!timelinePart.empty()) {
        const DeviceResult r = markup->setTmlData(timelinePart);
        if (r != DEVICE_RESULT_OK)
            DBG_ERROR("SyncServiceImplementation::updateFirmware Failed to set 'tml.TimelinePart. Error(%d)",
                      static_cast<int>(r));
    }
    if (!deviceHistory.empty()) {
        const DeviceResult r = markup->setTmlData(deviceHistory);
        if (r != DEVICE_RESULT_OK)
            DBG_ERROR("SyncServiceImplementation::updateFirmware Failed to set 'tml.DeviceHistory. Error(%d)",
                      static_cast<int>(r));
    }
}

int syncDeviceTime(const std::shared_ptr<EndDevice>& device)
{
    if (!device)
        return 404;
    ::tzset();
    const boost::posix_time::ptime local = boost::posix_time::second_clock::local_time();
    const boost::posix_time::ptime utc = boost::posix_time::second_clock::universal_time();
    DBG_INFO("SyncServiceImplementation: Setting device time to %s", Util::TimeToString(local, true).c_str());
    // The device gets both local and UTC time, each taken from its own clock read.
    const DeviceResult r = device->setDateAndTime(local, utc);
    if (r == DEVICE_RESULT_OK)
        return 200;
    // An unsupported call is logged only as information, but it still returns 417.
    if (r == DEVICE_RESULT_NOT_SUPPORTED)
        DBG_INFO("SyncServiceImplementation: Device (%s) does not support time setting.",
                 device->getSerialNumber().c_str());
    else
        DBG_ERROR("SyncServiceImplementation: Device (%s) time setting failed.",
                  device->getSerialNumber().c_str());
    return 417;
}

std::string getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& path)
{
    auto* markup = dynamic_cast<SettingsMarkupDevice*>(device.get());
    if (!markup) {
        DBG_ERROR(
            "SyncServiceImplementation::updateFirmware device class type %s does not support tml Reading.",
            device->getClassName().c_str());
        return std::string();
    }
    std::string answer;
    // The result of getTmlData is not checked; the close-tag test below decides what is returned.
    markup->getTmlData("<tml." + path + "/>", answer);
    std::istringstream in(answer);
    std::stringstream rest, element;
    Util::streamNodeSlice(path, in, rest, element, true);
    // The slice always starts with the open tag; only an element that was closed was found.
    const std::string text = element.str();
    const std::string closeTag = "</" + path + ">";
    // Example: for path "DeviceSettings" the element counts as found only when the slice ends with
    // "</DeviceSettings>".
    const bool found = text.size() >= closeTag.size() &&
                       text.compare(text.size() - closeTag.size(), closeTag.size(), closeTag) == 0;
    return found ? "<tml>" + text + "</tml>" : std::string();
}

} // namespace Util
