// Node conversion of both syntaxes: attribute-syntax nodes, second-syntax dispatch, sequence
// nodes, mapped values and the plain value step.
#include "Adapter/Converters.h"
#include "Adapter/NodePlan.h"
#include "Adapter/ServiceAdapter.h"
#include "Adapter/TypedValue.h"

#include "Common/SportTypes.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <type_traits>

namespace pt = boost::property_tree;

namespace
{

// Source key given to a forward node that has no "key" but has a "default"; NodePlan.cpp uses the
// same text for keyless plans, so both ways read the same path for such a node.
const char kMissingValue[] = "___missing_value";
// Marks a list inside a dotted key: the part before it names the list's elements and the part
// after is the key inside one element, as in "A.Item[].C"; splitListPath skips its three
// characters.
const char kListMarker[] = "[].";

// Dotted lookup with '.' as separator, so "a.b" is child "b" of child "a"; reports absence instead
// of throwing.
bool hasNode(const pt::ptree& tree, const std::string& key)
{
    return static_cast<bool>(tree.get_child_optional(pt::ptree::path_type(key, '.')));
}

// Throws ptree_bad_path when the path is absent, so callers that must not throw check hasNode
// first.
const pt::ptree& childAt(const pt::ptree& tree, const std::string& key)
{
    return tree.get_child(pt::ptree::path_type(key, '.'));
}

} // namespace

// Walks the mapping's "node" children in document order; NodePlans pushes one entry per "node"
// child of the same tree in the same order, so the running index picks the plan of this very
// child. A schema other than "" or "2" converts nothing.
void TreeAdapter::convert(pt::ptree& target, const pt::ptree& source, bool reverse,
                          const std::string& logTag) const
{
    std::size_t index = 0;
    for (const auto& child : mMapping) {
        if (child.first != "node")
            continue;
        // The index has to advance for every "node" child, planned or not, or each later child
        // would get its neighbour's plan.
        const Adapter::NodePlan* plan = mPlans->at(index++);
        if (plan) // only for the two syntaxes
            Adapter::convertPlanned(target, source, *plan, reverse);
        else if (mSchema == "2")
            convertNode2(target, source, child.second, reverse, logTag);
        else if (mSchema.empty())
            convertNode(target, source, child.second.get_child("<xmlattr>"), reverse, logTag);
    }
}

// Attribute syntax: forward reads the source at "key" and writes the target at "target"; reverse
// swaps the two. Unknown types are logged, and a NotFoundException from a value read is swallowed,
// so a missing value writes nothing.
void convertNode(pt::ptree& target, const pt::ptree& source, const pt::ptree& attrs, bool reverse,
                 const std::string& logTag)
{
    // "target" is required; it is read before the try, so a definition without it throws out of
    // this function.
    std::string targetKey = attrs.get<std::string>("target");
    if (!attrs.count("type")) {
        DBG_ERROR("[%s] %s: Type missing for target key %s", logTag.c_str(), "convertNode",
                  targetKey.c_str());
        return;
    }
    const std::string type = attrs.get<std::string>("type");
    std::string sourceKey = attrs.get<std::string>("key", "");
    if (sourceKey.empty()) {
        // In reverse a node without "key" has nowhere to write back to; forward it is converted
        // only when a "default" exists.
        if (reverse || !attrs.count("default"))
            return;
        sourceKey = kMissingValue;
    }
    // Reverse reads the record at the "target" path; when the record lacks it, nothing is written,
    // not even a default.
    if (reverse) {
        std::swap(sourceKey, targetKey);
        if (!hasNode(source, sourceKey))
            return;
    }
    try {
        // Bool goes through unsigned char with the bool flag set; numerals go through double
        // without rounding, unlike setValue of the second syntax, which passes true.
        if (type == "bool") {
            put<unsigned char>(
                target, targetKey,
                Adapter::readConverted<unsigned char>(source, sourceKey, attrs, reverse, false, true));
        } else if (isNumeralType(type)) {
            put<double>(target, targetKey,
                        Adapter::readConverted<double>(source, sourceKey, attrs, reverse, false));
        } else if (type == "string") {
            // Strings have no default in this syntax: a missing source throws NotFoundException,
            // caught below, and nothing is written.
            if (!hasNode(source, sourceKey))
                throw NotFoundException();
            Adapter::putText(target, targetKey, childAt(source, sourceKey).data());
        } else {
            const std::string key = attrs.get<std::string>("key");
            DBG_ERROR("[%s] %s: Unknown type %s for node %s", logTag.c_str(), "convertNode", type.c_str(),
                      key.c_str());
        }
    } catch (const NotFoundException&) {
    }
}

// Second syntax, first step: resolves the direction, then hands explicit source and target keys to
// the overload below. Forward reads "key" and writes "target"; reverse reads "target" and writes
// "key", and only when the source has that path.
void convertNode2(pt::ptree& target, const pt::ptree& source, const pt::ptree& node, bool reverse,
                  const std::string& logTag)
{
    const pt::ptree& attrs = node.get_child("<xmlattr>");
    const std::string targetAttr = attrs.get<std::string>("target");
    if (!attrs.count("type")) {
        DBG_ERROR("[%s] %s: Type missing for target key %s", logTag.c_str(), "convertNode2",
                  targetAttr.c_str());
        return;
    }
    std::string deviceKey = attrs.get<std::string>("key", "");
    if (deviceKey.empty()) {
        if (reverse || !attrs.count("default"))
            return;
        deviceKey = kMissingValue;
    }
    if (!reverse) {
        convertNode2(target, source, node, reverse, deviceKey, targetAttr, logTag);
        return;
    }
    if (!hasNode(source, targetAttr))
        return;
    convertNode2(target, source, node, reverse, targetAttr, deviceKey, logTag);
}

// Dispatch order: list keys first, then the special converters, then "value" entries, then the
// plain value step. A mapped node with no matching entry still ends in setValue.
void convertNode2(pt::ptree& target, const pt::ptree& source, const pt::ptree& node, bool reverse,
                  const std::string& sourceKey, const std::string& targetKey, const std::string& logTag)
{
    // Checked first, so a list key that also has a converter reaches convertSequenceNode, which
    // re-enters here with element-level keys without the marker and then reaches the converter.
    if (isSequence(sourceKey, targetKey)) {
        convertSequenceNode(target, source, node, reverse, sourceKey, targetKey, logTag);
        return;
    }
    const pt::ptree& attrs = node.get_child("<xmlattr>");
    const std::string converter = attrs.get<std::string>("converter", "none");
    // Forward turns the source text (empty when absent) into a year and writes it through
    // convertValue without rounding; reverse reads a short and writes the date text. Any
    // std::exception here means nothing is written.
    if (converter == "dateYear") {
        try {
            if (!reverse) {
                const std::string text = source.get<std::string>(pt::ptree::path_type(sourceKey, '.'), "");
                const uint16_t year = Converters::dateToYear(text);
                put<unsigned short>(target, targetKey,
                                    convertValue<unsigned short>(year, attrs, false, false));
            } else {
                const short year = get<short>(source, sourceKey, attrs, true);
                Adapter::putText(target, targetKey, Converters::yearToDate(static_cast<uint16_t>(year)));
            }
        } catch (const std::exception&) {
        }
        return;
    }
    if (converter == "dateOnly") {
        Adapter::putText(target, targetKey, Converters::dateOnly(childAt(source, sourceKey).data()));
        return;
    }
    // Runs only when the source has the key; otherwise the node writes nothing.
    if (converter == "listOfLists") {
        if (hasNode(source, sourceKey))
            Converters::listOfLists(target, source, node, reverse, sourceKey, targetKey, logTag);
        return;
    }
    // Forward maps an activity name to its id and reverse maps a numeric id back to its name; a
    // reverse text that is not an unsigned short throws ptree_bad_data out of this function. When
    // the source lacks sourceKey, this condition fails and the node goes on to mapped values and
    // setValue.
    if (converter == "activityMap" && hasNode(source, sourceKey)) {
        const Sports::SportType sports;
        if (!reverse) {
            const int id = sports.getActivityIdByStr(childAt(source, sourceKey).data());
            put<unsigned short>(target, targetKey, static_cast<unsigned short>(id));
        } else {
            const std::string& text = childAt(source, sourceKey).data();
            const auto id = Adapter::fromText<unsigned short>(text);
            if (!id)
                throw pt::ptree_bad_data("conversion of data to type \"unsigned short\" failed", text);
            Adapter::putText(target, targetKey, sports.getActivityStrById(*id));
        }
        return;
    }
    // convertMappedValue returns false when the source lacks the key, no entry matches or the
    // to-type is unknown; the node then falls through to setValue.
    if (hasMappedValues(node) &&
        convertMappedValue(target, source, node, sourceKey, targetKey, reverse, logTag))
        return;
    try {
        // Replaces rather than appends at targetKey; a missing value (NotFoundException) writes
        // nothing.
        setValue(target, source, node, attrs, sourceKey, targetKey, reverse, false, logTag);
    } catch (const NotFoundException&) {
    }
}

// ---- Sequence nodes ----

bool isSequence(const std::string& sourceKey, const std::string& targetKey)
{
    // A marker on either side makes the node a sequence node.
    return sourceKey.find(kListMarker) != std::string::npos ||
           targetKey.find(kListMarker) != std::string::npos;
}

namespace
{

// A device-side path "A.B.Item[].C": list parent "A.B", list name "Item", element key "C".
// A list directly under the root has the empty parent path, the tree itself.
struct ListPath {
    std::string parent;
    std::string name;
    std::string elementKey;
};

// Example "A.B.Item[].C": the marker is at 8 and the last '.' before it at 3, giving parent "A.B",
// name "Item" and element key "C". "Item[].C" has no '.' before the marker, so the parent is empty
// (the root). A key without the marker comes back whole as the parent, with empty name and element
// key.
ListPath splitListPath(const std::string& key)
{
    ListPath p;
    const std::size_t m = key.find(kListMarker);
    if (m == std::string::npos) {
        p.parent = key;
        return p;
    }
    const std::size_t d = m == 0 ? std::string::npos : key.rfind('.', m);
    if (d == std::string::npos) {
        p.name = key.substr(0, m);
    } else {
        p.parent = key.substr(0, d);
        p.name = key.substr(d + 1, m - d - 1);
    }
    p.elementKey = key.substr(m + 3);
    return p;
}

// The empty path yields the tree itself; otherwise the first child along the dotted path, or null
// when any step is missing.
const pt::ptree* nodeAt(const pt::ptree& tree, const std::string& path)
{
    if (path.empty())
        return &tree;
    auto node = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    return node ? &*node : nullptr;
}

// Writable twin of the lookup above, used to find the list parent in the target.
pt::ptree* nodeAt(pt::ptree& tree, const std::string& path)
{
    if (path.empty())
        return &tree;
    auto node = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    return node ? &*node : nullptr;
}

// An empty field matches every element; an element without the field reads as "", so a ref value
// of "" also matches it.
bool matchesRef(const pt::ptree& element, const std::string& field, const std::string& value)
{
    if (field.empty())
        return true;
    return element.get<std::string>(pt::ptree::path_type(field, '.'), "") == value;
}

// Each built child overwrites the first same-named child of the element, or is appended when there
// is none; later duplicates in the element are left as they are.
void mergeInto(pt::ptree& element, const pt::ptree& built)
{
    for (const auto& child : built) {
        if (pt::ptree* existing = Adapter::firstChild(element, child.first))
            *existing = child.second;
        else
            element.push_back(child);
    }
}

} // namespace

// Forward picks one element of the source list and converts it with the element key as its source
// key. Reverse builds one element from the source, then merges it into the matching element of the
// target list or appends it as a new one. Every std::exception is swallowed, so a failure writes
// nothing.
void convertSequenceNode(pt::ptree& target, const pt::ptree& source, const pt::ptree& node, bool reverse,
                         const std::string& sourceKey, const std::string& targetKey,
                         const std::string& logTag)
{
    try {
        const pt::ptree& attrs = node.get_child("<xmlattr>");
        // The marker is taken from the device side in both directions: the source key forward, the
        // target key in reverse.
        const ListPath list = splitListPath(reverse ? targetKey : sourceKey);
        std::string refField, refValue;
        if (auto ref = node.get_child_optional("ref")) {
            const pt::ptree& refAttrs = ref->get_child("<xmlattr>");
            refField = refAttrs.get<std::string>("field", "");
            refValue = refAttrs.get<std::string>("value", "");
        }
        // -1 means no "index"; text that fromText cannot read as a signed char leaves it at -1.
        int position = -1;
        if (auto text = attrs.get_optional<std::string>("index"))
            if (auto v = Adapter::fromText<signed char>(*text))
                position = *v;

        if (!reverse) {
            const pt::ptree* parent = nodeAt(source, list.parent);
            if (!parent)
                return;
            int count = 0;
            // Counts every child of the parent, whatever its name. With "index"="1" and children
            // Item, Item, Item, the second Item is chosen and converted only if it also matches
            // the ref.
            for (const auto& child : *parent) {
                if (position == -1) {
                    // Neither an index nor a ref: no element can be chosen, so nothing is
                    // converted.
                    if (refField.empty())
                        return;
                    if (matchesRef(child.second, refField, refValue)) {
                        convertNode2(target, child.second, node, reverse, list.elementKey, targetKey, logTag);
                        return;
                    }
                } else if (count == position) {
                    if (matchesRef(child.second, refField, refValue))
                        convertNode2(target, child.second, node, reverse, list.elementKey, targetKey, logTag);
                    return;
                }
                ++count;
            }
            return;
        }

        // n counts the ref child that is put in first, so the check below can tell whether the
        // conversion added exactly one child.
        pt::ptree element;
        std::size_t n = 0;
        if (!refField.empty()) {
            Adapter::putText(element, refField, refValue);
            n = 1;
        }
        convertNode2(element, source, node, reverse, sourceKey, list.elementKey, logTag);
        // With ref "id"="7", a successful conversion gives {id:7, C:x}, size 2 = n+1. A conversion
        // that wrote nothing leaves size n, and nothing reaches the target.
        if (element.size() != n + 1)
            return;
        pt::ptree* parent = nodeAt(target, list.parent);
        // With no list parent in the target, the parent path is created holding just this one
        // element under the list name.
        if (!parent) {
            pt::ptree holder;
            holder.push_back(pt::ptree::value_type(list.name, element));
            Adapter::addChild(target, list.parent, holder);
            return;
        }
        int count = 0;
        // Selection works as on the forward way. A ref match merges; the indexed slot merges only
        // if it also matches the ref. If nothing is selected (no index and no ref, an index past
        // the end, or no ref match), the loop ends and the element is appended.
        for (auto& child : *parent) {
            if (position == -1) {
                if (refField.empty())
                    break;
                if (matchesRef(child.second, refField, refValue)) {
                    mergeInto(child.second, element);
                    return;
                }
            } else if (count == position) {
                if (matchesRef(child.second, refField, refValue))
                    mergeInto(child.second, element);
                return;
            }
            ++count;
        }
        parent->push_back(pt::ptree::value_type(list.name, element));
    } catch (const std::exception&) {
    }
}

// ---- Mapped values ----

bool hasMappedValues(const pt::ptree& node)
{
    return node.count("value") != 0;
}

namespace
{

// A missing attribute, or text that does not read as T, throws NotFoundException;
// convertMappedValue catches it and tries the next entry. Strings are returned as written.
template <typename T> T entryValue(const pt::ptree& entryAttrs, const char* name)
{
    const auto text = entryAttrs.get_optional<std::string>(name);
    if (!text)
        throw NotFoundException();
    if constexpr (std::is_same_v<T, std::string>) {
        return *text;
    } else {
        const auto v = Adapter::fromText<T>(*text);
        if (!v)
            throw NotFoundException();
        return *v;
    }
}

} // namespace

template <typename T> T getSourceValue(const pt::ptree& entryAttrs)
{
    return entryValue<T>(entryAttrs, "source");
}
template <typename T> T getTargetValue(const pt::ptree& entryAttrs)
{
    return entryValue<T>(entryAttrs, "target");
}
// The templates are defined in this file, so only these instantiations, the three types
// convertMappedValue reads entries as, are available to other translation units.
template double getSourceValue<double>(const pt::ptree&);
template std::string getSourceValue<std::string>(const pt::ptree&);
template unsigned char getSourceValue<unsigned char>(const pt::ptree&);
template double getTargetValue<double>(const pt::ptree&);
template std::string getTargetValue<std::string>(const pt::ptree&);
template unsigned char getTargetValue<unsigned char>(const pt::ptree&);

// Forward: the source value, read as the entry's "type" (default "string"), is compared with the
// entry's "source", and on a match the entry's "target" is written as the node's type. Reverse
// reads the node type, compares with "target" and writes "source". The first matching entry wins.
// Example: node type "string", entry source="A" target="alpha": forward "A" becomes "alpha",
// reverse "alpha" becomes "A".
bool convertMappedValue(pt::ptree& target, const pt::ptree& source, const pt::ptree& node,
                        const std::string& sourceKey, const std::string& targetKey, bool reverse,
                        const std::string& logTag)
{
    if (!hasNode(source, sourceKey))
        return false;
    const pt::ptree& attrs = node.get_child("<xmlattr>");
    const std::string nodeKey = attrs.get<std::string>("key", "");
    bool seen = false;
    for (const auto& child : node) {
        if (child.first != "value")
            continue;
        seen = true;
        const pt::ptree& entry = child.second.get_child("<xmlattr>");
        // An entry without attributes is skipped but still counts as seen, so the no-match log can
        // still appear.
        if (entry.empty())
            continue;
        try {
            const std::string entryType = entry.get<std::string>("type", "string");
            // Read inside the try: a node without "type" throws ptree_bad_path, caught as
            // ptree_error, and every entry is skipped.
            const std::string nodeType = attrs.get<std::string>("type");
            const std::string& fromType = reverse ? nodeType : entryType;
            const std::string& toType = reverse ? entryType : nodeType;
            const auto compared = [&](auto tag) {
                using T = decltype(tag);
                return reverse ? getTargetValue<T>(entry) : getSourceValue<T>(entry);
            };
            const auto written = [&](auto tag) {
                using T = decltype(tag);
                return reverse ? getSourceValue<T>(entry) : getTargetValue<T>(entry);
            };
            bool match = false;
            if (isNumeralType(fromType)) {
                // Exact double equality after the node's value attributes are applied in the given
                // direction.
                match = get<double>(source, sourceKey, attrs, reverse) == compared(double());
            } else if (fromType == "string") {
                match = childAt(source, sourceKey).data() == compared(std::string());
            } else if (fromType == "bool") {
                match = get<unsigned char>(source, sourceKey, attrs, reverse) == compared((unsigned char)0);
            } else {
                DBG_ERROR("[%s] %s: unknown (from) type %s for node %s", logTag.c_str(), "convertMappedValue",
                          fromType.c_str(), nodeKey.c_str());
            }
            if (!match)
                continue;
            if (isNumeralType(toType)) {
                put<double>(target, targetKey, convertValue<double>(written(double()), attrs, reverse, true));
                return true;
            }
            if (toType == "string") {
                Adapter::putText(target, targetKey, written(std::string()));
                return true;
            }
            if (toType == "bool") {
                // Any nonzero written value becomes 1 before convertValue, so "5" and "1" both
                // write true.
                const unsigned char v = written((unsigned char)0) != 0 ? 1 : 0;
                put<unsigned char>(target, targetKey, convertValue<unsigned char>(v, attrs, reverse, false));
                return true;
            }
            DBG_ERROR("[%s] %s: unknown (to) type %s for node %s", logTag.c_str(), "convertMappedValue",
                      toType.c_str(), nodeKey.c_str());
            // An unknown to-type stops the search at once, without trying later entries, and the
            // caller falls back to setValue.
            return false;
        } catch (const NotFoundException&) {
        } catch (const pt::ptree_error&) {
        }
    }
    if (seen)
        DBG_INFO("[%s] %s: No matching map value in node %s", logTag.c_str(), "convertMappedValue",
                 nodeKey.c_str());
    return false;
}

// ---- Plain values ----

void setValue(pt::ptree& target, const pt::ptree& source, const pt::ptree& node, const pt::ptree& attrs,
              const std::string& sourceKey, const std::string& targetKey, bool reverse, bool append,
              const std::string& logTag)
{
    // append chooses add (a new sibling) over put (replace), which the array case needs so that
    // each item becomes its own child.
    const std::string type = attrs.get<std::string>("type", "");
    if (type == "bool") {
        const unsigned char v =
            Adapter::readConverted<unsigned char>(source, sourceKey, attrs, reverse, false, true);
        append ? add<unsigned char>(target, targetKey, v) : put<unsigned char>(target, targetKey, v);
        return;
    }
    if (isNumeralType(type)) {
        // The second syntax rounds numerals (true here), unlike convertNode.
        const double v = Adapter::readConverted<double>(source, sourceKey, attrs, reverse, true);
        append ? add<double>(target, targetKey, v) : put<double>(target, targetKey, v);
        return;
    }
    if (type == "string") {
        try {
            std::string text;
            // Source text first, then the forward "default"; otherwise NotFoundException. Any
            // ptree error is rethrown as NotFoundException so callers need only one catch.
            if (const pt::ptree* node = nodeAt(source, sourceKey))
                text = node->data();
            else if (attrs.count("default") && !reverse)
                text = attrs.get<std::string>("default");
            else
                throw NotFoundException();
            append ? Adapter::addText(target, targetKey, text) : Adapter::putText(target, targetKey, text);
        } catch (const pt::ptree_error&) {
            throw NotFoundException();
        }
        return;
    }
    // Example: listItem key="v" target="x" and a source list {v:1, v:2, w:3} give {x:1, x:2}; "w"
    // is skipped by the name check.
    if (type == "array") {
        const pt::ptree* list = nodeAt(source, sourceKey);
        if (!list)
            return;
        const pt::ptree& item = node.get_child("listItem").get_child("<xmlattr>");
        const std::string itemSource = item.get<std::string>(reverse ? "target" : "key", "");
        const std::string itemTarget = item.get<std::string>(reverse ? "key" : "target", "");
        pt::ptree& result = Adapter::putChild(target, targetKey, pt::ptree());
        for (const auto& child : *list) {
            if (child.first != itemSource)
                continue;
            pt::ptree scratch;
            Adapter::putText(scratch, itemSource, child.second.data());
            // Each item is copied into its own scratch tree under its name and converted by the
            // listItem's own attributes, so the listItem needs its own "type"; append=true keeps
            // each item a separate sibling.
            setValue(result, scratch, node, item, itemSource, itemTarget, reverse, true, logTag);
        }
        return;
    }
    const std::string key = attrs.get<std::string>("key");
    DBG_ERROR("[%s] %s: unknown type %s for node %s", logTag.c_str(), "setValue", type.c_str(), key.c_str());
}
