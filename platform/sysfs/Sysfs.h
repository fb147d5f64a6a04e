// The Linux sysfs tree, read for the two facts the port hosts need and the kernel keeps there:
// which ttys are USB serial devices, and where on the USB tree a hidraw device is plugged.
//
// Every reader takes the root of the tree ("/sys" on a running system) so that tests can point
// it at a directory of their own built with the same names and symbolic links.
//
// Threading: SysfsReader is immutable after construction; any number of threads may call it at
// once. The parsers below keep no state.
//
// Errors: nothing throws. A tree that is missing, unreadable or shaped unexpectedly yields an
// empty list or no value; a half-removed device (unplugged during the scan) is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sysfs
{

// Where a USB device sits: its bus number and the hub port numbers from the root hub down, as
// the kernel names the device's directory ("3-1.4.2": bus 3, ports 1, 4, 2).
struct UsbPortPath {
    unsigned bus = 0;
    std::vector<unsigned> ports;
};

// Parses one USB device directory name "<bus>-<port>[.<port>]...". Bus 1..255, ports 1..255,
// at most 7 ports (the USB tier limit). Anything else, interface names ("3-1:1.0") and root hubs
// ("usb3") included, gives no value.
std::optional<UsbPortPath> parseUsbPortPath(std::string_view name);

// The USB device a sysfs device path lies under: the last component of `path` (split at '/')
// that parses as a USB device name. No value when there is none.
std::optional<UsbPortPath> findUsbPortPath(std::string_view path);

// A 32-bit location identifier: the bus in bits 31..24, then one nibble per port from bit 23
// down, unused nibbles zero. A path that does not fit (a port above 15 or more than six ports)
// is folded into bits 23..0 by an FNV-1a hash of its ports with bit 23 forced on, so it stays
// stable and distinct from every packed path whose first port is below 8. Equal paths give
// equal identifiers; the identifier is stable while the device stays in the same port.
std::uint32_t packLocationId(const UsbPortPath& path);

// One tty that is a USB serial device.
struct SerialTty {
    std::string name;       // "ttyUSB0"
    std::string devicePath; // "/dev/ttyUSB0" (the device directory joined with the name)
};

class SysfsReader
{
  public:
    explicit SysfsReader(std::filesystem::path root = "/sys", std::filesystem::path devDir = "/dev");

    // The ttys under <root>/class/tty that have a "device" link whose device belongs to the
    // "usb-serial" or "usb" subsystem (USB serial converters and CDC ACM), in name order. Ttys
    // whose device path passes through a Bluetooth device or whose device belongs to the
    // "bluetooth" subsystem are left out, and so are on-board UARTs (subsystem "serial8250",
    // "platform", "pnp" and the like) and virtual consoles (no device link).
    std::vector<SerialTty> listUsbSerialTtys() const;

    // The location identifier of the hidraw node `hidrawPath` ("/dev/hidraw3" or "hidraw3"):
    // the USB device above <root>/class/hidraw/<name>/device, packed by packLocationId. No value
    // when the node is unknown or not on USB (Bluetooth or I2C HID devices).
    std::optional<std::uint32_t> hidrawLocationId(const std::string& hidrawPath) const;

    const std::filesystem::path& root() const { return mRoot; }

  private:
    std::filesystem::path mRoot;
    std::filesystem::path mDevDir;
};

} // namespace platform::sysfs
