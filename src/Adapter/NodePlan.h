// Node definitions read once. A tree adapter reads its "node" definitions when it is made and keeps,
// for each plain value node, what a conversion needs: the paths split into components, the value
// kind and the value attributes with their readings. Converting a record then no longer reads the
// definition's attribute tree for every node. A node the plan does not describe (sequence nodes,
// mapped values, the special converters, arrays, unknown types, definitions without "<xmlattr>",
// "target" or "type") takes the general way through convertNode / convertNode2, which also gives
// its log lines and errors.
//
// A planned conversion writes and throws exactly what the general way does: the same value steps
// (TypedValue.h) run on the read attributes; an attribute that does not read as its type throws
// the same ptree_bad_data when it is used, not when the plan is made.
//
// Plans are made in the adapter's constructor and only read afterwards (no lock).
#pragma once

#include "Common/UnitConv.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Adapter
{

// A dotted path split as the tree's own paths read it: "a..b" is "a", "", "b"; a final '.' ends
// the path ("a." is "a", "." is ""); the empty path has none (the tree itself).
using PathParts = std::vector<std::string>;
PathParts pathComponents(const std::string& path);

// A path read once: for each component an empty child of that name, which a write copies in
// where the component is missing (cheaper than making a new one each time).
using NodePath = std::vector<boost::property_tree::ptree::value_type>;
NodePath nodePath(const std::string& path);

// The node at the path (the first child of each name, as every read of the tree), or null.
const boost::property_tree::ptree* findPath(const boost::property_tree::ptree& tree, const NodePath& path);
// putText of a read path: nodes on the way found by name, missing ones appended.
void putText(boost::property_tree::ptree& tree, const NodePath& path, std::string text);

// One value attribute of a node definition and its readings as the value types.
struct PlannedAttr {
    bool present = false;
    std::string text;
    std::optional<double> asDouble;
    std::optional<unsigned char> asByte;

    // The reading as T; ptree_bad_data as the attribute read of the general way when there is none.
    template <typename T> T read(const char* name) const;
};

enum class ValueConverter { None, Invert, Complement };

// The value attributes (TypedValue.h) of one node definition.
struct PlannedValueAttrs {
    PlannedAttr def;
    PlannedAttr min;
    PlannedAttr max;
    ValueConverter converter = ValueConverter::None;
    bool hasUnit = false;
    Unit::UnitType named = Unit::UNKNOWN;
    Unit::UnitType internal = Unit::UNKNOWN;
    int decimals = -1;
    bool wholeType = false; // "type" names an integer type: whole-number rounding without decimals

    // Reads the attributes of an "<xmlattr>" tree that has a "type".
    explicit PlannedValueAttrs(const boost::property_tree::ptree& attrs);
};

// `Adapter::readConverted` on the source's node at the key (null: the source has none there).
template <typename T>
T readConverted(const boost::property_tree::ptree* sourceNode, const PlannedValueAttrs& attrs, bool reverse,
                bool rounding, bool toBool = false);

// One plain value node.
struct NodePlan {
    enum class Kind { Bool, Numeral, String };

    bool secondSyntax = false; // schema "2": rounding, string defaults
    Kind kind = Kind::Numeral;
    bool keyless = false; // no "key": only a forward default is written
    NodePath key;         // "___missing_value" for a keyless node
    NodePath target;
    PlannedValueAttrs attrs;

    NodePlan(bool secondSyntax, Kind kind, bool keyless, NodePath key, NodePath target,
             const boost::property_tree::ptree& attrs);
};

// The plans of an adapter's "node" children in document order; null for a node of the general way.
class NodePlans
{
  public:
    NodePlans(const boost::property_tree::ptree& mapping, const std::string& schema);
    ~NodePlans();

    const NodePlan* at(std::size_t nodeIndex) const;

  private:
    std::vector<std::optional<NodePlan>> mPlans;
};

// The planned node's conversion (convertNode / convertNode2 of the same definition).
void convertPlanned(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                    const NodePlan& plan, bool reverse);

} // namespace Adapter
