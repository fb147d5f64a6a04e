/*
 * Converts between doubles and property-tree text without using the locale. readNumber trims and
 * parses text leniently. roundInto turns a parsed double into an integer inside a range. Callers
 * chain the two and use value_or for a missing value.
 */
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <string_view>

namespace Duraridev
{
namespace Ostrel
{

std::string formatNumber(double value)
{
    char text[64];
    // 64 characters hold any double at 17 significant digits in general form (sign, 17 digits,
    // point and "e-308" make 24), so to_chars always fits and result.ptr marks the end.
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 17);
    return std::string(text, result.ptr);
}

std::optional<double> readNumber(const boost::property_tree::ptree& tree, const std::string& key)
{
    const auto text = tree.get_optional<std::string>(key);
    if (!text)
        return std::nullopt;
    std::string_view view(*text);
    const auto first = view.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    // find_last_not_of cannot return npos here because a non-blank exists at `first`; "  3.5 "
    // gives first 2, last 4 and a view of length 3.
    view = view.substr(first, view.find_last_not_of(" \t\r\n") - first + 1);
    // from_chars rejects a leading '+', so one is stripped; "++1" still fails.
    if (!view.empty() && view.front() == '+')
        view.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    // Leftover text such as "12abc" fails, and so do "inf" and "nan", which from_chars accepts but
    // isfinite turns away.
    if (result.ec != std::errc() || result.ptr != view.data() + view.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool roundInto(double value, double low, double high, long long& out)
{
    if (std::isnan(value))
        return false;
    // Halves round away from zero (2.5 to 3, -2.5 to -3); the range check comes before the cast,
    // so an infinite value returns false instead of being cast.
    const double rounded = std::round(value);
    if (rounded < low || rounded > high)
        return false;
    out = static_cast<long long>(rounded);
    return true;
}

} // namespace Ostrel
} // namespace Duraridev
