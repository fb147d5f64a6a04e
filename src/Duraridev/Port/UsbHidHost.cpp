/*
 * Adapts the raw UsbPortHost operations to a HID back end. getAvailablePorts enumerates the back
 * end and keeps only the devices the driver factory supports, each as a UsbPortInfo with its node
 * path and location. openDevice resolves a path, opens it, and hands back the opened HidDevice as
 * an opaque handle the caller owns. The string, read and write calls cast that handle back to the
 * device, and closeDevice deletes it, so every handle must come from this host's openDevice and
 * must not be used once closed.
 */
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "platform/usb/UsbBackends.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace Duraridev
{

using platform::usb::HidDevice;

namespace
{

// This cast is only valid for handles produced by this host's openDevice, which releases a
// HidDevice into them.
HidDevice* device(void* handle)
{
    return static_cast<HidDevice*>(handle);
}

} // namespace

// The default host delegates to the constructor that takes a back end, passing the hidapi back
// end.
UsbHidHost::UsbHidHost() : UsbHidHost(platform::usb::makeHidapiBackend()) {}

UsbHidHost::UsbHidHost(std::shared_ptr<platform::usb::HidBackend> backend)
    : UsbPortHost(PORT_TYPE_USB_HID), mpBackend(std::move(backend))
{
    DBG_DEBUG("UsbHidHost::UsbHidHost() called.");
}

UsbHidHost::~UsbHidHost()
{
    DBG_DEBUG("UsbHidHost::~UsbHidHost() called.");
}

UsbHidHost* UsbHidHost::create()
{
    DBG_TRACE("UsbHidHost::create() called.");
    return new UsbHidHost();
}

void UsbHidHost::poll()
{
    // Nothing to serve on Linux: enumeration runs on every pass and no notification source
    // needs a run loop.
    DBG_TRACE("UsbHidHost::poll() called.");
}

void UsbHidHost::getAvailablePorts(PortInfoArray& ports)
{
    DBG_TRACE("UsbHidHost::getAvailablePorts() called.");
    std::vector<platform::usb::HidDeviceEntry> entries;
    // A null back end or a failed enumeration leaves `ports` unchanged, since entries are
    // collected into a local vector first.
    if (!mpBackend || !mpBackend->enumerate(entries))
        return;
    for (const auto& entry : entries) {
        DBG_TRACE("usb 0x%04x:0x%04x", entry.vendorId, entry.productId);
        // Devices that no registered rule matches never become descriptions, so they cannot be
        // opened through discovery.
        if (!UsbDriverFactory::appInstance()->isSupportedDevice(entry.vendorId, entry.productId))
            continue;
        auto info = std::make_shared<UsbPortInfo>(PORT_TYPE_USB_HID, entry.vendorId, entry.productId);
        // The location takes part in UsbPortInfo::compare, which lets two devices with equal ids
        // still be told apart.
        info->portBusLocation = static_cast<std::int32_t>(entry.locationId);
        // The node path lets openDevice reopen exactly this interface, rather than any device that
        // carries the same ids.
        info->path = entry.path;
        ports.push_back(std::move(info));
    }
}

int UsbHidHost::openDevice(void* /*device*/, void** handle, const UsbPortInfo* pInfo)
{
    if (!mpBackend || !pInfo || !handle)
        return -1;
    std::string path = pInfo->path;
    if (path.empty()) {
        // A description without a node (made by hand, or by a bridge): the first attached
        // device with its ids.
        std::vector<platform::usb::HidDeviceEntry> entries;
        // When enumeration fails here, path stays empty and the open below returns -1.
        if (mpBackend->enumerate(entries)) {
            for (const auto& entry : entries) {
                if (entry.vendorId == pInfo->vendorId && entry.productId == pInfo->productId) {
                    path = entry.path;
                    break;
                }
            }
        }
    }
    if (path.empty())
        return -1;
    // The back end hands back ownership; release() moves it to the caller through *handle. On any
    // failure, *handle is left untouched.
    std::unique_ptr<HidDevice> opened = mpBackend->open(path);
    if (!opened)
        return -1;
    *handle = opened.release();
    return 0;
}

void UsbHidHost::closeDevice(void* handle)
{
    delete device(handle);
}

bool UsbHidHost::getVendorName(void* handle, std::string& out)
{
    DBG_TRACE("UsbHidHost::getVendorName() called.");
    // A null handle yields false without touching `out`.
    return handle && device(handle)->getManufacturer(out);
}

bool UsbHidHost::getProductName(void* handle, std::string& out)
{
    DBG_TRACE("UsbHidHost::getProductName() called.");
    return handle && device(handle)->getProduct(out);
}

bool UsbHidHost::getSerialNumber(void* handle, std::string& out)
{
    DBG_TRACE("UsbHidHost::getSerialNumber() called.");
    return handle && device(handle)->getSerialNumber(out);
}

int UsbHidHost::write(void* handle, std::uint8_t /*endpoint*/, const std::uint8_t* data, std::uint16_t len,
                      int* transferred, std::uint32_t /*timeout*/)
{
    VERMILA_ASSERT_MSG(len <= 64, "HidHost:write: too large packet");
    if (!handle)
        return -1;
    const int result = device(handle)->write(data, len);
    // `transferred` is written only on success, so a caller's earlier value survives a failed
    // write.
    if (result >= 0 && transferred)
        *transferred = result;
    return result;
}

int UsbHidHost::read(void* handle, std::uint8_t /*endpoint*/, std::uint8_t* data, std::uint16_t len,
                     int* transferred, std::uint32_t timeout)
{
    VERMILA_ASSERT(len <= 64);
    if (!handle)
        return -1;
    // The back end takes an int wait, so a large timeout is clamped rather than turned negative;
    // for example, 3000000000 ms becomes INT32_MAX.
    const int wait = timeout > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(timeout);
    int ret = device(handle)->read(data, len, wait);
    VERMILA_ASSERT(ret <= len);
    // Never report more than the buffer holds.
    const int result = ret > len ? len : ret;
    if (result >= 0 && transferred)
        *transferred = result;
    return result;
}

} // namespace Duraridev
