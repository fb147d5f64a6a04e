/*
 * Implements the CDC host's raw device operations over a backend object, which the default
 * constructor gets from makeLibusbBackend. Discovery lists the backend's devices and keeps a
 * description for each vendor/product pair the driver factory supports. Drivers then open the
 * device from that description, claim interfaces and move bytes through the bulk and control calls
 * here. Every operation first checks for a backend and, where it takes one, a handle. When either
 * is missing it answers the no-device code, false or null without touching the backend.
 */
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "platform/usb/UsbBackends.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <vector>

namespace Duraridev
{

namespace
{
// Vendor requests to the device: host to device, and device to host.
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr int kErrorNoDevice = -4; // libusb's LIBUSB_ERROR_NO_DEVICE
} // namespace

UsbCdcHost::UsbCdcHost() : UsbCdcHost(platform::usb::makeLibusbBackend()) {}

UsbCdcHost::UsbCdcHost(std::shared_ptr<platform::usb::UsbBackend> backend)
    : UsbPortHost(PORT_TYPE_USB_CDC), mpBackend(std::move(backend))
{
    // A null backend is kept rather than thrown: the host then lists nothing and every call fails.
    if (!mpBackend)
        DBG_ERROR("UsbPortHostImpl: the USB library could not start; no CDC device will be found");
}

UsbCdcHost::~UsbCdcHost() = default;

void UsbCdcHost::addRef(void* device)
{
    if (mpBackend)
        mpBackend->ref(device);
}

void UsbCdcHost::releaseRef(void* device)
{
    if (mpBackend)
        mpBackend->unref(device);
}

// Plain-function callbacks stored in each description's driver data, whose context is the host
// that made the description, so that host must outlive any description whose callbacks may still
// run.
void UsbCdcHost::addRefCB(void* device, void* context)
{
    static_cast<UsbCdcHost*>(context)->addRef(device);
}

void UsbCdcHost::releaseRefCB(void* device, void* context)
{
    static_cast<UsbCdcHost*>(context)->releaseRef(device);
}

void UsbCdcHost::getAvailablePorts(PortInfoArray& ports)
{
    if (!mpBackend)
        return;
    std::vector<platform::usb::UsbDeviceEntry> entries;
    // A negative result from the backend leaves ports untouched.
    if (mpBackend->getDeviceList(entries) < 0)
        return;
    for (const auto& entry : entries) {
        // Devices the factory does not support are skipped but are still unreferenced below, so
        // every listed device loses the list's reference exactly once.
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

int UsbCdcHost::openDevice(void* device, void** handle, const UsbPortInfo* /*pInfo*/)
{
    DBG_DEBUG("openDevice %p", device);
    if (!mpBackend || !device)
        return kErrorNoDevice;
    // The backend's status is passed through as is; the driver constructor treats any negative
    // value as a failed open.
    return mpBackend->open(device, handle);
}

void UsbCdcHost::closeDevice(void* handle)
{
    DBG_DEBUG("closeDevice %p", handle);
    if (mpBackend && handle)
        mpBackend->close(handle);
}

void* UsbCdcHost::getDevice(void* handle)
{
    return mpBackend && handle ? mpBackend->getDevice(handle) : nullptr;
}

int UsbCdcHost::claimInterface(void* handle, int interfaceNumber)
{
    const int status =
        mpBackend && handle ? mpBackend->claimInterface(handle, interfaceNumber) : kErrorNoDevice;
    // Any nonzero status, the no-device code included, is logged before it is returned.
    if (status != 0)
        DBG_ERROR("Claim interface %d failed: %d", interfaceNumber, status);
    return status;
}

int UsbCdcHost::releaseInterface(void* handle, int interfaceNumber)
{
    return mpBackend && handle ? mpBackend->releaseInterface(handle, interfaceNumber) : kErrorNoDevice;
}

int UsbCdcHost::resetDevice(void* handle)
{
    return mpBackend && handle ? mpBackend->resetDevice(handle) : kErrorNoDevice;
}

bool UsbCdcHost::setConfiguration(void* handle, int configuration)
{
    const int status =
        mpBackend && handle ? mpBackend->setConfiguration(handle, configuration) : kErrorNoDevice;
    // The status becomes a bool here, with failures logged, because UsbDriver::configure tests a
    // bool.
    if (status != 0) {
        DBG_ERROR("setConfiguration(%d) failed: %d", configuration, status);
        return false;
    }
    return true;
}

bool UsbCdcHost::getIndexedString(void* handle, StringKind kind, std::string& out)
{
    if (!mpBackend || !handle)
        return false;
    std::uint8_t manufacturer = 0, product = 0, serial = 0;
    // The three descriptor string indexes come back in one call; a nonzero status ends the lookup
    // before any string is read.
    if (mpBackend->getStringIndexes(handle, manufacturer, product, serial) != 0)
        return false;
    // Any kind other than Manufacturer or Product takes the serial-number index.
    const std::uint8_t index = kind == StringKind::Manufacturer ? manufacturer
                               : kind == StringKind::Product    ? product
                                                                : serial;
    return getDeviceString(handle, index, out);
}

bool UsbCdcHost::getVendorName(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Manufacturer, out);
}

bool UsbCdcHost::getProductName(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Product, out);
}

bool UsbCdcHost::getSerialNumber(void* handle, std::string& out)
{
    return getIndexedString(handle, StringKind::Serial, out);
}

bool UsbCdcHost::getDeviceString(void* handle, std::uint8_t index, std::string& out)
{
    std::string text;
    // The string is read into a local first, so out keeps its old value on failure; only a
    // negative status fails.
    const int status = mpBackend && handle ? mpBackend->getStringAscii(handle, index, text) : kErrorNoDevice;
    if (status < 0) {
        DBG_DEBUG("getDeviceString failed with code: %d", status);
        return false;
    }
    out = text;
    return true;
}

int UsbCdcHost::sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    // Sent with the vendor host-to-device request type and the fixed control time-out; the
    // backend's result is returned unchanged.
    return mpBackend->controlTransfer(handle, kVendorOut, request, value, index, data, length,
                                      kControlTimeoutMs);
}

int UsbCdcHost::readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    // The same transfer with the device-to-host request type, so data is filled instead of sent.
    return mpBackend->controlTransfer(handle, kVendorIn, request, value, index, data, length,
                                      kControlTimeoutMs);
}

int UsbCdcHost::write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                      int* transferred, std::uint32_t timeout)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
    std::vector<std::uint8_t> copy(data, data + length);
    // The copy, not the caller's buffer, goes to the backend; the status is logged when nonzero
    // and returned unchanged.
    const int status = mpBackend->bulkTransfer(handle, endpoint, copy.data(), length, transferred, timeout);
    if (status != 0)
        DBG_DEBUG("OSXImpl: endpoint 0x%02x write failed: %d", endpoint, status);
    return status;
}

int UsbCdcHost::read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                     int* transferred, std::uint32_t timeout)
{
    if (!mpBackend || !handle)
        return kErrorNoDevice;
    // Unlike write, the caller's buffer is handed over directly because an IN transfer fills it;
    // any nonzero status is logged at debug level.
    const int status = mpBackend->bulkTransfer(handle, endpoint, data, length, transferred, timeout);
    if (status != 0)
        DBG_DEBUG("OSXImpl: endpoint 0x%02x read failed: %d", endpoint, status);
    return status;
}

} // namespace Duraridev
