#include "Adapter/TypedValue.h"

#include "Common/UnitConv.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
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
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+')
        s.remove_prefix(1);
    return s;
}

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
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v); // toward zero
}

} // namespace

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
    if (s.size() <= start || !((s[start] >= '0' && s[start] <= '9') || s[start] == '.'))
        return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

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
template std::string toText<unsigned char>(unsigned char);
template std::string toText<short>(short);
template std::string toText<unsigned short>(unsigned short);
template std::string toText<double>(double);

pt::ptree* firstChild(pt::ptree& tree, const std::string& name)
{
    for (auto& child : tree)
        if (child.first == name)
            return &child.second;
    return nullptr;
}

namespace
{

// The components of a dotted path as the tree's own paths read it: "a..b" is "a", "", "b"; a
// final '.' ends the path ("a." is "a", "." is ""); the empty path has none (the tree itself).
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> parts;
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

// The first child named `name` (by the tree's name index), created when there is none.
pt::ptree& childOrNew(pt::ptree& tree, const std::string& name)
{
    auto it = tree.find(name);
    if (it != tree.not_found())
        return tree.to_iterator(it)->second;
    return tree.push_back(pt::ptree::value_type(name, pt::ptree()))->second;
}

// The node at all components but the last, created on the way; `last` gets the last one.
pt::ptree& parentFor(pt::ptree& tree, const std::string& path, std::string& last, bool& none)
{
    if (!path.empty() && path.find('.') == std::string::npos) { // one component: the usual case
        none = false;
        last = path;
        return tree;
    }
    const std::vector<std::string> parts = pathComponents(path);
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
    if (none) // the tree itself, as for every read of the empty path
        return tree = value;
    return childOrNew(parent, last) = value;
}

void putText(pt::ptree& tree, const std::string& path, const std::string& text)
{
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    (none ? tree : childOrNew(parent, last)).put_value(text);
}

pt::ptree& putChild(pt::ptree& tree, const std::string& path, pt::ptree&& value)
{
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    pt::ptree& node = none ? tree : childOrNew(parent, last);
    pt::ptree placed; // `value` may be a part of `node`: taken out first
    placed.swap(value);
    node.swap(placed);
    return node;
}

// A new empty last child named like the path's last component: the tree's push_back copies what
// it is given, so nothing but an empty tree is ever handed to it.
pt::ptree& addEmpty(pt::ptree& tree, const std::string& path)
{
    std::string last;
    bool none = false;
    pt::ptree& parent = parentFor(tree, path, last, none);
    return parent.push_back(pt::ptree::value_type(std::move(last), pt::ptree()))->second;
}

pt::ptree& addChild(pt::ptree& tree, const std::string& path, const pt::ptree& value)
{
    pt::ptree copy(value); // `value` may be a part of `tree`
    return addChild(tree, path, std::move(copy));
}

pt::ptree& addChild(pt::ptree& tree, const std::string& path, pt::ptree&& value)
{
    pt::ptree& node = addEmpty(tree, path);
    node.swap(value);
    return node;
}

void addText(pt::ptree& tree, const std::string& path, const std::string& text)
{
    addEmpty(tree, path).put_value(text);
}

template <typename T>
T readConverted(const pt::ptree& source, const std::string& key, const pt::ptree& attrs, bool reverse,
                bool rounding, bool toBool)
{
    bool fromDefault = false;
    T value = get<T>(source, key, attrs, reverse, &fromDefault);
    if (toBool)
        value = value != 0 ? T(1) : T(0);
    if (!fromDefault)
        return convertValue<T>(value, attrs, reverse, rounding);
    if (rounding)
        value = fixValueRounding<T>(value, attrs);
    return fixValueMinMax<T>(value, attrs);
}
template unsigned char readConverted<unsigned char>(const pt::ptree&, const std::string&, const pt::ptree&,
                                                    bool, bool, bool);
template double readConverted<double>(const pt::ptree&, const std::string&, const pt::ptree&, bool, bool,
                                      bool);

namespace
{

template <typename T> T readAttr(const pt::ptree& attrs, const char* name)
{
    const std::string text = attrs.get<std::string>(name);
    if (auto v = fromText<T>(text))
        return *v;
    throw pt::ptree_bad_data(std::string("conversion of data to type \"") + name + "\" failed", text);
}

template <typename T> std::optional<T> sourceValue(const pt::ptree& source, const std::string& key)
{
    if (key.empty())
        return fromText<T>(source.data());
    if (auto node = source.get_child_optional(pt::ptree::path_type(key, '.')))
        return fromText<T>(node->data());
    return std::nullopt;
}

} // namespace

} // namespace Adapter

template <typename T>
T get(const pt::ptree& source, const std::string& key, const pt::ptree& attrs, bool reverse,
      bool* fromDefault)
{
    if (fromDefault)
        *fromDefault = false;
    const bool hasDefault = attrs.count("default") != 0;
    if (hasDefault && reverse) {
        const T def = Adapter::readAttr<T>(attrs, "default");
        if (auto v = Adapter::sourceValue<T>(source, key))
            return *v;
        return def;
    }
    if (auto v = Adapter::sourceValue<T>(source, key))
        return *v;
    if (hasDefault) {
        if (fromDefault)
            *fromDefault = true;
        return Adapter::readAttr<T>(attrs, "default");
    }
    throw NotFoundException();
}

template <typename T> T fixValueMinMax(T value, const pt::ptree& attrs)
{
    if (attrs.count("min")) {
        const T lo = Adapter::readAttr<T>(attrs, "min");
        if (lo > value)
            return lo;
    }
    if (attrs.count("max")) {
        const T hi = Adapter::readAttr<T>(attrs, "max");
        if (hi < value)
            return hi;
    }
    return value;
}

template <typename T> T fixValueRounding(T value, const pt::ptree& attrs)
{
    if constexpr (!std::is_floating_point_v<T>) {
        (void)attrs;
        return value;
    } else {
        int decimals = -1;
        if (auto text = attrs.get_optional<std::string>("decimals"))
            if (auto d = Adapter::fromText<signed char>(*text))
                decimals = *d;
        if (decimals >= 0) {
            const double f = std::pow(10.0, decimals);
            const double scaled = value * f;
            if (!std::isfinite(scaled))
                return value;
            return std::round(scaled) / f;
        }
        const std::string type = attrs.get<std::string>("type");
        if (type.find("int") == std::string::npos || std::isnan(value))
            return value;
        return Adapter::saturatedInt32(value >= 0 ? value + 0.5 : value - 0.5);
    }
}

template <typename T> T convertValue(T value, const pt::ptree& attrs, bool reverse, bool rounding)
{
    const std::string converter = attrs.get<std::string>("converter", "none");
    const std::string unit = attrs.get<std::string>("unit", "none");
    if (reverse)
        value = fixValueMinMax<T>(value, attrs);
    if (converter == "invert")
        value = Converters::invertBoolean<T>(value, reverse);
    else if (converter == "complement" && value != 0)
        value = Converters::complement<T>(value);
    if (unit != "none") {
        const Unit::UnitType named = Unit::TypeFromString(unit);
        const Unit::UnitType internal = Unit::InternalTypeForUnit(named);
        const double converted = reverse ? Unit::Convert(internal, named, static_cast<double>(value))
                                         : Unit::Convert(named, internal, static_cast<double>(value));
        if constexpr (std::is_floating_point_v<T>)
            value = converted;
        else if (!std::isnan(converted))
            value = static_cast<T>(Adapter::saturatedInt32(converted));
    }
    if (!reverse) {
        if (rounding)
            value = fixValueRounding<T>(value, attrs);
        value = fixValueMinMax<T>(value, attrs);
    }
    return value;
}

template <typename T> void put(pt::ptree& target, const std::string& key, T value)
{
    Adapter::putText(target, key, Adapter::toText<T>(value));
}

template <typename T> void add(pt::ptree& target, const std::string& key, T value)
{
    Adapter::addText(target, key, Adapter::toText<T>(value));
}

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
