/*
 * Writes one device as an XML document holding its own tree under "device" plus whatever settings
 * it adds.
 */
#include "Device/Serialization/DeviceSerialize.h"

#include "Device/EndDevice.h"

#include <boost/property_tree/xml_parser.hpp>

namespace Duraridev
{

bool DeviceSerialize::serializeToXml(EndDevice* device, std::ostream& out)
{
    // Cleared on each call, so a reused serializer never carries nodes from an earlier device into
    // this document.
    mTree.clear();
    mTree.add_child("device", device->getDeviceTree());
    // A failed settings load returns false before anything is written to out.
    if (device->loadSettings(mTree) != DEVICE_RESULT_OK)
        return false;
    const auto settings = boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
    boost::property_tree::write_xml(out, mTree, settings);
    return true;
}

} // namespace Duraridev
