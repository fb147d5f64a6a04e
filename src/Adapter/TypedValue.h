// The typed value steps every tree-adapter node goes through: the read with default (`get`), the
// value conversion (`convertValue`: converter, unit, rounding, limits) and the writes (`put`, `add`).
//
// Value attributes are the children of a node definition's "<xmlattr>":
//   "default"   value used when the source has none (read as T)
//   "converter" "invert" or "complement" (anything else does nothing here)
//   "unit"      unit name the service side uses; trees hold the library's internal unit
//   "min","max" limits, in the service side's unit, read as T
//   "decimals"  double only, when rounding is asked for: decimals to round to (-1: none)
//   "type"      read by the rounding step when "decimals" is negative
// Forward order: converter, unit, rounding, limits. Reverse order: limits, converter, unit.
//
// Text forms (independent of the process locale; white space around a number is allowed):
//   unsigned char, short, unsigned short: decimal integers of the type's range (not characters);
//   double: a decimal floating-point number, written with 17 significant digits (%.17g).
//
// A forward "default" is a service-side value: it is written once, with rounding and limits but
// without converter and unit (`readConverted`).
//
// Every function is stateless and may run on any thread.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <exception>
#include <optional>
#include <string>

// The value of a node has neither a source value nor a default; node converters skip the node.
class NotFoundException : public std::exception
{
  public:
    const char* what() const noexcept override;
};

namespace Adapter
{

// Locale-independent text forms of the value types (see above).
template <typename T> std::optional<T> fromText(const std::string& text);
template <> std::optional<unsigned char> fromText<unsigned char>(const std::string& text);
template <> std::optional<short> fromText<short>(const std::string& text);
template <> std::optional<unsigned short> fromText<unsigned short>(const std::string& text);
template <> std::optional<signed char> fromText<signed char>(const std::string& text);
template <> std::optional<int> fromText<int>(const std::string& text);
template <> std::optional<double> fromText<double>(const std::string& text);
template <typename T> std::string toText(T value);

// The first child of `tree` named `name` in document order, or null.
boost::property_tree::ptree* firstChild(boost::property_tree::ptree& tree, const std::string& name);

// Put and add for any dotted path: the property tree's own refuse a path whose last component is
// empty. As in every read, the empty path is the tree itself for a put; an add under it makes a
// child named "". Existing nodes on the way are found by name, missing ones appended.
// The forms that take a tree by rvalue move it into place (swap) instead of copying it; the
// path's node is then the given tree, as with the copying forms.
boost::property_tree::ptree& putChild(boost::property_tree::ptree& tree, const std::string& path,
                                      const boost::property_tree::ptree& value);
boost::property_tree::ptree& putChild(boost::property_tree::ptree& tree, const std::string& path,
                                      boost::property_tree::ptree&& value);
void putText(boost::property_tree::ptree& tree, const std::string& path, const std::string& text);
void putText(boost::property_tree::ptree& tree, const std::string& path, std::string&& text);
void addText(boost::property_tree::ptree& tree, const std::string& path, const std::string& text);
void addText(boost::property_tree::ptree& tree, const std::string& path, std::string&& text);
// A new empty last child at the path: addChild of an empty tree.
boost::property_tree::ptree& addEmpty(boost::property_tree::ptree& tree, const std::string& path);
boost::property_tree::ptree& addChild(boost::property_tree::ptree& tree, const std::string& path,
                                      const boost::property_tree::ptree& value);
boost::property_tree::ptree& addChild(boost::property_tree::ptree& tree, const std::string& path,
                                      boost::property_tree::ptree&& value);

} // namespace Adapter

// The typed read with default. Throws NotFoundException when neither the source nor a default
// gives a value, ptree_bad_data when the "default" does not read as T. A forward default is
// returned as written (no conversion); `fromDefault`, when given, tells that case apart.
template <typename T>
T get(const boost::property_tree::ptree& source, const std::string& key,
      const boost::property_tree::ptree& attrs, bool reverse, bool* fromDefault = nullptr);

template <typename T>
T convertValue(T value, const boost::property_tree::ptree& attrs, bool reverse, bool rounding);
template <typename T> T fixValueMinMax(T value, const boost::property_tree::ptree& attrs);
template <typename T> T fixValueRounding(T value, const boost::property_tree::ptree& attrs);

template <typename T> void put(boost::property_tree::ptree& target, const std::string& key, T value);
template <typename T> void add(boost::property_tree::ptree& target, const std::string& key, T value);

// True for "uint8", "uint16", "uint32", "int8", "int16", "int32", "float", "double" (exactly).
bool isNumeralType(const std::string& type);

namespace Adapter
{

// `get` followed by the value conversion in the caller's direction. A forward default gets only
// rounding (when asked for) and limits. `toBool` reduces the read value to 0 or 1 first.
template <typename T>
T readConverted(const boost::property_tree::ptree& source, const std::string& key,
                const boost::property_tree::ptree& attrs, bool reverse, bool rounding, bool toBool = false);

} // namespace Adapter

namespace Converters
{

// 1 when the value is 0, else 0 (a double NaN gives 0). The direction is not used.
template <typename T> T invertBoolean(T value, bool reverse);
// The value negated in T's width: unsigned char (256 - v) % 256, unsigned short (65536 - v) %
// 65536, short -v in 16 bits (-32768 stays), double with its sign flipped.
template <typename T> T complement(T value);

} // namespace Converters
