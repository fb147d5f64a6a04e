/*
 * Describes a USB device for discovery and matching: its ids, bus, bus location, node path, and a
 * UsbDriverData. The UsbDriverData keeps a counted reference to a back-end device through two
 * callbacks. Each UsbDriverData object holds exactly one reference from construction or copy until
 * its destructor runs, and assignment swaps the reference in an order that survives self-naming.
 * compare, copyTo and createMatchTree extend the base PortInfo behaviour with the USB fields.
 */
#include "Duraridev/Port/UsbPortInfo.h"

#include "Common/Exceptions.h"
#include "Common/StringConv.h"

#include <boost/property_tree/ptree.hpp>

namespace Duraridev
{

UsbDriverData::UsbDriverData(void* device, RefCallback release, RefCallback addRef, void* context)
    : platformDevice(device), releaseCallback(release), addRefCallback(addRef), callbackContext(context)
{
    // This reference is balanced by the release() in the destructor.
    this->addRef();
}

UsbDriverData::UsbDriverData(const UsbDriverData& other)
    : platformDevice(other.platformDevice), releaseCallback(other.releaseCallback),
      addRefCallback(other.addRefCallback), callbackContext(other.callbackContext)
{
    addRef();
}

UsbDriverData& UsbDriverData::operator=(const UsbDriverData& other)
{
    if (this == &other)
        return *this;
    // Take the new reference before dropping the old one: both may name the same device.
    other.addRef();
    release();
    platformDevice = other.platformDevice;
    releaseCallback = other.releaseCallback;
    addRefCallback = other.addRefCallback;
    callbackContext = other.callbackContext;
    return *this;
}

UsbDriverData::~UsbDriverData()
{
    release();
}

void UsbDriverData::addRef() const
{
    // Without callbacks or without a device, reference counting is a no-op.
    if (addRefCallback && platformDevice)
        addRefCallback(platformDevice, callbackContext);
}

void UsbDriverData::release() const
{
    if (releaseCallback && platformDevice)
        releaseCallback(platformDevice, callbackContext);
}

UsbPortInfo::UsbPortInfo(PortType type, std::uint16_t vid, std::uint16_t pid)
    : PortInfo(type), vendorId(vid), productId(pid)
{
}

bool UsbPortInfo::compare(const PortInfo* pOther) const
{
    if (!PortInfo::compare(pOther))
        return false;
    const auto* other = dynamic_cast<const UsbPortInfo*>(pOther);
    // Path and driverData play no part in the comparison, so two descriptions with equal ids, bus
    // and location are equal even when their paths differ.
    return other && other->vendorId == vendorId && other->productId == productId &&
           other->portBus == portBus && other->portBusLocation == portBusLocation;
}

void UsbPortInfo::copyTo(PortInfo& target) const
{
    PortInfo::copyTo(target);
    auto* other = dynamic_cast<UsbPortInfo*>(&target);
    VERMILA_ASSERT(other);
    if (!other)
        return;
    other->vendorId = vendorId;
    other->productId = productId;
    other->portBus = portBus;
    other->portBusLocation = portBusLocation;
    other->path = path;
    // This goes through UsbDriverData's assignment, so the target drops its old reference and
    // takes one on the copied device.
    other->driverData = driverData;
}

void UsbPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    // The keys and format here must stay equal to those of createMatchBlock, since rules are
    // tested against both trees.
    tree.put("vid", Util::HexToString(vendorId));
    tree.put("pid", Util::HexToString(productId));
}

} // namespace Duraridev
