/*
 * Describes serial devices by path and builds SerialPort objects from those descriptions.
 * Discovery asks the sysfs reader for USB ttys, gives each one the fixed description text and
 * hands the list to the caller; createPort later turns one description back into an unopened port.
 */
#include "Duraridev/Port/SerialPortHost.h"

#include "Duraridev/Port/SerialPort.h"

#include "platform/sysfs/Sysfs.h"

#include "Common/Exceptions.h"

#include <boost/property_tree/ptree.hpp>

namespace Duraridev
{

SerialPortInfo::SerialPortInfo(std::string p, std::string d)
    : PortInfo(PORT_TYPE_SERIAL), path(std::move(p)), description(std::move(d))
{
}

bool SerialPortInfo::compare(const PortInfo* pOther) const
{
    // Two descriptions match only when the base comparison passes and the other one is also serial
    // with the same path; the description text plays no part.
    if (!PortInfo::compare(pOther))
        return false;
    const auto* other = dynamic_cast<const SerialPortInfo*>(pOther);
    return other && other->path == path;
}

void SerialPortInfo::copyTo(PortInfo& target) const
{
    PortInfo::copyTo(target);
    // Only the path is copied on top of the base fields; a target that is not serial asserts and
    // otherwise keeps just the base fields.
    auto* other = dynamic_cast<SerialPortInfo*>(&target);
    VERMILA_ASSERT(other);
    if (other)
        other->path = path;
}

void SerialPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    tree.put("type", "serial");
    tree.put("description", description);
}

SerialPortHost::SerialPortHost() : SerialPortHost(std::make_shared<const platform::sysfs::SysfsReader>()) {}

SerialPortHost::SerialPortHost(std::shared_ptr<const platform::sysfs::SysfsReader> sysfs)
    : PortHost(PORT_TYPE_SERIAL), mpSysfs(std::move(sysfs))
{
}

SerialPortHost::~SerialPortHost() = default;

void SerialPortHost::getAvailablePorts(PortInfoArray& ports)
{
    if (!mpSysfs)
        return;
    PortInfoArray found;
    for (const auto& tty : mpSysfs->listUsbSerialTtys()) {
        auto info = std::make_shared<SerialPortInfo>(tty.devicePath, kDescription);
        // Every entry carries kDescription, which contains the searched text, so each one goes to
        // the front: a listing of A, B, C is appended as C, B, A.
        if (info->description.find("Tuvaro") != std::string::npos)
            found.insert(found.begin(), std::move(info));
    }
    ports.insert(ports.end(), found.begin(), found.end());
}

std::shared_ptr<IPort> SerialPortHost::createPort(const PortInfo* pInfo)
{
    const auto* info = dynamic_cast<const SerialPortInfo*>(pInfo);
    VERMILA_ASSERT(info);
    if (!info)
        return nullptr;
    return std::make_shared<SerialPort>(info);
}

void SerialPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

} // namespace Duraridev
