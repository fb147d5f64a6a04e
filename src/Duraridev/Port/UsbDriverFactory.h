// The process-wide registry of USB drivers: each driver by its registration name with its
// creator, and the USB port rules of the device mapping that name it. It decides which devices
// the USB hosts offer at all and which driver a discovered device gets.
//
// Filled on the start-up thread before discovery starts (drivers, then rules), read afterwards
// on the discovery thread; it takes no lock.
//
// The port rules are the device mapping's `Duraridev::MatchPort` objects. The factory needs only
// two things of a rule, its driver name (getPortName()) and its test of a match tree
// (match(tree)), and takes them through the addDriverMatch template, so this layer does not
// depend on the layer that defines the rules.
#pragma once

#include "Common/Singleton.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Duraridev
{

class UsbDriver;
class UsbPortHost;
class UsbPortInfo;

// A tree with "vid" and "pid" as "0x" and four lower-case hexadecimal digits, the keys and
// texts of a USB port description's match tree.
boost::property_tree::ptree createMatchBlock(std::uint16_t vendorId, std::uint16_t productId);

class UsbDriverFactory : public Util::Singleton<UsbDriverFactory>
{
  public:
    using CreateFunction = std::function<UsbDriver*(const UsbPortInfo*, UsbPortHost*)>;

    // One port rule attached to a driver: the rule itself (kept alive) and its tree test.
    struct DriverMatch {
        std::shared_ptr<const void> rule;
        std::function<bool(const boost::property_tree::ptree&)> match;
    };

    struct DriverFactory {
        std::vector<DriverMatch> portMatches;
        CreateFunction createFunction;
        std::string driverName;
    };

    // Appends a driver without rules. Names are not checked for duplicates.
    void addDriver(CreateFunction create, const char* name);

    // Appends the rule to the first driver whose name equals the rule's driver name; ignored
    // when there is none. `Rule` is the mapping's MatchPort (any type with getPortName() and
    // match(const ptree&)).
    template <typename Rule> void addDriverMatch(const std::shared_ptr<Rule>& rule)
    {
        if (!rule)
            return;
        addDriverMatch(std::string(rule->getPortName()), std::shared_ptr<const void>(rule),
                       [r = rule.get()](const boost::property_tree::ptree& tree) { return r->match(tree); });
    }
    void addDriverMatch(const std::string& driverName, std::shared_ptr<const void> rule,
                        std::function<bool(const boost::property_tree::ptree&)> match);

    // True at the first rule, drivers in registration order and each driver's rules in order,
    // that matches the tree of the two ids.
    bool isSupportedDevice(std::uint16_t vendorId, std::uint16_t productId) const;
    // The driver of the first rule that matches the description's match tree; null when none
    // does. The creator's exceptions (UsbDriverException: the device cannot be opened) pass on.
    UsbDriver* createDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost) const;
    // The driver registered first under `name`; null when there is none.
    UsbDriver* createDriver(const char* name, const UsbPortInfo* pInfo, UsbPortHost* pHost) const;

    const std::vector<DriverFactory>& getDrivers() const { return mDrivers; }

  private:
    std::vector<DriverFactory> mDrivers;
};

// Registers driver class T (its static create and getName) when constructed; library
// registration uses it for its side effect only.
template <typename T> class DriverAdder
{
  public:
    DriverAdder() { UsbDriverFactory::appInstance()->addDriver(&T::create, T::getName()); }
};

} // namespace Duraridev
