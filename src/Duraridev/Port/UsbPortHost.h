// The USB port hosts: discovery of the USB devices some registered driver supports, creation of
// their ports, and the raw device operations through which the drivers reach a device.
//
// Discovery is by enumeration on every pass; no host delivers attach or detach events.
// Threading: getAvailablePorts, createPort and deletePort run on the discovery thread; the raw
// operations on whichever thread drives a driver (a HID driver's reader thread reads while a
// sending thread writes and the discovery thread asks for strings). The hosts take no lock of
// their own; the USB back ends allow that concurrency (platform/usb/UsbBackends.h).
#pragma once

#include "Duraridev/PortHost.h"
#include "Duraridev/Port/UsbPortInfo.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::usb {
class HidBackend;
class UsbBackend;
} // namespace platform::usb

namespace Duraridev {

class UsbDriver;

class UsbPortHost : public PortHost {
public:
    explicit UsbPortHost(PortType type);

    // A UsbPort over the driver the driver factory picks for the description; empty when no
    // driver supports it or the device cannot be opened (both logged).
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    // Logs only: the port and its driver go when the last owner lets go of the port.
    void deletePort(std::shared_ptr<IPort> port) override;
    UsbDriver* createDriver(const UsbPortInfo* pInfo);

    // Raw device operations. A handle is what openDevice produced. Results: see each host.
    virtual int openDevice(void* device, void** handle, const UsbPortInfo* pInfo) = 0;
    virtual void closeDevice(void* handle) = 0;
    virtual void* getDevice(void* handle) = 0;
    virtual int claimInterface(void* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(void* handle, int interfaceNumber) = 0;
    virtual int resetDevice(void* handle) = 0;
    virtual bool setConfiguration(void* handle, int configuration) = 0;
    virtual bool getVendorName(void* handle, std::string& out) = 0;
    virtual bool getProductName(void* handle, std::string& out) = 0;
    virtual bool getSerialNumber(void* handle, std::string& out) = 0;
    virtual int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    virtual int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    // `timeout` in milliseconds; `transferred` may be null.
    virtual int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                      int* transferred, std::uint32_t timeout) = 0;
    virtual int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                     int* transferred, std::uint32_t timeout) = 0;
};

// HID devices through the HID back end. write and read return the bytes moved (read: 0 when no
// report arrived), negative on failure. A device is opened by its node path, so two devices
// with the same ids are never confused.
class UsbHidHost : public UsbPortHost {
public:
    // Over hidapi (hidraw), location identifiers from /sys.
    UsbHidHost();
    explicit UsbHidHost(std::shared_ptr<platform::usb::HidBackend> backend);
    ~UsbHidHost() override;
    static UsbHidHost* create();

    void poll() override;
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
    int sendControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*, std::uint16_t) override
    {
        return -1;
    }
    int readControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*, std::uint16_t) override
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

class UsbCdcHost;

// The platform implementation of the raw operations of the CDC host.
class UsbPortHostImpl {
public:
    virtual ~UsbPortHostImpl() = default;
    virtual void getAvailablePorts(UsbCdcHost* host, PortInfoArray& ports) = 0;
    virtual int openDevice(void* device, void** handle) = 0;
    virtual void closeDevice(void* handle) = 0;
    virtual void* getDevice(void* handle) = 0;
    virtual int claimInterface(void* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(void* handle, int interfaceNumber) = 0;
    virtual int resetDevice(void* handle) = 0;
    virtual bool setConfiguration(void* handle, int configuration) = 0;
    virtual bool getVendorName(void* handle, std::string& out) = 0;
    virtual bool getProductName(void* handle, std::string& out) = 0;
    virtual bool getSerialNumber(void* handle, std::string& out) = 0;
    virtual bool getDeviceString(void* handle, std::uint8_t index, std::string& out) = 0;
    virtual int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    virtual int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint8_t* data, std::uint16_t length) = 0;
    virtual int bulkWrite(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                          int* transferred, std::uint32_t timeout) = 0;
    virtual int bulkRead(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                         int* transferred, std::uint32_t timeout) = 0;
};

// The implementation over the raw USB back end (libusb-1.0, a context of its own). Results are
// the library's statuses (0 success, negative failure); byte counts only through `transferred`.
class UsbPortHostImpl_OSX : public UsbPortHostImpl {
public:
    // Control transfers never wait without limit; this is their time-out.
    static constexpr unsigned kControlTimeoutMs = 2000;

    // Over libusb-1.0; a back end that cannot start lists no devices and opens none.
    UsbPortHostImpl_OSX();
    explicit UsbPortHostImpl_OSX(std::shared_ptr<platform::usb::UsbBackend> backend);
    ~UsbPortHostImpl_OSX() override;

    void addRef(void* device);
    void releaseRef(void* device);
    // The reference callbacks placed into UsbDriverData; `context` is the implementation.
    static void addRefCB(void* device, void* context);
    static void releaseRefCB(void* device, void* context);

    void getAvailablePorts(UsbCdcHost* host, PortInfoArray& ports) override;
    int openDevice(void* device, void** handle) override;
    void closeDevice(void* handle) override;
    void* getDevice(void* handle) override;
    // Detaches a kernel driver bound to the interface while it is claimed.
    int claimInterface(void* handle, int interfaceNumber) override;
    int releaseInterface(void* handle, int interfaceNumber) override;
    int resetDevice(void* handle) override;
    bool setConfiguration(void* handle, int configuration) override;
    bool getVendorName(void* handle, std::string& out) override;
    bool getProductName(void* handle, std::string& out) override;
    bool getSerialNumber(void* handle, std::string& out) override;
    bool getDeviceString(void* handle, std::uint8_t index, std::string& out) override;
    int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    int bulkWrite(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
                  int* transferred, std::uint32_t timeout) override;
    int bulkRead(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length, int* transferred,
                 std::uint32_t timeout) override;

private:
    enum class StringKind { Manufacturer, Product, Serial };
    bool getIndexedString(void* handle, StringKind kind, std::string& out);

    std::shared_ptr<platform::usb::UsbBackend> mpBackend;
};

// Devices reached with raw bulk transfers. Owns its implementation object. The descriptions it
// makes hold device references that call back into that object: they and the ports made from
// them must be released before the host is destroyed (the port manager keeps its hosts for the
// life of the process).
class UsbCdcHost : public UsbPortHost {
public:
    UsbCdcHost();
    // Takes ownership of `impl` (tests pass one over a fake back end).
    explicit UsbCdcHost(UsbPortHostImpl* impl);
    ~UsbCdcHost() override;

    void poll() override {}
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
    virtual bool getDeviceString(void* handle, std::uint8_t index, std::string& out);
    int sendControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    int readControlData(void* handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) override;
    int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
              int* transferred, std::uint32_t timeout) override;
    int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length, int* transferred,
             std::uint32_t timeout) override;

private:
    UsbPortHostImpl* mpImpl;
};

} // namespace Duraridev
