#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "platform/usb/UsbBackends.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <vector>

namespace Duraridev {

// ---------------------------------------------------------------------------------------------
// UsbPortHostImpl_OSX

namespace {
// Vendor requests to the device: host to device, and device to host.
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr int kErrorNoDevice = -4; // libusb's LIBUSB_ERROR_NO_DEVICE
} // namespace

UsbPortHostImpl_OSX::UsbPortHostImpl_OSX()
    : UsbPortHostImpl_OSX(platform::usb::makeLibusbBackend())
{
}

UsbPortHostImpl_OSX::UsbPortHostImpl_OSX(std::shared_ptr<platform::usb::UsbBackend> backend)
    : mpBackend(std::move(backend))
{
    if (!mpBackend)
        DBG_ERROR("UsbPortHostImpl: the USB library could not start; no CDC device will be found");
}

UsbPortHostImpl_OSX::~UsbPortHostImpl_OSX() = default;

void UsbPortHostImpl_OSX::addRef(void* device)
{
    if (mpBackend)
        mpBackend->ref(device);
}

void UsbPortHostImpl_OSX::releaseRef(void* device)
{
    if (mpBackend)
        mpBackend->unref(device);
}

void UsbPortHostImpl_OSX::addRefCB(void* device, void* context)
{
    static_cast<UsbPortHostImpl_OSX*>(context)->addRef(device);
}

void UsbPortHostImpl_OSX::releaseRefCB(void* device, void* context)
{
    static_cast<UsbPortHostImpl_OSX*>(context)->releaseRef(device);
}

void UsbPortHostImpl_OSX::getAvailablePorts(UsbCdcHost* /*host*/, PortInfoArray& ports)
{
    if (!mpBackend)
        return;
    std::vector<platform::usb::UsbDeviceEntry> entries;
    if (mpBackend->getDeviceList(entries) < 0)
        return;
    for (const auto& entry : entries) {
        if (UsbDriverFactory::appInstance()->isSupportedDevice(entry.vendorId, entry.productId)) {
            auto info = std::make_shared<UsbPortInfo>(PORT_TYPE_USB_CDC, entry.vendorId, entry.productId);
            info->portBus = entry.bus;
            info->portBusLocation = entry.address;
            info->driverData = UsbDriverData(entry.device, releaseRefCB, addRefCB, this);
            ports.push_back(std::move(info));
        }
        // Drop the list's own reference; a description keeps its own.
        mpBackend->unref(entry.device);
    }
}

int UsbPortHostImpl_OSX::openDevice(void* device, void** handle)
{
    if (!mpBackend || !device)
        return kErrorNoDevice;
    return mpBackend->open(device, handle);
}

void UsbPortHostImpl_OSX::closeDevice(void* handle)
{
    if (mpBackend && handle)
        mpBackend->close(handle);
}

void* UsbPortHostImpl_OSX::getDevice(void* handle)
{
    return mpBackend && handle ? mpBackend->getDevice(handle) : nullptr;
}

int UsbPortHostImpl_OSX::claimInterface(void* handle, int interfaceNumber)
{
    const int status = mpBackend && handle ? mpBackend->claimInterface(handle, interfaceNumber) : kErrorNoDevice;
    if (status != 0)
        DBG_ERROR("Claim interface %d failed: %d", interfaceNumber, status);
    return status;
}

int UsbPortHostImpl_OSX::releaseInterface(void* handle, int interfaceNumber)
{
    return mpBackend && handle ? mpBackend->releaseInterface(handle, interfaceNumber) : kErrorNoDevice;
}

int UsbPortHostImpl_OSX::resetDevice(void* handle)
{
    return mpBackend && handle ? mpBackend->resetDevice(handle) : kErrorNoDevice;
}

bool UsbPortHostImpl_OSX::setConfiguration(void* handle, int configuration)
{
    const int status = mpBackend && handle ? mpBackend->setConfiguration(handle, configuration) : kErrorNoDevice;
    if (status != 0) {
        DBG_ERROR("setConfiguration(%d) failed: %d", configuration, status);
        return false;
    }
    return true;
}

bool UsbPortHostImpl_OSX::getIndexedString(void* handle, StringKind kind, std::string& out)
{
    if (!mpBackend || !handle)
        return false;
    std::uint8_t manufacturer = 0, product = 0, serial = 0;
    if (mpBackend->getStringIndexes(handle, manufacturer, product, serial) != 0)
        return false;
    const std::uint8_t index = kind == StringKind::Manufacturer ? manufacturer
        : kind == StringKind::Product                          ? product
                                                               : serial;
    return getDeviceString(handle, index, out);
}

bool UsbPortHostImpl_OSX::getVendorName(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Manufacturer, out);
}

bool UsbPortHostImpl_OSX::getProductName(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Product, out);
}

bool UsbPortHostImpl_OSX::getSerialNumber(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Serial, out);
}

bool UsbPortHostImpl_OSX::getDeviceString(void* handle, std::uint8_t index, std::string& out)
{
    std::string text;
    const int status = mpBackend && handle ? mpBackend->getStringAscii(handle, index, text) : kErrorNoDevice;
    if (status < 0) {
        DBG_DEBUG("getDeviceString failed with code: %d", status);
        return false;
    }
    out = text;
    return true;
}

int UsbPortHostImpl_OSX::sendControlData(void* handle, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::uint8_t* data, std::uint16_t length)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    return mpBackend->controlTransfer(handle, kVendorOut, request, value, index, data, length, kControlTimeoutMs);
}

int UsbPortHostImpl_OSX::readControlData(void* handle, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::uint8_t* data, std::uint16_t length)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    return mpBackend->controlTransfer(handle, kVendorIn, request, value, index, data, length, kControlTimeoutMs);
}

int UsbPortHostImpl_OSX::bulkWrite(void* handle, std::uint8_t endpoint, const std::uint8_t* data,
                                   std::uint16_t length, int* transferred, std::uint32_t timeout)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
    std::vector<std::uint8_t> copy(data, data + length);
    const int status = mpBackend->bulkTransfer(handle, endpoint, copy.data(), length, transferred, timeout);
    if (status != 0)
        DBG_DEBUG("OSXImpl: endpoint 0x%02x write failed: %d", endpoint, status);
    return status;
}

int UsbPortHostImpl_OSX::bulkRead(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                                  int* transferred, std::uint32_t timeout)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    const int status = mpBackend->bulkTransfer(handle, endpoint, data, length, transferred, timeout);
    if (status != 0)
        DBG_DEBUG("OSXImpl: endpoint 0x%02x read failed: %d", endpoint, status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// UsbCdcHost

UsbCdcHost::UsbCdcHost()
    : UsbCdcHost(new UsbPortHostImpl_OSX())
{
}

UsbCdcHost::UsbCdcHost(UsbPortHostImpl* impl)
    : UsbPortHost(PORT_TYPE_USB_CDC)
    , mpImpl(impl)
{
    VERMILA_ASSERT(mpImpl);
}

UsbCdcHost::~UsbCdcHost()
{
    delete mpImpl;
}

void UsbCdcHost::getAvailablePorts(PortInfoArray& ports)
{
    if (mpImpl)
        mpImpl->getAvailablePorts(this, ports);
}

int UsbCdcHost::openDevice(void* device, void** handle, const UsbPortInfo* /*pInfo*/)
{
    DBG_DEBUG("openDevice %p", device);
    return mpImpl ? mpImpl->openDevice(device, handle) : -1;
}

void UsbCdcHost::closeDevice(void* handle)
{
    DBG_DEBUG("closeDevice %p", handle);
    if (mpImpl)
        mpImpl->closeDevice(handle);
}

void* UsbCdcHost::getDevice(void* handle) { return mpImpl ? mpImpl->getDevice(handle) : nullptr; }
int UsbCdcHost::claimInterface(void* handle, int n) { return mpImpl ? mpImpl->claimInterface(handle, n) : -1; }
int UsbCdcHost::releaseInterface(void* handle, int n) { return mpImpl ? mpImpl->releaseInterface(handle, n) : -1; }
int UsbCdcHost::resetDevice(void* handle) { return mpImpl ? mpImpl->resetDevice(handle) : -1; }
bool UsbCdcHost::setConfiguration(void* handle, int n) { return mpImpl && mpImpl->setConfiguration(handle, n); }
bool UsbCdcHost::getVendorName(void* handle, std::string& out) { return mpImpl && mpImpl->getVendorName(handle, out); }
bool UsbCdcHost::getProductName(void* handle, std::string& out)
{
    return mpImpl && mpImpl->getProductName(handle, out);
}
bool UsbCdcHost::getSerialNumber(void* handle, std::string& out)
{
    return mpImpl && mpImpl->getSerialNumber(handle, out);
}
bool UsbCdcHost::getDeviceString(void* handle, std::uint8_t index, std::string& out)
{
    return mpImpl && mpImpl->getDeviceString(handle, index, out);
}

int UsbCdcHost::sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length)
{
    return mpImpl ? mpImpl->sendControlData(handle, request, value, index, data, length) : -1;
}

int UsbCdcHost::readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length)
{
    return mpImpl ? mpImpl->readControlData(handle, request, value, index, data, length) : -1;
}

int UsbCdcHost::write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                      int* transferred, std::uint32_t timeout)
{
    return mpImpl ? mpImpl->bulkWrite(handle, endpoint, data, length, transferred, timeout) : -1;
}

int UsbCdcHost::read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                     int* transferred, std::uint32_t timeout)
{
    return mpImpl ? mpImpl->bulkRead(handle, endpoint, data, length, transferred, timeout) : -1;
}

} // namespace Duraridev
