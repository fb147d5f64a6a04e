/*
 * Compares rule trees with tested trees for the port and device rules. matchTrees walks each rule
 * key and picks a version or text comparison. doesntMatchOperand then turns the three-way order
 * into pass or fail for the key's operator. MatchPort and MatchDevice wrap it with the tree built
 * from a port or a device.
 */
#include "Device/Matcher/MatchDescription.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Duraridev/PortInfo.h"

namespace pt = boost::property_tree;

namespace Duraridev
{

// `order` is -1, 0 or 1 when the tested value is below, equal to or above the rule value. Example:
// gte with tested 1.2.0 and rule 1.3.0 gives order -1, so this returns true and the condition
// fails. `known` ends false only for an unrecognised operator.
bool doesntMatchOperand(const std::string& op, int order, bool& known)
{
    known = true;
    if (op == "lte")
        return order > 0;
    if (op == "gte")
        return order < 0;
    if (op == "eq")
        return order != 0;
    if (op == "lt")
        return order >= 0;
    if (op == "gt")
        return order <= 0;
    if (op == "ne")
        return order == 0;
    known = false;
    DBG_ERROR("MatchPort::doesntMatch: unknown operand '%s'", op.c_str());
    return false;
}

bool matchTrees(const pt::ptree& rule, const pt::ptree& tested)
{
    for (const auto& condition : rule) {
        const std::string& key = condition.first;
        const std::string& ruleText = condition.second.data();
        // Looked up as one child key, not as a dotted path: a key is one element name.
        const auto found = tested.find(key);
        if (found == tested.not_found())
            return false;
        const std::string& testedText = found->second.data();
        // The operator comes from the rule's own key element, so each condition can compare
        // differently.
        const std::string op = condition.second.get<std::string>("<xmlattr>.op", "eq");
        if (key == "swVersion" || key == "hwVersion") {
            NspVersion value;
            NspVersion ruleValue;
            value.fromString(testedText);
            ruleValue.fromString(ruleText);
            if (doesntMatch(op, value, ruleValue))
                return false;
            continue;
        }
        // "Any" is honoured only for text keys; version keys never reach this test.
        if (ruleText == "Any" || testedText == "Any")
            continue;
        if (doesntMatch(op, testedText, ruleText))
            return false;
    }
    return true;
}

MatchPort::MatchPort(PortType type, const std::string& driverName, const pt::ptree& match)
    : mDriverName(driverName), mPortType(type), mMatch(match)
{
}

bool MatchPort::match(const pt::ptree& tree) const
{
    return matchTrees(mMatch, tree);
}

bool MatchPort::match(const std::shared_ptr<PortInfo>& port) const
{
    if (!port)
        return false;
    // A PROXY port passes the kind check for every rule.
    if (port->getPortType() != PORT_TYPE_PROXY && port->getPortType() != mPortType)
        return false;
    try {
        pt::ptree tree;
        port->createMatchTree(tree);
        return match(tree);
    } catch (const std::exception& e) {
        DBG_ERROR("MatchPort: got exception during matching: %s", e.what());
        return false;
    }
}

MatchDevice::MatchDevice(const std::string& name, const std::string& className, const pt::ptree& deviceBlock,
                         const pt::ptree& deviceMatch)
    : mName(name), mClassName(className), mDeviceBlock(deviceBlock), mDeviceMatch(deviceMatch)
{
}

bool MatchDevice::match(const pt::ptree& tree) const
{
    return matchTrees(mDeviceMatch, tree);
}

bool MatchDevice::match(EndDevice* device) const
{
    if (!device)
        return false;
    pt::ptree tree;
    if (!device->createMatchTree(tree))
        return false;
    return match(tree);
}

} // namespace Duraridev
