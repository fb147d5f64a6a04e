/*
 * Keeps the list of registered USB drivers and the port rules attached to each of them, all in the
 * one shared vector mDrivers. Discovery asks isSupportedDevice with a device's two ids. Port
 * creation builds the match tree of a description and takes the creator of the first driver that
 * has a matching rule. The lookup by name skips the rules entirely. Drivers must be added before
 * their rules, because a rule whose driver name is not yet registered is dropped.
 */
#include "Duraridev/Port/UsbDriverFactory.h"

#include "Duraridev/Port/UsbPortInfo.h"

#include "Common/StringConv.h"

#include <boost/property_tree/ptree.hpp>

#include <cstring>

namespace Duraridev
{

// Produces the same keys as UsbPortInfo::createMatchTree, so a rule sees the same tree shape
// during discovery as it does during driver creation; for example, vendorId 0x1A2B becomes
// "0x1a2b".
boost::property_tree::ptree createMatchBlock(std::uint16_t vendorId, std::uint16_t productId)
{
    boost::property_tree::ptree tree;
    tree.put("vid", Util::HexToString(vendorId));
    tree.put("pid", Util::HexToString(productId));
    return tree;
}

void UsbDriverFactory::addDriver(CreateFunction create, const char* name)
{
    // A null name is stored as an empty string, so that the name comparisons in addDriverMatch and
    // createDriver stay defined.
    mDrivers.push_back({{}, std::move(create), name ? name : ""});
}

void UsbDriverFactory::addDriverMatch(const std::string& driverName, std::shared_ptr<const void> rule,
                                      std::function<bool(const boost::property_tree::ptree&)> match)
{
    // Only the first driver with an equal name receives the rule; a later driver registered under
    // the same name never gets any rules.
    for (auto& driver : mDrivers) {
        if (driver.driverName == driverName) {
            driver.portMatches.push_back({std::move(rule), std::move(match)});
            return;
        }
    }
}

bool UsbDriverFactory::isSupportedDevice(std::uint16_t vendorId, std::uint16_t productId) const
{
    const auto tree = createMatchBlock(vendorId, productId);
    // Stops at the first matching rule, so the cost is at most one test per attached rule.
    for (const auto& driver : mDrivers)
        for (const auto& rule : driver.portMatches)
            if (rule.match(tree))
                return true;
    return false;
}

UsbDriver* UsbDriverFactory::createDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost) const
{
    if (!pInfo)
        return nullptr;
    boost::property_tree::ptree tree;
    pInfo->createMatchTree(tree);
    for (const auto& driver : mDrivers)
        for (const auto& rule : driver.portMatches)
            if (rule.match(tree))
                return driver.createFunction ? driver.createFunction(pInfo, pHost) : nullptr;
    return nullptr;
}

UsbDriver* UsbDriverFactory::createDriver(const char* name, const UsbPortInfo* pInfo,
                                          UsbPortHost* pHost) const
{
    if (!name)
        return nullptr;
    // Rules play no part here; pInfo goes to the creator as given, even when it is null.
    for (const auto& driver : mDrivers)
        if (driver.driverName == name)
            return driver.createFunction ? driver.createFunction(pInfo, pHost) : nullptr;
    return nullptr;
}

} // namespace Duraridev
