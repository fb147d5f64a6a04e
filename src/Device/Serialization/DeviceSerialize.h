// A device's own tree and its settings as one XML document.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <ostream>

class EndDevice;

namespace Duraridev
{

class DeviceSerialize
{
  public:
    DeviceSerialize() = default;

    // The document: the root holds a copy of the device's own tree as "device", then whatever
    // the device's loadSettings adds; written as XML with the "utf-8" declaration and one tab
    // per level. False, with nothing written, when the device cannot load its settings.
    // Exceptions of the device pass to the caller. Runs on the thread that owns the device.
    bool serializeToXml(EndDevice* device, std::ostream& out);

  private:
    boost::property_tree::ptree mTree;
};

} // namespace Duraridev
