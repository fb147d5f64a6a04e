// The node converters of the mapping engine behind TreeAdapter::convert.
//
// Every function gets the direction flag `reverse` (false: device shape to service shape) and the
// caller's log tag, which opens every log line in brackets. Keys are dotted paths. The target tree
// is written in place; source trees and node definitions are only read. No function keeps state,
// so conversions may run on several threads at once on different target trees.
//
// A node definition is a "node" element of the mapping tree in property-tree form: its XML
// attributes under "<xmlattr>", its child elements ("ref", "value", "keyList", "fieldMatch",
// "listItem") beside it.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

// Attribute syntax: everything a node says stands in its attributes (`attrs`).
void convertNode(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                 const boost::property_tree::ptree& attrs, bool reverse, const std::string& logTag);

// Second syntax: one node definition; works out the keys for the direction and dispatches.
void convertNode2(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                  const boost::property_tree::ptree& node, bool reverse, const std::string& logTag);
// The dispatcher for keys already worked out (also called per list element by sequence nodes).
void convertNode2(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                  const boost::property_tree::ptree& node, bool reverse, const std::string& sourceKey,
                  const std::string& targetKey, const std::string& logTag);

// Sequence nodes: a device-side path through a list ("A.B.Item[].C"). Nothing leaves it.
bool isSequence(const std::string& sourceKey, const std::string& targetKey);
void convertSequenceNode(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                         const boost::property_tree::ptree& node, bool reverse, const std::string& sourceKey,
                         const std::string& targetKey, const std::string& logTag);

// Mapped values: the node's "value" children pair device codes ("source") with service codes
// ("target"). True when an entry matched and its other side was written.
bool hasMappedValues(const boost::property_tree::ptree& node);
bool convertMappedValue(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                        const boost::property_tree::ptree& node, const std::string& sourceKey,
                        const std::string& targetKey, bool reverse, const std::string& logTag);
// The entry attribute "source" / "target" as T (double, std::string or unsigned char);
// NotFoundException when absent or unreadable.
template <typename T> T getSourceValue(const boost::property_tree::ptree& entryAttrs);
template <typename T> T getTargetValue(const boost::property_tree::ptree& entryAttrs);

// The plain value step. `append` writes with add (a new child beside others), else with put.
// Throws NotFoundException when the value is absent and no usable default exists.
void setValue(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
              const boost::property_tree::ptree& node, const boost::property_tree::ptree& attrs,
              const std::string& sourceKey, const std::string& targetKey, bool reverse, bool append,
              const std::string& logTag);

namespace Converters
{

// The year of a delimited year-month-day date ("1980-05-17", "1980/5/17"); a plain
// std::exception for anything that is not a readable date.
uint16_t dateToYear(const std::string& text);
// "YYYY-01-01"; "1900-01-01" for a year the date library refuses (below 1400, above 9999).
std::string yearToDate(uint16_t year);
// The text before the first capital 'T' (the whole text without one).
std::string dateOnly(const std::string& text);

// A list of lists between the device's rows and the service's nested list (node children
// "keyList", "fieldMatch"). Property-tree errors end it with one ERROR line.
void listOfLists(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                 const boost::property_tree::ptree& node, bool reverse, const std::string& sourceKey,
                 const std::string& targetKey, const std::string& logTag);

namespace Helpers
{

// The first child of `list` named `itemKey` whose identifying field holds the value the
// definition's "fieldMatch" gives for `index`; null when none.
const boost::property_tree::ptree* getMatchingListNode(const boost::property_tree::ptree& node,
                                                       const boost::property_tree::ptree& list,
                                                       const std::string& itemKey, int index);
void buildList1D(boost::property_tree::ptree& row, const boost::property_tree::ptree& node,
                 const boost::property_tree::ptree& container, const std::string& valueKey,
                 const std::string& name);
void buildList2D(boost::property_tree::ptree& target, const boost::property_tree::ptree& node,
                 const boost::property_tree::ptree& list, const std::string& itemKey,
                 const std::string& itemPath, const std::string& valueKey, const std::string& targetPath);

} // namespace Helpers

} // namespace Converters
