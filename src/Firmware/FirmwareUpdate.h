// Settings backup and restore around a firmware update (run by the sync engine on the job
// thread that owns the device; no locks, device calls are synchronous).
//
// The settings tree: "device" (the device's information tree), the device's own settings paths
// and, for devices with binary data areas, "tml.BinaryDataAreas" with "BinaryDataArea"
// children ("Name", "Size", "Address").
#pragma once

#include "Device/DeviceResult.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

class EndDevice;

namespace Util
{

// The markup-data access of the watch family whose timeline part and history are written back
// as TML text after an update. The family's base class (KestivaDevice, a module above this one)
// implements it; no other device takes them.
class SettingsMarkupDevice
{
  public:
    virtual ~SettingsMarkupDevice();
    // Asks for the markup named by query ("<tml." + path + "/>") and stores the answer text.
    virtual DeviceResult getTmlData(const std::string& query, std::string& answer) = 0;
    virtual DeviceResult setTmlData(const std::string& text) = 0;
};

// The binary data areas of the one watch model that has them (ZuntDevice implements it): its
// saved areas are checked against the new firmware's before they are written back.
class BinaryAreaDevice
{
  public:
    virtual ~BinaryAreaDevice();
    // Reads the current areas into tree ("tml.BinaryDataAreas").
    virtual DeviceResult getBinaryAreas(boost::property_tree::ptree& tree) = 0;
    // The "tml.BinaryDataAreas" child of areas whose "Name" is name; found tells whether
    // there is one (null otherwise).
    const boost::property_tree::ptree* findBinaryArea(bool& found, const boost::property_tree::ptree& areas,
                                                      const std::string& name);
};

// Puts the device's information tree under "device" and adds its current settings.
DeviceResult saveSettings(const std::shared_ptr<EndDevice>& device, boost::property_tree::ptree& tree);
// Adjusts the saved binary areas to the device's current ones (areas gone or resized are
// dropped, moved ones take the new address), makes the tree the device's state and writes it.
// Returns the device's result, or DEVICE_RESULT_ERROR when an exception ended the restore.
DeviceResult restoreBinaryAreas(const std::shared_ptr<EndDevice>& device, boost::property_tree::ptree& tree);
// Writes the settings, then the timeline part and the device history (markup texts); failures
// are logged and the next part is written.
void restoreSettings(const std::shared_ptr<EndDevice>& device, const boost::property_tree::ptree& tree,
                     const std::string& timelinePart, const std::string& deviceHistory);
// 200 done, 404 no device, 417 the device did not take the time.
int syncDeviceTime(const std::shared_ptr<EndDevice>& device);
// "<tml>" + the element named path + "</tml>", or empty text.
std::string getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& path);

} // namespace Util
