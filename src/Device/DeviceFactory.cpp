/*
 * Keeps class records in registration order; every lookup scans them and takes the first record
 * whose name matches exactly, so a later duplicate is reachable only through getDeviceClasses.
 */
#include "Device/DeviceFactory.h"

#include "Device/Matcher/MatchDescription.h"

void DeviceFactory::addDeviceClass(const std::string& name, CreateFunction create)
{
    DeviceClassDefine define;
    define.name = name;
    define.create = create;
    mDeviceClasses.push_back(std::move(define));
}

void DeviceFactory::addDeviceMatch(const std::string& name, const std::string& className,
                                   std::shared_ptr<Duraridev::MatchDevice> match)
{
    // An entry for an unregistered class name is dropped silently, so classes must be added before
    // their matches.
    for (auto& define : mDeviceClasses) {
        if (define.name == className) {
            define.devices.push_back(DeviceDefine{name, std::move(match)});
            return;
        }
    }
}

EndDevice* DeviceFactory::create(const std::string& className, void* host, DeviceInfoCache& cache) const
{
    for (const auto& define : mDeviceClasses)
        if (define.name == className)
            return define.create ? define.create(host, cache) : nullptr;
    return nullptr;
}

std::vector<std::string> DeviceFactory::listDrivers() const
{
    std::vector<std::string> lines;
    // Classes in registration order, each with its entries in attachment order; a class without
    // entries adds no line.
    for (const auto& define : mDeviceClasses)
        for (const auto& device : define.devices)
            lines.push_back(device.name + " (class " + define.name + ")");
    return lines;
}

bool DeviceFactory::hasDeviceClass(const std::string& name) const
{
    for (const auto& define : mDeviceClasses)
        if (define.name == name)
            return true;
    return false;
}
