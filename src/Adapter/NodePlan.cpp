// Node plans: which definitions a plan describes, and the planned conversion.
#include "Adapter/NodePlan.h"

#include "Adapter/Converters.h"
#include "Adapter/TypedValue.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>

namespace pt = boost::property_tree;

namespace Adapter
{

namespace
{

const char kPlanMissingValue[] = "___missing_value";

bool isSpecialConverter(const std::string& converter)
{
    return converter == "dateYear" || converter == "dateOnly" || converter == "listOfLists" ||
           converter == "activityMap";
}

// The plan of one "node" definition, or none when it goes the general way. Second syntax: a
// plain value node (no list marker, no special converter, no "value" entries) of type bool, a
// numeral type or string. Attribute syntax: any node of those types (there, converters other than
// "invert" and "complement", list markers and entries mean nothing).
std::optional<NodePlan> planOf(const pt::ptree& node, bool secondSyntax)
{
    const auto attrs = node.get_child_optional("<xmlattr>");
    if (!attrs)
        return std::nullopt;
    const auto target = attrs->get_optional<std::string>("target");
    const auto type = attrs->get_optional<std::string>("type");
    if (!target || !type)
        return std::nullopt;
    NodePlan::Kind kind;
    if (*type == "bool")
        kind = NodePlan::Kind::Bool;
    else if (isNumeralType(*type))
        kind = NodePlan::Kind::Numeral;
    else if (*type == "string")
        kind = NodePlan::Kind::String;
    else
        return std::nullopt;
    const std::string key = attrs->get<std::string>("key", "");
    if (secondSyntax &&
        (isSequence(key, *target) || isSpecialConverter(attrs->get<std::string>("converter", "none")) ||
         hasMappedValues(node)))
        return std::nullopt;
    const bool keyless = key.empty();
    return NodePlan(secondSyntax, kind, keyless, nodePath(keyless ? kPlanMissingValue : key),
                    nodePath(*target), *attrs);
}

} // namespace

NodePlan::NodePlan(bool secondSyntax, Kind kind, bool keyless, NodePath key, NodePath target,
                   const pt::ptree& attrs)
    : secondSyntax(secondSyntax), kind(kind), keyless(keyless), key(std::move(key)),
      target(std::move(target)), attrs(attrs)
{
}

NodePlans::NodePlans(const pt::ptree& mapping, const std::string& schema)
{
    const bool secondSyntax = schema == "2";
    if (!secondSyntax && !schema.empty())
        return; // converts nothing
    for (const auto& child : mapping)
        if (child.first == "node")
            mPlans.push_back(planOf(child.second, secondSyntax));
}

NodePlans::~NodePlans() = default;

const NodePlan* NodePlans::at(std::size_t nodeIndex) const
{
    if (nodeIndex >= mPlans.size() || !mPlans[nodeIndex])
        return nullptr;
    return &*mPlans[nodeIndex];
}

// convertNode / convertNode2 with setValue for a plain value node, on the read definition.
void convertPlanned(pt::ptree& target, const pt::ptree& source, const NodePlan& plan, bool reverse)
{
    if (plan.keyless && (reverse || !plan.attrs.def.present))
        return;
    const NodePath& sourcePath = reverse ? plan.target : plan.key;
    const NodePath& targetPath = reverse ? plan.key : plan.target;
    const pt::ptree* node = findPath(source, sourcePath);
    if (reverse && !node)
        return;
    try {
        switch (plan.kind) {
        case NodePlan::Kind::Bool:
            putText(
                target, targetPath,
                toText<unsigned char>(readConverted<unsigned char>(node, plan.attrs, reverse, false, true)));
            break;
        case NodePlan::Kind::Numeral:
            putText(target, targetPath,
                    toText<double>(readConverted<double>(node, plan.attrs, reverse, plan.secondSyntax)));
            break;
        case NodePlan::Kind::String:
            if (node)
                putText(target, targetPath, node->data());
            else if (plan.secondSyntax && plan.attrs.def.present && !reverse)
                putText(target, targetPath, plan.attrs.def.text);
            else
                throw NotFoundException();
            break;
        }
    } catch (const NotFoundException&) {
    }
}

} // namespace Adapter
