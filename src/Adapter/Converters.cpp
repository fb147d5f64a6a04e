// Date converters and the list-of-lists converter.
#include "Adapter/Converters.h"
#include "Adapter/TypedValue.h"

#include "Common/debug.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>

namespace pt = boost::property_tree;

namespace Converters
{

// Parses the text with boost's gregorian from_string and returns its year; any parse or range
// failure is rethrown as a bare std::exception, so callers never see boost's message.
uint16_t dateToYear(const std::string& text)
{
    try {
        const std::string copy = text;
        const boost::gregorian::date date = boost::gregorian::from_string(copy);
        return static_cast<uint16_t>(date.year());
    } catch (...) {
        throw std::exception();
    }
}

std::string yearToDate(uint16_t year)
{
    try {
        // January 1st of `year`, written in the form YYYY-01-01.
        const boost::gregorian::date date(boost::gregorian::greg_year(year), boost::gregorian::Jan,
                                          boost::gregorian::greg_day(1));
        return boost::gregorian::to_iso_extended_string(date);
    } catch (...) {
        // A year that greg_year rejects, such as 0, gives this fixed text instead of throwing.
        return "1900-01-01";
    }
}

std::string dateOnly(const std::string& text)
{
    // Cuts at the first 'T', so an ISO date-time keeps only its date part; a text without a 'T'
    // comes back whole.
    const std::size_t t = text.find('T');
    return t == std::string::npos ? text : text.substr(0, t);
}

namespace
{

// The text after the last '.': "a.b.c" gives "c", and a path without a dot comes back whole.
std::string leafOf(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// The part before the last '.', or the whole key when it holds none.
std::string parentOf(const std::string& key)
{
    // For "a.b.c" this is "a.b"; for "Row" it is "Row" again, so leafOf and parentOf then return
    // the same text.
    const std::size_t dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(0, dot);
}

// "item": the row's value container (before the last '.', empty: the row itself) and the name
// of each value (after it).
void splitItem(const std::string& item, std::string& container, std::string& name)
{
    // For example, "Values.Value" gives container "Values" and name "Value"; "Value" gives an
    // empty container and name "Value".
    const std::size_t dot = item.rfind('.');
    if (dot == std::string::npos) {
        container.clear();
        name = item;
    } else {
        container = item.substr(0, dot);
        name = item.substr(dot + 1);
    }
}

int fieldIndex(const pt::ptree& fieldAttrs)
{
    // The "index" attribute read as an int; a missing or non-numeric one gives -1, which no row
    // counter ever equals.
    if (auto v = Adapter::fromText<int>(fieldAttrs.get<std::string>("index", "")))
        return *v;
    return -1;
}

const pt::ptree& childOrSelf(const pt::ptree& row, const std::string& path)
{
    // get_child throws ptree_bad_path when the path is absent; listOfLists catches that as a
    // ptree_error.
    return path.empty() ? row : row.get_child(pt::ptree::path_type(path, '.'));
}

void listOfListsForward(pt::ptree& target, const pt::ptree& source, const pt::ptree& node,
                        const std::string& sourceKey, const std::string& targetKey)
{
    // A node without a keyList or without its attributes throws here, before anything is written.
    const pt::ptree& keyList = node.get_child("keyList").get_child("<xmlattr>");
    std::string container, valueName;
    splitItem(keyList.get<std::string>("item", ""), container, valueName);
    const std::string parent = parentOf(sourceKey);
    // For example, sourceKey "List.Row" takes the children of source's "List" and keeps only those
    // named "Row".
    const pt::ptree& rows = parent.empty() ? source : source.get_child(pt::ptree::path_type(parent, '.'));
    Helpers::buildList2D(target, node, rows, leafOf(sourceKey), container, valueName, targetKey);
}

void listOfListsReverse(pt::ptree& target, const pt::ptree& source, const pt::ptree& node,
                        const std::string& sourceKey, const std::string& targetKey)
{
    const pt::ptree& keyList = node.get_child("keyList").get_child("<xmlattr>");
    std::string containerPath, valueName;
    splitItem(keyList.get<std::string>("item", ""), containerPath, valueName);
    // Type "string" keeps the values as text; any other type sends each value through a double, so
    // it comes out in toText<double>'s form.
    const bool asText = keyList.get<std::string>("type", "") == "string";
    const std::string rowName = leafOf(targetKey);
    const std::string rowParentPath = parentOf(targetKey);
    const std::string serviceRowName = leafOf(sourceKey);
    const bool byField = node.count("fieldMatch") != 0;

    // Creates the row parent when it is missing, so the get_child below cannot throw for it.
    if (!rowParentPath.empty() && !target.get_child_optional(pt::ptree::path_type(rowParentPath, '.')))
        Adapter::putChild(target, rowParentPath, pt::ptree());
    const pt::ptree& serviceList =
        sourceKey.empty() ? source : source.get_child(pt::ptree::path_type(sourceKey, '.'));
    pt::ptree& rowParent =
        rowParentPath.empty() ? target : target.get_child(pt::ptree::path_type(rowParentPath, '.'));

    // Positional matching starts at the first existing child named rowName; the cursor is only
    // used when there is no fieldMatch.
    auto cursor = rowParent.begin();
    while (cursor != rowParent.end() && cursor->first != rowName)
        ++cursor;
    int rowCounter = -1;
    // Only service children named like the leaf of sourceKey count as rows, and rowCounter numbers
    // just those, starting at 0.
    for (const auto& serviceRow : serviceList) {
        if (serviceRow.first != serviceRowName)
            continue;
        ++rowCounter;
        pt::ptree* row = nullptr;
        // With fieldMatch, the target row is the one whose field holds this row's value; otherwise
        // it is the row at the cursor, if there is one.
        if (byField)
            row = const_cast<pt::ptree*>(Helpers::getMatchingListNode(node, rowParent, rowName, rowCounter));
        else if (cursor != rowParent.end())
            row = &cursor->second;
        pt::ptree* values = nullptr;
        // An existing row keeps its other content: its values container is found or made, and
        // every old child named valueName is erased, so the new values replace the old ones.
        if (row) {
            if (containerPath.empty()) {
                values = row;
            } else if (auto existing = row->get_child_optional(pt::ptree::path_type(containerPath, '.'))) {
                values = &*existing;
            } else {
                values = &Adapter::putChild(*row, containerPath, pt::ptree());
            }
            values->erase(valueName);
        } else {
            // When there is no row to reuse, a new one is appended under rowParent, with its
            // container if one is named.
            row = &rowParent.push_back(pt::ptree::value_type(rowName, pt::ptree()))->second;
            values = containerPath.empty() ? row : &Adapter::putChild(*row, containerPath, pt::ptree());
        }
        // Writes each fieldMatch's value for this rowCounter into the row under the match's name,
        // which is the field getMatchingListNode looks for.
        for (const auto& match : node) {
            if (match.first != "fieldMatch")
                continue;
            const std::string name = match.second.get_child("<xmlattr>").get<std::string>("name", "");
            if (name.empty())
                continue;
            for (const auto& field : match.second) {
                if (field.first != "field")
                    continue;
                const pt::ptree& fieldAttrs = field.second.get_child("<xmlattr>");
                if (fieldIndex(fieldAttrs) == rowCounter) {
                    Adapter::putText(*row, name, fieldAttrs.get<std::string>("value", ""));
                    break;
                }
            }
        }
        // The values are the service row's children that carry the same name as the row itself.
        for (const auto& value : serviceRow.second) {
            if (value.first != serviceRowName)
                continue;
            std::string text = value.second.data();
            if (!asText) {
                const auto number = Adapter::fromText<double>(text);
                // A value that is not a number aborts the whole conversion; listOfLists logs it,
                // and rows already written stay in target.
                if (!number)
                    throw pt::ptree_bad_data("conversion of data to type \"double\" failed", text);
                text = Adapter::toText<double>(*number);
            }
            values->push_back(pt::ptree::value_type(valueName, pt::ptree(text)));
        }
        // The cursor moves one sibling on for each service row, whether it was used or not.
        if (cursor != rowParent.end())
            ++cursor;
    }
}

} // namespace

void listOfLists(pt::ptree& target, const pt::ptree& source, const pt::ptree& node, bool reverse,
                 const std::string& sourceKey, const std::string& targetKey, const std::string& logTag)
{
    // Any ptree_error, such as a missing path or a bad value, is logged with logTag and both keys
    // and not rethrown; target keeps whatever was written before it.
    try {
        if (reverse)
            listOfListsReverse(target, source, node, sourceKey, targetKey);
        else
            listOfListsForward(target, source, node, sourceKey, targetKey);
    } catch (const pt::ptree_error& e) {
        if (reverse)
            DBG_ERROR("[%s] TreeAdapter: listOfLists conversion (%s <- %s) failed with exception: %s",
                      logTag.c_str(), targetKey.c_str(), sourceKey.c_str(), e.what());
        else
            DBG_ERROR("[%s] TreeAdapter: listOfLists conversion (%s -> %s) failed with exception: %s",
                      logTag.c_str(), sourceKey.c_str(), targetKey.c_str(), e.what());
    }
}

namespace Helpers
{

const pt::ptree* getMatchingListNode(const pt::ptree& node, const pt::ptree& list, const std::string& itemKey,
                                     int index)
{
    std::string fieldName, fieldValue;
    // With several fieldMatch elements, the name of the last named one wins, and the value is the
    // last one found for `index` among them.
    for (const auto& match : node) {
        if (match.first != "fieldMatch")
            continue;
        fieldName = match.second.get_child("<xmlattr>").get<std::string>("name", "");
        if (fieldName.empty())
            continue;
        for (const auto& field : match.second) {
            if (field.first != "field")
                continue;
            const pt::ptree& fieldAttrs = field.second.get_child("<xmlattr>");
            if (fieldIndex(fieldAttrs) == index) {
                fieldValue = fieldAttrs.get<std::string>("value", "");
                break;
            }
        }
    }
    // No name, or no value for `index`, gives null; buildList2D stops at the first index where
    // that happens.
    if (fieldName.empty() || fieldValue.empty())
        return nullptr;
    // Returns the first child named itemKey whose dotted field equals the value.
    for (const auto& child : list)
        if (child.first == itemKey &&
            child.second.get<std::string>(pt::ptree::path_type(fieldName, '.'), "") == fieldValue)
            return &child.second;
    return nullptr;
}

void buildList1D(pt::ptree& row, const pt::ptree& node, const pt::ptree& container,
                 const std::string& valueKey, const std::string& name)
{
    // Throws ptree_bad_path when the node has no keyList attributes.
    const pt::ptree& keyList = node.get_child("keyList").get_child("<xmlattr>");
    for (const auto& child : container) {
        if (child.first != valueKey)
            continue;
        // Each value is copied alone into a scratch tree under valueKey and then handed to
        // setValue together with row.
        pt::ptree scratch;
        Adapter::putText(scratch, valueKey, child.second.data());
        try {
            setValue(row, scratch, node, keyList, valueKey, name, false, true, "");
        } catch (const NotFoundException&) {
            // The value is there, so it did not read as its type.
            throw pt::ptree_bad_data("list value does not read as \"" + keyList.get<std::string>("type", "") +
                                         "\"",
                                     child.second.data());
        }
    }
}

void buildList2D(pt::ptree& target, const pt::ptree& node, const pt::ptree& list, const std::string& itemKey,
                 const std::string& itemPath, const std::string& valueKey, const std::string& targetPath)
{
    // Every row goes under the new child at targetPath, each one named after the last part of that
    // path.
    pt::ptree& result = Adapter::putChild(target, targetPath, pt::ptree());
    const std::string leaf = leafOf(targetPath);
    // With fieldMatch, rows come in index order 0, 1, 2 and so on, each the row whose field equals
    // that index's value, until an index has no match; rows not named in a fieldMatch are left
    // out.
    if (node.count("fieldMatch")) {
        for (int index = 0;; ++index) {
            const pt::ptree* row = getMatchingListNode(node, list, itemKey, index);
            if (!row)
                break;
            pt::ptree& entry = result.push_back(pt::ptree::value_type(leaf, pt::ptree()))->second;
            buildList1D(entry, node, childOrSelf(*row, itemPath), valueKey, leaf);
        }
        return;
    }
    for (const auto& row : list) {
        if (row.first != itemKey)
            continue;
        // Without fieldMatch, rows are taken in list order, skipping any that lack the itemPath
        // container.
        if (!itemPath.empty() && !row.second.get_child_optional(pt::ptree::path_type(itemPath, '.')))
            continue;
        pt::ptree& entry = result.push_back(pt::ptree::value_type(leaf, pt::ptree()))->second;
        buildList1D(entry, node, childOrSelf(row.second, itemPath), valueKey, leaf);
    }
}

} // namespace Helpers

} // namespace Converters
