// The port rule and the device rule of a device mapping entry, and the comparison they share.
//
// A rule tree's children are its keys; each key's text is the compared value and may carry the
// attribute op ("eq" when absent, "ne", "lt", "lte", "gt", "gte"). Every condition must hold;
// a key the tested tree lacks fails the rule whatever its operator or text. "swVersion" and
// "hwVersion" compare as three-part versions (NspVersion); every other key compares as text
// byte by byte, and "Any" on either side satisfies a text condition. An unknown operator is
// logged and holds.
//
// Threading: built once while the mapping loads, then only read (the discovery thread).
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Protocol/NspDeviceInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>

class EndDevice;

namespace Duraridev
{

class PortInfo;

// True when the condition "value <op> ruleValue" FAILS. The value comes from the tree under
// test, the rule value from the rule. Operators are tested in the order lte, gte, eq, lt, gt,
// ne; any other text logs "MatchPort::doesntMatch: unknown operand '%s'" and returns false.
bool doesntMatchOperand(const std::string& op, int order, bool& known);
template <typename T> bool doesntMatch(std::string op, T value, T ruleValue)
{
    const int order = value < ruleValue ? -1 : (value == ruleValue ? 0 : 1);
    bool known = true;
    return doesntMatchOperand(op, order, known);
}

// True when every condition of `rule` holds over `tested`. Version texts that are not three
// numbers throw boost::bad_lexical_cast.
bool matchTrees(const boost::property_tree::ptree& rule, const boost::property_tree::ptree& tested);

class MatchPort
{
  public:
    MatchPort(PortType type, const std::string& driverName, const boost::property_tree::ptree& match);

    PortType getPortType() const { return mPortType; }
    const std::string& getPortName() const { return mDriverName; }
    const boost::property_tree::ptree& getMatchBlock() const { return mMatch; }

    bool match(const boost::property_tree::ptree& tree) const;
    // False when the port is neither PROXY nor of this rule's kind; otherwise the port's match
    // tree against this rule. An exception is logged and gives false.
    bool match(const std::shared_ptr<PortInfo>& port) const;

  private:
    std::string mDriverName;
    PortType mPortType;
    boost::property_tree::ptree mMatch;
};

class MatchDevice
{
  public:
    MatchDevice(const std::string& name, const std::string& className,
                const boost::property_tree::ptree& deviceBlock,
                const boost::property_tree::ptree& deviceMatch);

    const std::string& getDeviceName() const { return mName; }
    std::string getDeviceClass() const { return mClassName; }
    // The whole mapping entry; modifiable in place (later lookups read the edited block).
    boost::property_tree::ptree& getDeviceBlock() { return mDeviceBlock; }
    const boost::property_tree::ptree& getDeviceMatch() const { return mDeviceMatch; }

    bool match(const boost::property_tree::ptree& tree) const;
    // The device's match tree (which may query the device) against the device match block;
    // false when the device cannot build its tree. Exceptions pass to the caller.
    bool match(EndDevice* device) const;

  private:
    std::string mName;
    std::string mClassName;
    boost::property_tree::ptree mDeviceBlock;
    boost::property_tree::ptree mDeviceMatch;
};

} // namespace Duraridev
