// The two USB libraries beneath the USB port hosts, each behind a small interface so that tests
// plug in a fake and the hosts never see a library type:
//   - HidBackend: HID-class devices through hidapi (its hidraw back end on Linux);
//   - UsbBackend: raw (bulk and control) access through libusb-1.0, for CDC devices.
//
// Threading: every method may be called from any thread. One open device may be read on one
// thread while another writes to it and a third asks for its strings (the HID reader thread,
// the sending thread and the discovery thread do exactly that); the libraries allow it.
// Ownership is written at each method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::sysfs
{
class SysfsReader;
}

namespace platform::usb
{

// ---------------------------------------------------------------------------------------------
// HID

// One HID interface of an attached device, as enumeration lists it.
struct HidDeviceEntry {
    std::string path; // the node to open ("/dev/hidraw3"); unique while attached
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t locationId = 0; // bus and port path packed (platform/sysfs/Sysfs.h); 0 unknown
    int interfaceNumber = -1;
};

// One open HID device. Destroying it closes the device.
class HidDevice
{
  public:
    virtual ~HidDevice() = default;

    // Sends one output report; data[0] is the report id. Returns the bytes written (a whole
    // report when all is well, fewer on a short write) or -1 on failure. May block until the
    // device takes the report.
    virtual int write(const std::uint8_t* data, std::size_t length) = 0;

    // Takes one input report into `data` (report id first for numbered reports). Waits at most
    // `timeoutMs` milliseconds for one to arrive (0: does not wait; negative: waits without
    // limit). Returns the bytes read, 0 when none arrived in time, -1 on failure (the device is
    // gone).
    virtual int read(std::uint8_t* data, std::size_t length, int timeoutMs) = 0;

    // The device's strings, as UTF-8. False when the device cannot be asked (gone) or has none.
    virtual bool getManufacturer(std::string& out) = 0;
    virtual bool getProduct(std::string& out) = 0;
    virtual bool getSerialNumber(std::string& out) = 0;
};

class HidBackend
{
  public:
    virtual ~HidBackend() = default;

    // Lists every attached HID interface, in the library's order, replacing `out`. False when
    // the enumeration itself failed; no device attached is success with an empty list.
    virtual bool enumerate(std::vector<HidDeviceEntry>& out) = 0;

    // Opens the device at `path` (an enumeration entry's path). Null when it cannot be opened
    // (unplugged, no permission). The caller owns the result.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// hidapi over hidraw. The location identifiers come from `sysfs` (the real /sys when null).
std::shared_ptr<HidBackend> makeHidapiBackend(std::shared_ptr<const sysfs::SysfsReader> sysfs = nullptr);

// ---------------------------------------------------------------------------------------------
// Raw USB (libusb-1.0)

// Opaque library objects. A UsbDeviceRef is a counted reference to an attached device (valid
// while referenced, also after unplugging); a UsbHandle an open device.
using UsbDeviceRef = void*;
using UsbHandle = void*;

// One attached device as the device list gives it.
struct UsbDeviceEntry {
    UsbDeviceRef device = nullptr; // holds one reference the caller must drop with unref()
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// Status values follow libusb: 0 or a positive count on success, negative on failure.
class UsbBackend
{
  public:
    virtual ~UsbBackend() = default;

    // Lists every attached device whose descriptor can be read, replacing `out`; each entry
    // holds one reference. Returns 0 or a negative status (the list is then empty).
    virtual int getDeviceList(std::vector<UsbDeviceEntry>& out) = 0;
    virtual void ref(UsbDeviceRef device) = 0;
    virtual void unref(UsbDeviceRef device) = 0;

    // Opens a referenced device into *handle. Status.
    virtual int open(UsbDeviceRef device, UsbHandle* handle) = 0;
    // Closes the handle; any interface still claimed is released first.
    virtual void close(UsbHandle handle) = 0;
    virtual UsbDeviceRef getDevice(UsbHandle handle) = 0;

    // Claims an interface, detaching a kernel driver bound to it; the kernel driver is bound
    // again when the interface is released or the handle closed. Status.
    virtual int claimInterface(UsbHandle handle, int interfaceNumber) = 0;
    virtual int releaseInterface(UsbHandle handle, int interfaceNumber) = 0;
    virtual int resetDevice(UsbHandle handle) = 0;
    virtual int setConfiguration(UsbHandle handle, int configuration) = 0;

    // The string indexes of the device descriptor of the open device. Status.
    virtual int getStringIndexes(UsbHandle handle, std::uint8_t& manufacturer, std::uint8_t& product,
                                 std::uint8_t& serialNumber) = 0;
    // String descriptor `index` as ASCII (at most 255 bytes). Returns its length or a status.
    virtual int getStringAscii(UsbHandle handle, std::uint8_t index, std::string& out) = 0;

    // A control transfer on endpoint 0; waits at most `timeoutMs` (must be above 0). Returns
    // the bytes moved or a status.
    virtual int controlTransfer(UsbHandle handle, std::uint8_t requestType, std::uint8_t request,
                                std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                                std::uint16_t length, unsigned timeoutMs) = 0;
    // A bulk transfer (the endpoint's direction bit decides); waits at most `timeoutMs`
    // (0: without limit). *transferred gets the bytes moved, also on a time-out. Status.
    virtual int bulkTransfer(UsbHandle handle, std::uint8_t endpoint, std::uint8_t* data, int length,
                             int* transferred, unsigned timeoutMs) = 0;
};

// libusb-1.0 with a context of its own. Null when the library cannot be initialised (no usbfs,
// as in some containers); callers then see no CDC devices.
std::shared_ptr<UsbBackend> makeLibusbBackend();

// Encodes a wide-character text as UTF-8, the same in every locale; invalid code points become
// U+FFFD.
std::string wideToUtf8(const wchar_t* text);

} // namespace platform::usb
