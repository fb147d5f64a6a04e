/*
 * Turns value text into typed numbers and back without using the locale, writes into property
 * trees along dotted paths, and runs the typed value steps of each adapter node. A read starts in
 * `readConverted`: `sourceNode` finds the source's node, `getWith` reads it or falls back to the
 * "default", and `convertValueWith` applies the converter, the unit, the rounding and the limits
 * in the caller's direction. The steps are written once as templates over an attribute source.
 * `TreeAttrs` reads the definition's "<xmlattr>" tree on every call, and `PlannedAttrs` reads a
 * `PlannedValueAttrs` that was built once from that same tree. `put` and `add` write the result as
 * text through `toText` and the path helpers.
 */
#include "Adapter/TypedValue.h"

#include "Adapter/NodePlan.h"

#include "Common/UnitConv.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

const char* NotFoundException::what() const noexcept
{
    return "NotFoundException";
}

namespace Adapter
{

namespace
{

// Returns a view into `text`, so the result is only valid while `text` lives. The six ASCII
// white-space characters are tested directly rather than through a locale-dependent classifier.
// Example: " 12\t" gives "12".
std::string_view trimmed(const std::string& text)
{
    std::string_view s(text);
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// A leading '+' is accepted as the stream readers accept it; it must be followed by the number.
std::string_view withoutPlus(std::string_view s)
{
    // Example: "+5" becomes "5". "+-5", "++5" and a lone "+" are left as they are, so the parse
    // that follows rejects them.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+')
        s.remove_prefix(1);
    return s;
}

// Parses into long long and then checks T's range. Examples: "300" as unsigned char is rejected
// because it exceeds 255, "-1" as unsigned char is rejected by the minimum, and "12a" is rejected
// because the parse stops before the end. A number too large for long long makes from_chars report
// an error, which also gives no value.
template <typename T> std::optional<T> integerFromText(const std::string& text)
{
    const std::string_view s = withoutPlus(trimmed(text));
    long long v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

// Whole-number rounding and unit narrowing form a signed 32-bit integer; beyond that range the
// result saturates at the limit instead of being undefined.
int32_t saturatedInt32(double v)
{
    // Example: 3e9 gives 2147483647, and -2.7 gives -2. The callers in this file test for NaN
    // before calling.
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v); // toward zero
}

} // namespace

// The integer forms all share integerFromText, so signed and unsigned char are read as decimal
// numbers: "65" gives 65.
template <> std::optional<unsigned char> fromText<unsigned char>(const std::string& text)
{
    return integerFromText<unsigned char>(text);
}
template <> std::optional<short> fromText<short>(const std::string& text)
{
    return integerFromText<short>(text);
}
template <> std::optional<unsigned short> fromText<unsigned short>(const std::string& text)
{
    return integerFromText<unsigned short>(text);
}
template <> std::optional<signed char> fromText<signed char>(const std::string& text)
{
    return integerFromText<signed char>(text);
}
template <> std::optional<int> fromText<int>(const std::string& text)
{
    return integerFromText<int>(text);
}
template <> std::optional<double> fromText<double>(const std::string& text)
{
    const std::string_view s = withoutPlus(trimmed(text));
    // Only decimal numbers: no "inf", "nan" or hexadecimal forms.
    const std::size_t start = (!s.empty() && s.front() == '-') ? 1 : 0;
    // The first character after an optional '-' must be a digit or '.'. Examples: "-.5" gives -0.5
    // and "1e3" gives 1000. "-inf" and "nan" fail this check. "0x10" passes it, but the parse
    // stops at 'x' and the text is rejected. "1e400" is out of range and gives no value.
    if (s.size() <= start || !((s[start] >= '0' && s[start] <= '9') || s[start] == '.'))
        return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

// A double gets 17 significant digits, enough to read back the same value: 0.1 is written as
// "0.10000000000000001". Each integer type is widened to int, whose range holds all of them.
template <typename T> std::string toText(T value)
{
    char buf[64];
    std::to_chars_result r;
    if constexpr (std::is_floating_point_v<T>)
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
    else
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int>(value));
    return std::string(buf, r.ptr);
}
// Only these four types get a toText that other files can link to.
template std::string toText<unsigned char>(unsigned char);
template std::string toText<short>(short);
template std::string toText<unsigned short>(unsigned short);
template std::string toText<double>(double);

// A linear scan in document order, so the earliest child of that name is returned.
pt::ptree* firstChild(pt::ptree& tree, const std::string& name)
{
    for (auto& child : tree)
        if (child.first == name)
            return &child.second;
    return nullptr;
}

// Splits on every '.'. Examples: "a.b.c" gives {"a","b","c"} and "a..b" gives {"a","","b"}. A
// trailing dot adds no empty component, because the loop ends when `start` reaches the end: "a."
// gives {"a"}. "" gives an empty list.
PathParts pathComponents(const std::string& path)
{
    PathParts parts;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Each step is already a (name, empty tree) pair, so the NodePath form of putText can append a
// missing step as a child directly.
NodePath nodePath(const std::string& path)
{
    NodePath steps;
    for (std::string& name : pathComponents(path))
        steps.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                           std::forward_as_tuple());
    return steps;
}

// A walk of the tree's own paths: each component finds the first child of that name by the
// tree's name index.
const pt::ptree* findPath(const pt::ptree& tree, const NodePath& path)
{
    // An empty path gives the tree itself. The walk stops with null at the first component that is
    // missing.
    const pt::ptree* node = &tree;
    for (const auto& step : path) {
        const auto it = node->find(step.first);
        if (it == node->not_found())
            return nullptr;
        node = &it->second;
    }
    return node;
}

namespace
{

// A new empty last child. The pair's tree is made in place: the tree has no move constructor,
// and push_back copies what it is given.
template <typename Name> pt::ptree& appendEmpty(pt::ptree& tree, Name&& name)
{
    return tree
        .push_back(pt::ptree::value_type(std::piecewise_construct,
                                         std::forward_as_tuple(std::forward<Name>(name)),
                                         std::forward_as_tuple()))
        ->second;
}

// The first child named `name` (by the tree's name index), created when there is none.
pt::ptree& childOrNew(pt::ptree& tree, const std::string& name)
{
    // `find` returns an iterator of the name index, and `to_iterator` turns it into the sequence
    // iterator that gives the mutable child. A new child goes at the end, so the existing children
    // keep their order.
    auto it = tree.find(name);
    if (it != tree.not_found())
        return tree.to_iterator(it)->second;
    return appendEmpty(tree, name);
}

// The node at all components but the last, created on the way; `last` gets the last one.
pt::ptree& parentFor(pt::ptree& tree, const std::string& path, std::string& last, bool& none)
{
    // The one-component case skips the split. Example: for "a.b.c", "a" and then "b" are found or
    // created and `last` is "c". For "a." the split gives {"a"}, so the write lands at "a" under
    // the tree. For "" `none` is set and the tree itself is returned.
    if (!path.empty() && path.find('.') == std::string::npos) { // one component: the usual case
        none = false;
        last = path;
        return tree;
    }
    const PathParts parts = pathComponents(path);
    none = parts.empty();
    pt::ptree* node = &tree;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        node = &childOrNew(*node, parts[i]);
    last = none ? std::string() : parts.back();
    return *node;
}

} // namespace

// The tree's own put_child and add refuse paths that end in an empty component (assertion or
// undefined behaviour), so every write goes through these.
pt::ptree& putChild(pt::ptree& tree, const std::string& path, const pt::ptree& value)
{
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    // The whole tree is overwritten by `value`, and the tree itself is returned.
    if (none) // the tree itself, as for every read of the empty path
        return tree = value;
    return childOrNew(parent, last) = value;
}

namespace
{

// The node a put of the path writes.
pt::ptree& putTarget(pt::ptree& tree, const std::string& path)
{
    if (!path.empty() && path.find('.') == std::string::npos) // one component: the usual case
        return childOrNew(tree, path);
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    return none ? tree : childOrNew(parent, last);
}

} // namespace

void putText(pt::ptree& tree, const std::string& path, const std::string& text)
{
    putTarget(tree, path).data() = text;
}

void putText(pt::ptree& tree, const std::string& path, std::string&& text)
{
    putTarget(tree, path).data() = std::move(text);
}

void putText(pt::ptree& tree, const NodePath& path, std::string text)
{
    pt::ptree* node = &tree;
    // Each step takes the first child of that name, or appends the step pair when there is none.
    // An empty NodePath writes the tree's own data.
    for (const auto& step : path) {
        const auto it = node->find(step.first);
        node = it != node->not_found() ? &node->to_iterator(it)->second : &node->push_back(step)->second;
    }
    node->data() = std::move(text);
}

pt::ptree& putChild(pt::ptree& tree, const std::string& path, pt::ptree&& value)
{
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    pt::ptree& node = none ? tree : childOrNew(parent, last);
    pt::ptree placed; // `value` may be a part of `node`: taken out first
    // After the two swaps `value` is left empty, and the node's old content is destroyed with
    // `placed`.
    placed.swap(value);
    node.swap(placed);
    return node;
}

// A new empty last child named like the path's last component: the tree's push_back copies what
// it is given, so nothing but an empty tree is ever handed to it.
pt::ptree& addEmpty(pt::ptree& tree, const std::string& path)
{
    // A new child is appended even when one of that name already exists. Example: "a.b" finds or
    // creates "a" and appends another "b". For "" the tree gets a child named "".
    if (!path.empty() && path.find('.') == std::string::npos) // one component: the usual case
        return appendEmpty(tree, path);
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    return appendEmpty(parent, std::move(last));
}

pt::ptree& addChild(pt::ptree& tree, const std::string& path, const pt::ptree& value)
{
    pt::ptree copy(value); // `value` may be a part of `tree`
    return addChild(tree, path, std::move(copy));
}

pt::ptree& addChild(pt::ptree& tree, const std::string& path, pt::ptree&& value)
{
    pt::ptree& node = addEmpty(tree, path);
    // The new node was empty, so `value` comes out of the swap empty.
    node.swap(value);
    return node;
}

void addText(pt::ptree& tree, const std::string& path, const std::string& text)
{
    addEmpty(tree, path).data() = text;
}

void addText(pt::ptree& tree, const std::string& path, std::string&& text)
{
    addEmpty(tree, path).data() = std::move(text);
}

namespace
{

// Without the attribute, the tree's get throws ptree_bad_path, so callers test hasDefault, hasMin
// or hasMax first. The text is read by fromText and not by the tree's stream conversion. A failure
// is raised as ptree_bad_data with the tree's own message form.
template <typename T> T readAttr(const pt::ptree& attrs, const char* name)
{
    const std::string text = attrs.get<std::string>(name);
    if (auto v = fromText<T>(text))
        return *v;
    throw pt::ptree_bad_data(std::string("conversion of data to type \"") + name + "\" failed", text);
}

// An empty key means the source itself. The path is split explicitly on '.'. Null lets getWith
// fall back to the default.
const pt::ptree* sourceNode(const pt::ptree& source, const std::string& key)
{
    if (key.empty())
        return &source;
    if (auto node = source.get_child_optional(pt::ptree::path_type(key, '.')))
        return &*node;
    return nullptr;
}

// Exact, case-sensitive names. Any other text, including "none", gives no converter.
ValueConverter converterNamed(const std::string& name)
{
    if (name == "invert")
        return ValueConverter::Invert;
    if (name == "complement")
        return ValueConverter::Complement;
    return ValueConverter::None;
}

// The value attributes as the general functions read them: from the definition's "<xmlattr>"
// tree, each when it is needed.
struct TreeAttrs {
    // Held by reference, so the struct must not outlive the "<xmlattr>" tree it reads.
    const pt::ptree& attrs;

    bool hasDefault() const { return attrs.count("default") != 0; }
    bool hasMin() const { return attrs.count("min") != 0; }
    bool hasMax() const { return attrs.count("max") != 0; }
    template <typename T> T defaultValue() const { return readAttr<T>(attrs, "default"); }
    template <typename T> T minValue() const { return readAttr<T>(attrs, "min"); }
    template <typename T> T maxValue() const { return readAttr<T>(attrs, "max"); }
    ValueConverter converter() const { return converterNamed(attrs.get<std::string>("converter", "none")); }
    // The named unit, or none for "none".
    std::optional<Unit::UnitType> unit() const
    {
        const std::string name = attrs.get<std::string>("unit", "none");
        if (name == "none")
            return std::nullopt;
        return Unit::TypeFromString(name);
    }
    Unit::UnitType internalUnit(Unit::UnitType named) const { return Unit::InternalTypeForUnit(named); }
    // A missing "decimals", or one that does not read as signed char (for example "x" or "200"),
    // means no decimal rounding.
    int decimals() const
    {
        if (auto text = attrs.get_optional<std::string>("decimals"))
            if (auto d = fromText<signed char>(*text))
                return *d;
        return -1;
    }
    // ptree_bad_path when "type" is missing. Any type containing "int" counts: "uint16" does,
    // "double" does not.
    bool wholeType() const { return attrs.get<std::string>("type").find("int") != std::string::npos; }
};

// The same attributes read once, by a node plan.
struct PlannedAttrs {
    const PlannedValueAttrs& attrs;

    bool hasDefault() const { return attrs.def.present; }
    bool hasMin() const { return attrs.min.present; }
    bool hasMax() const { return attrs.max.present; }
    template <typename T> T defaultValue() const { return attrs.def.read<T>("default"); }
    template <typename T> T minValue() const { return attrs.min.read<T>("min"); }
    template <typename T> T maxValue() const { return attrs.max.read<T>("max"); }
    ValueConverter converter() const { return attrs.converter; }
    std::optional<Unit::UnitType> unit() const
    {
        return attrs.hasUnit ? std::optional<Unit::UnitType>(attrs.named) : std::nullopt;
    }
    // The named unit was resolved when the plan was built, so the argument is not needed.
    Unit::UnitType internalUnit(Unit::UnitType) const { return attrs.internal; }
    int decimals() const { return attrs.decimals; }
    bool wholeType() const { return attrs.wholeType; }
};

// The value steps, one implementation for both attribute sources. `node` is the source's node at
// the key, null when it has none.

template <typename T, typename Attrs>
T getWith(const pt::ptree* node, const Attrs& attrs, bool reverse, bool* fromDefault)
{
    if (fromDefault)
        *fromDefault = false;
    const bool hasDefault = attrs.hasDefault();
    // In reverse the default is read before the node, so a malformed "default" throws even when
    // the node holds a value. A reverse default also leaves `fromDefault` false, so the caller
    // converts it like a source value. Example: node "abc" and default "5" give 5, which is then
    // converted.
    if (hasDefault && reverse) {
        const T def = attrs.template defaultValue<T>();
        if (node)
            if (auto v = fromText<T>(node->data()))
                return *v;
        return def;
    }
    if (node)
        if (auto v = fromText<T>(node->data()))
            return *v;
    // Forward, a node value that reads as T wins. Otherwise the default is returned and flagged.
    // Example: node "abc" and default "5" give 5 with `fromDefault` true.
    if (hasDefault) {
        if (fromDefault)
            *fromDefault = true;
        return attrs.template defaultValue<T>();
    }
    throw NotFoundException();
}

template <typename T, typename Attrs> T fixMinMaxWith(T value, const Attrs& attrs)
{
    // The minimum is tested first and returned at once, so when min is greater than max the
    // minimum wins: value 10, min 20, max 5 gives 20. A double NaN fails both comparisons and
    // passes unchanged.
    if (attrs.hasMin()) {
        const T lo = attrs.template minValue<T>();
        if (lo > value)
            return lo;
    }
    if (attrs.hasMax()) {
        const T hi = attrs.template maxValue<T>();
        if (hi < value)
            return hi;
    }
    return value;
}

template <typename T, typename Attrs> T fixRoundingWith(T value, const Attrs& attrs)
{
    if constexpr (!std::is_floating_point_v<T>) {
        (void)attrs;
        return value;
    } else {
        const int decimals = attrs.decimals();
        // Example: 1.2345 with decimals 2 is scaled to about 123.45, rounded to 123, and gives
        // 1.23. A scale that overflows, or a non-finite value, returns the value unrounded.
        if (decimals >= 0) {
            const double f = std::pow(10.0, decimals);
            const double scaled = value * f;
            if (!std::isfinite(scaled))
                return value;
            return std::round(scaled) / f;
        }
        if (!attrs.wholeType() || std::isnan(value))
            return value;
        // Rounds half away from zero, then truncates within the int32 range. Examples: 2.5 gives
        // 3, -2.5 gives -3, and 3e10 gives 2147483647.
        return saturatedInt32(value >= 0 ? value + 0.5 : value - 0.5);
    }
}

template <typename T, typename Attrs>
T convertValueWith(T value, const Attrs& attrs, bool reverse, bool rounding)
{
    const ValueConverter converter = attrs.converter();
    const std::optional<Unit::UnitType> named = attrs.unit();
    // In reverse the limits apply to the value as given, before the converter and the unit change
    // it.
    if (reverse)
        value = fixMinMaxWith<T>(value, attrs);
    if (converter == ValueConverter::Invert)
        value = Converters::invertBoolean<T>(value, reverse);
    else if (converter == ValueConverter::Complement && value != 0)
        value = Converters::complement<T>(value);
    if (named) {
        const Unit::UnitType internal = attrs.internalUnit(*named);
        // Forward passes the named unit first and the internal unit second, and reverse swaps
        // them. An integer T keeps its value when the result is NaN. Otherwise the result goes
        // through the 32-bit saturation before the cast to T.
        const double converted = reverse ? Unit::Convert(internal, *named, static_cast<double>(value))
                                         : Unit::Convert(*named, internal, static_cast<double>(value));
        if constexpr (std::is_floating_point_v<T>)
            value = converted;
        else if (!std::isnan(converted))
            value = static_cast<T>(saturatedInt32(converted));
    }
    if (!reverse) {
        if (rounding)
            value = fixRoundingWith<T>(value, attrs);
        value = fixMinMaxWith<T>(value, attrs);
    }
    return value;
}

template <typename T, typename Attrs>
T readConvertedWith(const pt::ptree* node, const Attrs& attrs, bool reverse, bool rounding, bool toBool)
{
    // The default path gets no converter or unit. Example: forward with default "7", a unit, min
    // "0" and max "5" gives 5, the default clamped in its written unit. `toBool` runs before
    // either path, so a default of 7 becomes 1.
    bool fromDefault = false;
    T value = getWith<T>(node, attrs, reverse, &fromDefault);
    if (toBool)
        value = value != 0 ? T(1) : T(0);
    if (!fromDefault)
        return convertValueWith<T>(value, attrs, reverse, rounding);
    if (rounding)
        value = fixRoundingWith<T>(value, attrs);
    return fixMinMaxWith<T>(value, attrs);
}

} // namespace

// Instantiated only for unsigned char and double.
template <typename T>
T readConverted(const pt::ptree& source, const std::string& key, const pt::ptree& attrs, bool reverse,
                bool rounding, bool toBool)
{
    return readConvertedWith<T>(sourceNode(source, key), TreeAttrs{attrs}, reverse, rounding, toBool);
}
template unsigned char readConverted<unsigned char>(const pt::ptree&, const std::string&, const pt::ptree&,
                                                    bool, bool, bool);
template double readConverted<double>(const pt::ptree&, const std::string&, const pt::ptree&, bool, bool,
                                      bool);

// The same steps, with attributes the plan parsed in advance, so no text is read here for double
// or unsigned char values.
template <typename T>
T readConverted(const pt::ptree* sourceNode, const PlannedValueAttrs& attrs, bool reverse, bool rounding,
                bool toBool)
{
    return readConvertedWith<T>(sourceNode, PlannedAttrs{attrs}, reverse, rounding, toBool);
}
template unsigned char readConverted<unsigned char>(const pt::ptree*, const PlannedValueAttrs&, bool, bool,
                                                    bool);
template double readConverted<double>(const pt::ptree*, const PlannedValueAttrs&, bool, bool, bool);

// Double and unsigned char use the values parsed when the plan was built, and other types parse
// the text now. A value that does not read as T raises the same ptree_bad_data as readAttr, so
// both attribute sources fail alike.
template <typename T> T PlannedAttr::read(const char* name) const
{
    std::optional<T> v;
    if constexpr (std::is_same_v<T, double>)
        v = asDouble;
    else if constexpr (std::is_same_v<T, unsigned char>)
        v = asByte;
    else
        v = fromText<T>(text);
    if (v)
        return *v;
    throw pt::ptree_bad_data(std::string("conversion of data to type \"") + name + "\" failed", text);
}

namespace
{

// Both readings are made up front, and either may be empty. Example: "2.5" gives a double but no
// byte. The error appears only if `read` later asks for the missing form.
PlannedAttr plannedAttr(const pt::ptree& attrs, const char* name)
{
    PlannedAttr a;
    if (auto text = attrs.get_optional<std::string>(name)) {
        a.present = true;
        a.text = *text;
        a.asDouble = fromText<double>(a.text);
        a.asByte = fromText<unsigned char>(a.text);
    }
    return a;
}

} // namespace

PlannedValueAttrs::PlannedValueAttrs(const pt::ptree& attrs)
    : def(plannedAttr(attrs, "default")), min(plannedAttr(attrs, "min")), max(plannedAttr(attrs, "max"))
{
    // Reuses TreeAttrs so both sources interpret the attributes the same way. Because "type" is
    // read here, a definition without it throws ptree_bad_path when the plan is built.
    const TreeAttrs read{attrs};
    converter = read.converter();
    if (const auto unit = read.unit()) {
        hasUnit = true;
        named = *unit;
        internal = read.internalUnit(named);
    }
    decimals = read.decimals();
    wholeType = read.wholeType();
}

} // namespace Adapter

// The tree-attribute read with default. The rules are the ones described for getWith above.
template <typename T>
T get(const pt::ptree& source, const std::string& key, const pt::ptree& attrs, bool reverse,
      bool* fromDefault)
{
    return Adapter::getWith<T>(Adapter::sourceNode(source, key), Adapter::TreeAttrs{attrs}, reverse,
                               fromDefault);
}

template <typename T> T fixValueMinMax(T value, const pt::ptree& attrs)
{
    return Adapter::fixMinMaxWith<T>(value, Adapter::TreeAttrs{attrs});
}

template <typename T> T fixValueRounding(T value, const pt::ptree& attrs)
{
    return Adapter::fixRoundingWith<T>(value, Adapter::TreeAttrs{attrs});
}

template <typename T> T convertValue(T value, const pt::ptree& attrs, bool reverse, bool rounding)
{
    return Adapter::convertValueWith<T>(value, Adapter::TreeAttrs{attrs}, reverse, rounding);
}

// put overwrites the first node at the key, and an empty key writes the target's own data. add
// always appends a new child.
template <typename T> void put(pt::ptree& target, const std::string& key, T value)
{
    Adapter::putText(target, key, Adapter::toText<T>(value));
}

template <typename T> void add(pt::ptree& target, const std::string& key, T value)
{
    Adapter::addText(target, key, Adapter::toText<T>(value));
}

// Exact, case-sensitive match: "Int32" and "int64" give false.
bool isNumeralType(const std::string& type)
{
    static const char* const kNames[] = {"uint8", "uint16", "uint32", "int8",
                                         "int16", "int32",  "float",  "double"};
    for (const char* name : kNames)
        if (type == name)
            return true;
    return false;
}

namespace Converters
{

// The direction is ignored because the inversion is its own inverse. A double NaN is not equal to
// 0, so it gives 0.
template <typename T> T invertBoolean(T value, bool)
{
    return value == 0 ? T(1) : T(0);
}

template <typename T> T complement(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return -value;
    else
        return static_cast<T>(-static_cast<int>(value));
}

} // namespace Converters

// Instantiates the public templates for the four value types. Another type would find no
// definition when linking.
#define ZIB_TYPED_VALUE_INSTANCES(T)                                                                         \
    template T get<T>(const pt::ptree&, const std::string&, const pt::ptree&, bool, bool*);                  \
    template T convertValue<T>(T, const pt::ptree&, bool, bool);                                             \
    template T fixValueMinMax<T>(T, const pt::ptree&);                                                       \
    template T fixValueRounding<T>(T, const pt::ptree&);                                                     \
    template void put<T>(pt::ptree&, const std::string&, T);                                                 \
    template void add<T>(pt::ptree&, const std::string&, T);                                                 \
    template T Converters::invertBoolean<T>(T, bool);                                                        \
    template T Converters::complement<T>(T);

ZIB_TYPED_VALUE_INSTANCES(unsigned char)
ZIB_TYPED_VALUE_INSTANCES(short)
ZIB_TYPED_VALUE_INSTANCES(unsigned short)
ZIB_TYPED_VALUE_INSTANCES(double)
