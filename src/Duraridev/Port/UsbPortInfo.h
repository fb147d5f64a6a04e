// A USB device described as a port, and the counted device reference such a description carries.
#pragma once

#include "Duraridev/PortInfo.h"

#include <cstdint>
#include <string>

namespace Duraridev
{

// A counted reference to the USB library's device object. Holds one reference for as long as
// it holds the device: construction and assignment take one (addRefCallback), destruction and
// assignment drop the one held before (releaseCallback). The default record holds nothing.
struct UsbDriverData {
    using RefCallback = void (*)(void* device, void* context);

    UsbDriverData() = default;
    UsbDriverData(void* device, RefCallback release, RefCallback addRef, void* context);
    UsbDriverData(const UsbDriverData& other);
    UsbDriverData& operator=(const UsbDriverData& other);
    ~UsbDriverData();

    void* platformDevice = nullptr;
    RefCallback releaseCallback = nullptr;
    RefCallback addRefCallback = nullptr;
    void* callbackContext = nullptr;

  private:
    void addRef() const;
    void release() const;
};

// Identity: port type, ids, bus and bus location (HID: the location identifier of the USB port
// the device sits in; CDC: bus number and address). `path` (HID: the node the device is opened
// by) and `driverData` take no part in comparisons.
class UsbPortInfo : public PortInfo
{
  public:
    UsbPortInfo(PortType type, std::uint16_t vendorId, std::uint16_t productId);

    bool compare(const PortInfo* pOther) const override;
    void copyTo(PortInfo& target) const override;
    using PortInfo::operator=;
    // "vid" and "pid" as "0x" and four lower-case hexadecimal digits.
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint8_t portBus = 0;
    std::int32_t portBusLocation = 0;
    std::string path;
    UsbDriverData driverData;
};

} // namespace Duraridev
