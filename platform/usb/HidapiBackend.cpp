// HidBackend over hidapi's hidraw back end.
#include "platform/sysfs/Sysfs.h"
#include "platform/usb/UsbBackends.h"

#include <hidapi.h>

#include <climits>
#include <mutex>

namespace platform::usb
{

namespace
{

// Wide strings of at most 255 characters, as the USB string descriptors are.
constexpr std::size_t kStringCapacity = 256;

// Owns the hid_device it is built with and closes it on destruction; every call forwards to hidapi
// on that handle.
class HidapiDevice final : public HidDevice
{
  public:
    explicit HidapiDevice(hid_device* device) : mDevice(device) {}
    ~HidapiDevice() override { hid_close(mDevice); }

    int write(const std::uint8_t* data, std::size_t length) override
    {
        // hidapi's result is passed back unchanged: the bytes written, or -1.
        return hid_write(mDevice, data, length);
    }

    int read(std::uint8_t* data, std::size_t length, int timeoutMs) override
    {
        // The timeout rules of HidDevice::read are hidapi's own, so the value passes straight
        // through.
        return hid_read_timeout(mDevice, data, length, timeoutMs);
    }

    bool getManufacturer(std::string& out) override { return getString(hid_get_manufacturer_string, out); }
    bool getProduct(std::string& out) override { return getString(hid_get_product_string, out); }
    bool getSerialNumber(std::string& out) override { return getString(hid_get_serial_number_string, out); }

  private:
    // `query` is one of hidapi's string getters; a negative result means the device could not be
    // asked.
    bool getString(int (*query)(hid_device*, wchar_t*, size_t), std::string& out)
    {
        // The buffer is zeroed, so a getter that writes nothing yields an empty string and true.
        wchar_t buffer[kStringCapacity] = {};
        if (query(mDevice, buffer, kStringCapacity) < 0)
            return false;
        // Forces a terminator even when the getter filled every element, so wideToUtf8 stops
        // inside the buffer.
        buffer[kStringCapacity - 1] = L'\0';
        out = wideToUtf8(buffer);
        return true;
    }

    hid_device* mDevice;
};

class HidapiBackend final : public HidBackend
{
  public:
    // A null reader is replaced by one over the real /sys, so mSysfs is never null afterwards.
    explicit HidapiBackend(std::shared_ptr<const sysfs::SysfsReader> sysfs)
        : mSysfs(sysfs ? std::move(sysfs) : std::make_shared<const sysfs::SysfsReader>())
    {
        // hid_init is not safe against concurrent first calls; every later call is a no-op.
        static std::once_flag s_init;
        // The once_flag is static, so hid_init runs once per process however many backends are
        // built.
        std::call_once(s_init, [] { hid_init(); });
    }

    bool enumerate(std::vector<HidDeviceEntry>& out) override
    {
        out.clear();
        // hidapi's enumeration keeps global state of its own; one at a time.
        std::lock_guard<std::mutex> lock(mEnumerateMutex);
        // Vendor and product 0 match every device.
        hid_device_info* const list = hid_enumerate(0, 0);
        for (const hid_device_info* info = list; info; info = info->next) {
            HidDeviceEntry entry;
            // A null path from hidapi becomes an empty string, for which hidrawLocationId gives no
            // value.
            entry.path = info->path ? info->path : "";
            entry.vendorId = info->vendor_id;
            entry.productId = info->product_id;
            entry.interfaceNumber = info->interface_number;
            // A node whose USB position cannot be found gets 0, the value HidDeviceEntry treats as
            // unknown.
            entry.locationId = mSysfs->hidrawLocationId(entry.path).value_or(0);
            out.push_back(std::move(entry));
        }
        // Each entry holds its own std::string copy of the path, so the hidapi list can be freed
        // here.
        hid_free_enumeration(list);
        // A null list from hid_enumerate leaves `out` empty and still returns true.
        return true;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override
    {
        // A handle that opened is handed to the HidapiDevice, which closes it when destroyed.
        hid_device* device = hid_open_path(path.c_str());
        if (!device)
            return nullptr;
        return std::make_unique<HidapiDevice>(device);
    }

  private:
    std::shared_ptr<const sysfs::SysfsReader> mSysfs;
    std::mutex mEnumerateMutex;
};

} // namespace

std::shared_ptr<HidBackend> makeHidapiBackend(std::shared_ptr<const sysfs::SysfsReader> sysfs)
{
    return std::make_shared<HidapiBackend>(std::move(sysfs));
}

std::string wideToUtf8(const wchar_t* text)
{
    std::string out;
    // A null text gives an empty string; otherwise the loop stops at the first L'\0'.
    for (; text && *text; ++text) {
        auto cp = static_cast<std::uint32_t>(*text);
        // Values above U+10FFFF and any value in D800..DFFF become U+FFFD, which then takes the
        // three-byte branch.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // For example, U+00E9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // The four-byte form covers U+10000..U+10FFFF; after the clamp above, cp >> 18 is at
            // most 4 here.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace platform::usb
