// Serial ports: the host that lists the computer's USB serial devices on every discovery pass,
// and their descriptions.
//
// On Linux the list comes from sysfs (platform/sysfs/Sysfs.h): the ttys with a USB device
// behind them, without Bluetooth serial devices. Runs on the discovery thread; no lock.
#pragma once

#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"

#include <memory>
#include <string>

namespace platform::sysfs
{
class SysfsReader;
}

namespace Duraridev
{

// Identity: the device path. The description text is what serial port rules match against.
class SerialPortInfo : public PortInfo
{
  public:
    SerialPortInfo(std::string path, std::string description);

    bool compare(const PortInfo* pOther) const override;
    void copyTo(PortInfo& target) const override;
    using PortInfo::operator=;
    // "type" = "serial", "description" = the description text.
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    std::string path;
    std::string description;
};

class SerialPortHost : public PortHost
{
  public:
    // The description every discovered serial device gets.
    static constexpr const char* kDescription = "Tuvaro USB Serial Port";

    // Lists /sys and opens devices under /dev.
    SerialPortHost();
    // Lists the tree `sysfs` reads (tests point it at a directory of their own).
    explicit SerialPortHost(std::shared_ptr<const platform::sysfs::SysfsReader> sysfs);
    ~SerialPortHost() override;

    void poll() override {}
    // Appends one description per USB serial device, in the reverse of the listing's order.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A new SerialPort for the description; nothing is opened here.
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    // Closes the port (its reading thread stops); the host keeps no record of its ports.
    void deletePort(std::shared_ptr<IPort> port) override;

  private:
    std::shared_ptr<const platform::sysfs::SysfsReader> mpSysfs;
};

} // namespace Duraridev
