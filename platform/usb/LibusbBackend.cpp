// UsbBackend over libusb-1.0.
#include "platform/usb/UsbBackends.h"

#include <libusb.h>

#include <climits>

namespace platform::usb
{

namespace
{

// The opaque types are plain void pointers; these casts give back the libusb types this backend
// stored in them.
libusb_device* dev(UsbDeviceRef ref)
{
    return static_cast<libusb_device*>(ref);
}
libusb_device_handle* hnd(UsbHandle handle)
{
    return static_cast<libusb_device_handle*>(handle);
}

class LibusbBackend final : public UsbBackend
{
  public:
    explicit LibusbBackend(libusb_context* context) : mContext(context) {}
    // The backend owns the context it was built with and ends it on destruction.
    ~LibusbBackend() override { libusb_exit(mContext); }

    int getDeviceList(std::vector<UsbDeviceEntry>& out) override
    {
        out.clear();
        libusb_device** list = nullptr;
        // A negative count is a libusb error code; it is returned as the status, with `out`
        // already cleared.
        const ssize_t count = libusb_get_device_list(mContext, &list);
        if (count < 0)
            return static_cast<int>(count);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            // A device whose descriptor cannot be read is left out instead of failing the whole
            // list.
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
                continue;
            UsbDeviceEntry entry;
            // Takes the entry's own reference, so the device stays valid after the list below is
            // freed.
            entry.device = libusb_ref_device(list[i]);
            entry.vendorId = descriptor.idVendor;
            entry.productId = descriptor.idProduct;
            entry.bus = libusb_get_bus_number(list[i]);
            entry.address = libusb_get_device_address(list[i]);
            out.push_back(entry);
        }
        // The 1 drops the list's reference on every device, leaving only the references taken
        // above.
        libusb_free_device_list(list, 1);
        return 0;
    }

    void ref(UsbDeviceRef device) override { libusb_ref_device(dev(device)); }
    void unref(UsbDeviceRef device) override { libusb_unref_device(dev(device)); }

    int open(UsbDeviceRef device, UsbHandle* handle) override
    {
        libusb_device_handle* h = nullptr;
        const int status = libusb_open(dev(device), &h);
        // Auto-detach is set only on a handle that opened; on failure *handle is left untouched.
        if (status == 0) {
            // Claiming an interface detaches the kernel driver bound to it (cdc_acm, usbhid);
            // releasing it binds the driver again.
            libusb_set_auto_detach_kernel_driver(h, 1);
            *handle = h;
        }
        return status;
    }

    void close(UsbHandle handle) override { libusb_close(hnd(handle)); }
    // libusb_get_device adds no reference, so the result stays valid only while the handle or
    // another reference keeps the device.
    UsbDeviceRef getDevice(UsbHandle handle) override { return libusb_get_device(hnd(handle)); }

    int claimInterface(UsbHandle handle, int n) override { return libusb_claim_interface(hnd(handle), n); }
    int releaseInterface(UsbHandle handle, int n) override
    {
        return libusb_release_interface(hnd(handle), n);
    }
    int resetDevice(UsbHandle handle) override { return libusb_reset_device(hnd(handle)); }
    int setConfiguration(UsbHandle handle, int n) override
    {
        return libusb_set_configuration(hnd(handle), n);
    }

    int getStringIndexes(UsbHandle handle, std::uint8_t& manufacturer, std::uint8_t& product,
                         std::uint8_t& serialNumber) override
    {
        libusb_device_descriptor descriptor{};
        const int status = libusb_get_device_descriptor(libusb_get_device(hnd(handle)), &descriptor);
        // On a failing read, the three outputs keep their previous values.
        if (status != 0)
            return status;
        manufacturer = descriptor.iManufacturer;
        product = descriptor.iProduct;
        serialNumber = descriptor.iSerialNumber;
        return 0;
    }

    int getStringAscii(UsbHandle handle, std::uint8_t index, std::string& out) override
    {
        unsigned char buffer[256] = {};
        // At most 255 bytes are requested; on success the status is the string's length, and
        // exactly that many bytes are copied into `out`.
        const int status = libusb_get_string_descriptor_ascii(hnd(handle), index, buffer, 255);
        // On failure `out` keeps its previous contents.
        if (status < 0)
            return status;
        out.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(status));
        return status;
    }

    int controlTransfer(UsbHandle handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                        unsigned timeoutMs) override
    {
        // libusb reads 0 as "no limit"; a control transfer always has one here.
        return libusb_control_transfer(hnd(handle), requestType, request, value, index, data, length,
                                       timeoutMs == 0 ? 1 : timeoutMs);
    }

    int bulkTransfer(UsbHandle handle, std::uint8_t endpoint, std::uint8_t* data, int length,
                     int* transferred, unsigned timeoutMs) override
    {
        // Starts at 0, so *transferred is defined even when libusb fails before moving anything.
        int moved = 0;
        const int status = libusb_bulk_transfer(hnd(handle), endpoint, data, length, &moved, timeoutMs);
        // A null `transferred` is accepted, and the count is then dropped.
        if (transferred)
            *transferred = moved;
        // On a time-out the status is negative, while *transferred may already be above 0.
        return status;
    }

  private:
    libusb_context* mContext;
};

} // namespace

std::shared_ptr<UsbBackend> makeLibusbBackend()
{
    // Passing &context gives this backend a context of its own rather than libusb's default one.
    libusb_context* context = nullptr;
    // On failure no backend is made, and the caller gets null.
    if (libusb_init(&context) != 0)
        return nullptr;
    // The backend takes over the context and calls libusb_exit on it when destroyed.
    return std::make_shared<LibusbBackend>(context);
}

} // namespace platform::usb
