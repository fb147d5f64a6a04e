// The USB port hosts: discovery of the USB devices some registered driver supports, creation of
// their ports, and the raw device operations through which the drivers reach a device.
//
// Discovery is by enumeration on every pass; no host delivers attach or detach events.
// Threading: getAvailablePorts, createPort and deletePort run on the discovery thread; the raw
// operations on whichever thread drives a driver (a HID driver's reader thread reads while a
// sending thread writes and the discovery thread asks for strings). The hosts take no lock of
// their own; the USB back ends allow that concurrency (platform/usb/UsbBackends.h).
#pragma once

#include "Duraridev/Port/UsbPortInfo.h"
#include "Duraridev/PortHost.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::usb
{
class HidBackend;
class UsbBackend;
} // namespace platform::usb

namespace Duraridev
{

class UsbDriver;

class UsbPortHost : public PortHost
{
  public:
    explicit UsbPortHost(PortType type);

    // A UsbPort over the driver the driver factory picks for the description; empty when no
    // driver supports it or the device cannot be opened (both logged). Discovery thread.
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    // Logs only: the port and its driver go when the last owner lets go of the port.
    void deletePort(std::shared_ptr<IPort> port) override;
    // The driver for the description, owned by the caller (createPort hands it to the port);
    // null (logged) when none fits or it cannot open the device. Discovery thread.
    UsbDriver* createDriver(const UsbPortInfo* pInfo);

    // ---- raw device operations ----
    // The one list of operations through which the drivers reach a device; each USB host is an
    // adapter from it to its USB back end (platform/usb/UsbBackends.h). `device` is the
    // description's UsbDriverData::platformDevice (a back-end device reference), `handle` what
    // openDevice produced (never used after closeDevice); a null handle makes an operation fail.
    // Threading: openDevice, closeDevice and the setup operations (claim, release, reset,
    // configuration, strings) run on the discovery thread that configures a driver; write on
    // the sending thread; read on the driver's reader thread; the three may overlap on one
    // handle, which the back ends allow. No operation throws.

    // Opens the device into *handle, which the caller owns and gives back to closeDevice.
    // 0 on success, negative when it cannot be opened (gone, no permission; *handle untouched).
    virtual int openDevice(void* device, void** handle, const UsbPortInfo* pInfo) = 0;
    // Closes an open handle (interfaces still claimed are released first); a null one is ignored.
    virtual void closeDevice(void* handle) = 0;
    // The back-end device reference of an open handle (not a new reference); null when none.
    virtual void* getDevice(void* handle) = 0;
    // Claims an interface for this process, detaching a kernel driver bound to it until it is
    // released. 0 on success, negative on failure (logged).
    virtual int claimInterface(void* handle, int interfaceNumber) = 0;
    // Releases a claimed interface (the kernel driver is bound again). 0 or negative.
    virtual int releaseInterface(void* handle, int interfaceNumber) = 0;
    // Resets the device; the handle may have to be reopened afterwards. 0 or negative.
    virtual int resetDevice(void* handle) = 0;
    // Selects a configuration; false on failure (logged).
    virtual bool setConfiguration(void* handle, int configuration) = 0;
    // The manufacturer, product and serial number strings as UTF-8 (ASCII for raw USB); false
    // when the device has none or cannot be asked (`out` is then not to be used).
    virtual bool getVendorName(void* handle, std::string& out) = 0;
    virtual bool getProductName(void* handle, std::string& out) = 0;
    virtual bool getSerialNumber(void* handle, std::string& out) = 0;
    // Vendor control requests to the device (send: `length` bytes out of `data`; read: up to
    // `length` bytes into `data`), each waiting a bounded time. The bytes moved, or negative on
    // failure (and on a host without control transfers).
    virtual int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    virtual int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    // Moves `length` bytes out (write) or up to `length` bytes in (read) at `endpoint`, waiting at
    // most `timeout` milliseconds; *transferred (when not null) receives the bytes moved. The
    // result's meaning is the host's (see each host): both report failure as negative.
    virtual int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                      int* transferred, std::uint32_t timeout) = 0;
    virtual int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                     int* transferred, std::uint32_t timeout) = 0;
};

// HID devices through the HID back end. write and read return the bytes moved (read: 0 when no
// report arrived), negative on failure. A device is opened by its node path, so two devices
// with the same ids are never confused. There are no interfaces to claim, no configurations
// and no control transfers: those operations succeed without effect (control: -1).
class UsbHidHost : public UsbPortHost
{
  public:
    // Over hidapi (hidraw), location identifiers from /sys.
    UsbHidHost();
    // Over the given back end (tests pass a fake); null lists and opens nothing.
    explicit UsbHidHost(std::shared_ptr<platform::usb::HidBackend> backend);
    ~UsbHidHost() override;
    static UsbHidHost* create();

    void poll() override;
    // Lists the attached HID interfaces some registered driver supports, with their location
    // identifiers and node paths.
    void getAvailablePorts(PortInfoArray& ports) override;
    bool isEventingSupported() override { return false; }

    // Opens the description's node (device argument unused). 0, or -1 when it cannot be opened.
    int openDevice(void* device, void** handle, const UsbPortInfo* pInfo) override;
    void closeDevice(void* handle) override;
    void* getDevice(void*) override { return nullptr; }
    int claimInterface(void*, int) override { return 0; }
    int releaseInterface(void*, int) override { return 0; }
    int resetDevice(void*) override { return 0; }
    bool setConfiguration(void*, int) override { return true; }
    bool getVendorName(void* handle, std::string& out) override;
    bool getProductName(void* handle, std::string& out) override;
    bool getSerialNumber(void* handle, std::string& out) override;
    int sendControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                        std::uint16_t) override
    {
        return -1;
    }
    int readControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                        std::uint16_t) override
    {
        return -1;
    }
    // Sends one report of `length` bytes (endpoint unused). The time-out is not used: a HID
    // write waits until the device takes the report.
    int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
              int* transferred, std::uint32_t timeout) override;
    // Takes one report, waiting at most `timeout` milliseconds (0: does not wait).
    int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length, int* transferred,
             std::uint32_t timeout) override;

  private:
    std::shared_ptr<platform::usb::HidBackend> mpBackend;
};

// Devices reached with raw bulk transfers, through the raw USB back end (libusb-1.0, a context
// of its own). Results of the raw operations are the library's statuses (0 success, negative
// failure); byte counts come only through `transferred` (control transfers: the result).
//
// The descriptions it lists hold device references that call back into this host: they and
// the ports made from them must be released before the host is destroyed (the port manager
// keeps its hosts for the life of the process).
class UsbCdcHost : public UsbPortHost
{
  public:
    // Control transfers never wait without limit; this is their time-out.
    static constexpr unsigned kControlTimeoutMs = 2000;

    // Over libusb-1.0; a back end that cannot start lists no devices and opens none.
    UsbCdcHost();
    // Over the given back end (tests pass a fake); null behaves as a back end that cannot start.
    explicit UsbCdcHost(std::shared_ptr<platform::usb::UsbBackend> backend);
    ~UsbCdcHost() override;

    // Take and drop one back-end reference on a device; any thread (descriptions are copied
    // and destroyed wherever their owner is).
    void addRef(void* device);
    void releaseRef(void* device);
    // The reference callbacks placed into UsbDriverData; `context` is the host.
    static void addRefCB(void* device, void* context);
    static void releaseRefCB(void* device, void* context);

    void poll() override {}
    // Lists the attached devices some registered driver supports, with bus and address; each
    // description holds one device reference.
    void getAvailablePorts(PortInfoArray& ports) override;

    int openDevice(void* device, void** handle, const UsbPortInfo* pInfo) override;
    void closeDevice(void* handle) override;
    void* getDevice(void* handle) override;
    int claimInterface(void* handle, int interfaceNumber) override;
    int releaseInterface(void* handle, int interfaceNumber) override;
    int resetDevice(void* handle) override;
    bool setConfiguration(void* handle, int configuration) override;
    bool getVendorName(void* handle, std::string& out) override;
    bool getProductName(void* handle, std::string& out) override;
    bool getSerialNumber(void* handle, std::string& out) override;
    // String descriptor `index` as ASCII; false (logged) when it cannot be read.
    bool getDeviceString(void* handle, std::uint8_t index, std::string& out);
    int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    // Bulk transfers.
    int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
              int* transferred, std::uint32_t timeout) override;
    int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length, int* transferred,
             std::uint32_t timeout) override;

  private:
    enum class StringKind { Manufacturer, Product, Serial };
    bool getIndexedString(void* handle, StringKind kind, std::string& out);

    std::shared_ptr<platform::usb::UsbBackend> mpBackend;
};

} // namespace Duraridev
