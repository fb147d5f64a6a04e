// Numbers in the Ostrel trees: written as the record walks write them (17 significant digits,
// general format, no locale) and read leniently where a missing or unreadable value counts as
// a default.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <optional>
#include <string>

namespace Duraridev
{
namespace Ostrel
{

std::string formatNumber(double value);

// The number at `key`; nullopt when the key is missing or its text is no finite number
// (blanks around it and a leading '+' are allowed).
std::optional<double> readNumber(const boost::property_tree::ptree& tree, const std::string& key);

// Rounded half away from zero; false for values outside [low, high] (NaN included).
bool roundInto(double value, double low, double high, long long& out);

} // namespace Ostrel
} // namespace Duraridev
