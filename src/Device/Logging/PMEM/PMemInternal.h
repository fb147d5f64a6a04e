// Helpers shared by the exercise-log parser's source files.
#pragma once

#include "Common/DateTime.h"
#include "Common/debug.h"

#include <string>

namespace Logging
{

// "%Y-%m-%dT%H:%M:%S.000", or "1980-01-01T00:00:00" and false for a date the calendar refuses.
bool deviceDateTimeText(std::string& out, const Date& date, const TimeHMS& time);
// An impossible date becomes 1980-01-01, an impossible time 01:00:00.
void validateDeviceDateTime(Date& date, TimeHMS& time);

} // namespace Logging

namespace Logging
{
// `value` in fixed notation with `decimals` decimals, independent of the locale.
std::string fixedText(double value, int decimals);
} // namespace Logging

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <optional>

namespace Logging
{
// Seconds whose milliseconds the date library can add to an instant (about 300 years).
bool msInRange(double seconds);
// `base` + `ms` milliseconds as "%Y-%m-%dT%H:%M:%S[.mmm]Z"; nothing when the result is no
// valid instant.
std::optional<std::string> utcAt(const boost::posix_time::ptime& base, int64_t ms);
} // namespace Logging

// The logging assertion with the expression text fixed (the formatter may respace the code).
#define PMEM_ASSERT_TEXT(expr, text)                                                                         \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            DBG_ERROR("Assert failed: %s(%d) '%s'", __FILE__, __LINE__, text);                               \
    } while (0)

#include <boost/property_tree/ptree.hpp>

#include <vector>

namespace Logging
{
// Numbers and lookups of log trees without the tree's stream translator or path parsing; each
// gives exactly what the tree's own put/get would.

// `value` as the tree writes a double ("%.17g" in the C locale).
std::string treeText(double value);
std::string treeText(int64_t value);
std::string treeText(uint64_t value);
// `text` read as the tree reads a double; nothing where that read fails.
std::optional<double> treeDouble(const std::string& text);
// get_optional<T>(path) of `node` for int, unsigned, uint16_t and float: a plain number is read
// without the tree's stream (one is built for each read), anything else by the tree itself.
template <typename T>
boost::optional<T> treeGet(const boost::property_tree::ptree& node, const std::string& path);
// The first child `key` (a single path segment), as get_child_optional finds it.
const boost::property_tree::ptree* childOf(const boost::property_tree::ptree& node, const std::string& key);
boost::property_tree::ptree* childOf(boost::property_tree::ptree& node, const std::string& key);
// put(key, text) for a single path segment: the first child `key` gets the text, or a new
// child is appended.
boost::property_tree::ptree& putText(boost::property_tree::ptree& node, const std::string& key,
                                     std::string text);
// The double of child `key` (a single segment), `fallback` when missing or no number.
double childDouble(const boost::property_tree::ptree& node, const std::string& key, double fallback);

// The same by a prototype child (a key with an empty tree). The tree has no move constructor:
// a child made from a temporary pair costs a third allocation and a free, which fragments the
// heap of a large log; a copy of a prototype costs only the child's own two.
const boost::property_tree::ptree* childOf(const boost::property_tree::ptree& node,
                                           const boost::property_tree::ptree::value_type& proto);
boost::property_tree::ptree* childOf(boost::property_tree::ptree& node,
                                     const boost::property_tree::ptree::value_type& proto);
double childDouble(const boost::property_tree::ptree& node,
                   const boost::property_tree::ptree::value_type& proto, double fallback);
boost::property_tree::ptree& putText(boost::property_tree::ptree& node,
                                     const boost::property_tree::ptree::value_type& proto, std::string text);
// Appends a copy of `proto` (as push_back or add_child) and returns the new child.
boost::property_tree::ptree& appendChild(boost::property_tree::ptree& node,
                                         const boost::property_tree::ptree::value_type& proto);
// The first child of `proto`'s key, appended when missing.
boost::property_tree::ptree& childOrAppend(boost::property_tree::ptree& node,
                                           const boost::property_tree::ptree::value_type& proto);

// A dotted path cut at '.', or nothing when the tree would read it otherwise (an empty path or
// an empty segment).
std::optional<std::vector<std::string>> pathSegments(const std::string& path);

// Prototype children of log trees, made once for the helpers above.
namespace TreeKey
{
extern const boost::property_tree::ptree::value_type Time, SampleType, Samples, Sample, AppsData, AppData,
    AppNumber, Value, UTC, Latitude, Events, Pause, Lap, Activity, Type;
} // namespace TreeKey
} // namespace Logging
