// Numbers and lookups of log trees without the tree's stream translator or path parsing. A log
// of ten hours has some 400,000 values: a stream (and its locale) per value, and a path object
// per lookup, were most of the parsing time.
#include "Device/Logging/PMEM/PMemInternal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

using boost::property_tree::ptree;

namespace Logging
{

namespace
{
template <typename T> std::string integerText(T value)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

// The characters of a plain decimal number; anything else goes through the tree's own reader.
bool plainNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+';
}
} // namespace

namespace TreeKey
{
const ptree::value_type Time{"Time", ptree()};
const ptree::value_type SampleType{"SampleType", ptree()};
const ptree::value_type Samples{"Samples", ptree()};
const ptree::value_type Sample{"Sample", ptree()};
const ptree::value_type AppsData{"AppsData", ptree()};
const ptree::value_type AppData{"AppData", ptree()};
const ptree::value_type AppNumber{"AppNumber", ptree()};
const ptree::value_type Value{"Value", ptree()};
const ptree::value_type UTC{"UTC", ptree()};
const ptree::value_type Latitude{"Latitude", ptree()};
const ptree::value_type Events{"Events", ptree()};
const ptree::value_type Pause{"Pause", ptree()};
const ptree::value_type Lap{"Lap", ptree()};
const ptree::value_type Activity{"Activity", ptree()};
const ptree::value_type Type{"Type", ptree()};
} // namespace TreeKey

std::string treeText(double value)
{
    // A whole number below 1e15 has fewer than 17 digits, which "%.17g" writes exactly and
    // without a point, as the integer's own text does (several times faster). Not -0, which
    // keeps its sign.
    if (std::fabs(value) < 1e15 && value == std::trunc(value) && (value != 0 || !std::signbit(value)))
        return integerText(static_cast<int64_t>(value));
    // The tree's translator writes a double with max_digits10 (17) significant digits in the
    // default float field, i.e. "%.17g"; to_chars with a precision is specified as printf.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
    return std::string(buf, res.ptr);
}

std::string treeText(int64_t value)
{
    return integerText(value);
}

std::string treeText(uint64_t value)
{
    return integerText(value);
}

std::optional<double> treeDouble(const std::string& text)
{
    // from_chars agrees with the stream on plain decimal numbers that it reads whole and in
    // range. Leading blanks or '+', "inf", "nan", hex and overflow are left to the stream (which
    // refuses some of them).
    const char* first = text.data();
    const char* last = first + text.size();
    bool plain = !text.empty() && text.size() < 64 &&
                 (text[0] == '-' || text[0] == '.' || (text[0] >= '0' && text[0] <= '9'));
    for (const char* p = first; plain && p != last; ++p)
        plain = plainNumberChar(*p);
    if (plain) {
        double value = 0;
        const auto res = std::from_chars(first, last, value);
        if (res.ec == std::errc() && res.ptr == last && std::isfinite(value))
            return value;
    }
    if (auto value = ptree(text).get_value_optional<double>())
        return *value;
    return std::nullopt;
}

namespace
{
// `text` read whole by from_chars, where that gives what the stream gives: integers of digits
// (and a leading '-' when signed) in range, and floats that are normal or an exact zero (the
// two round the same digits correctly; they may differ on underflow).
template <typename T> std::optional<T> plainValue(const std::string& text)
{
    if (text.empty() || text.size() >= 64)
        return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    T value{};
    if constexpr (std::is_integral_v<T>) {
        const char* digits = std::is_signed_v<T> && *first == '-' ? first + 1 : first;
        if (digits == last)
            return std::nullopt;
        for (const char* p = digits; p != last; ++p)
            if (*p < '0' || *p > '9')
                return std::nullopt;
    } else {
        if (!(text[0] == '-' || text[0] == '.' || (text[0] >= '0' && text[0] <= '9')))
            return std::nullopt;
        bool nonZeroDigit = false;
        for (const char* p = first; p != last; ++p) {
            if (!plainNumberChar(*p))
                return std::nullopt;
            if (*p == 'e' || *p == 'E')
                break;
            nonZeroDigit = nonZeroDigit || (*p >= '1' && *p <= '9');
        }
        const auto res = std::from_chars(first, last, value);
        if (res.ec != std::errc() || res.ptr != last)
            return std::nullopt;
        if (std::fpclassify(value) == FP_NORMAL || (value == 0 && !nonZeroDigit))
            return value;
        return std::nullopt;
    }
    const auto res = std::from_chars(first, last, value);
    if (res.ec != std::errc() || res.ptr != last)
        return std::nullopt;
    return value;
}
} // namespace

template <typename T> boost::optional<T> treeGet(const ptree& node, const std::string& path)
{
    const auto child = node.get_child_optional(path);
    if (!child)
        return boost::none;
    if (const auto value = plainValue<T>(child->data()))
        return *value;
    return child->get_value_optional<T>();
}
template boost::optional<int> treeGet<int>(const ptree&, const std::string&);
template boost::optional<unsigned> treeGet<unsigned>(const ptree&, const std::string&);
template boost::optional<uint16_t> treeGet<uint16_t>(const ptree&, const std::string&);
template boost::optional<float> treeGet<float>(const ptree&, const std::string&);

const ptree* childOf(const ptree& node, const std::string& key)
{
    const auto it = node.find(key);
    return it == node.not_found() ? nullptr : &it->second;
}

ptree* childOf(ptree& node, const std::string& key)
{
    const auto it = node.find(key);
    return it == node.not_found() ? nullptr : &it->second;
}

ptree& putText(ptree& node, const std::string& key, std::string text)
{
    if (ptree* child = childOf(node, key)) {
        child->data() = std::move(text);
        return *child;
    }
    return node.push_back(std::make_pair(key, ptree(std::move(text))))->second;
}

double childDouble(const ptree& node, const std::string& key, double fallback)
{
    const ptree* child = childOf(node, key);
    if (!child)
        return fallback;
    return treeDouble(child->data()).value_or(fallback);
}

const ptree* childOf(const ptree& node, const ptree::value_type& proto)
{
    return childOf(node, proto.first);
}

ptree* childOf(ptree& node, const ptree::value_type& proto)
{
    return childOf(node, proto.first);
}

double childDouble(const ptree& node, const ptree::value_type& proto, double fallback)
{
    return childDouble(node, proto.first, fallback);
}

ptree& putText(ptree& node, const ptree::value_type& proto, std::string text)
{
    ptree& child = childOrAppend(node, proto);
    child.data() = std::move(text);
    return child;
}

ptree& appendChild(ptree& node, const ptree::value_type& proto)
{
    return node.push_back(proto)->second;
}

ptree& childOrAppend(ptree& node, const ptree::value_type& proto)
{
    if (ptree* child = childOf(node, proto.first))
        return *child;
    return appendChild(node, proto);
}

std::optional<std::vector<std::string>> pathSegments(const std::string& path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::size_t end = dot == std::string::npos ? path.size() : dot;
        if (end == start)
            return std::nullopt;
        segments.emplace_back(path, start, end - start);
        if (dot == std::string::npos)
            return segments;
        start = dot + 1;
    }
}

} // namespace Logging
