/*
 * Turns packed little-endian records into property trees by walking a table of layout rows, and
 * pads short records with zeros so they can be read against a full layout. structToTree works out
 * each row's width from its type. It then reads either text up to the first zero byte, or a number
 * as a double converted out of its stored unit. putDotted places each value by walking the dotted
 * key one segment at a time and reusing the first existing child of each name.
 */
#include "Device/Logging/PMEM/PMemTypes.h"

#include "Common/ByteReader.h"
#include "Common/UnitConv.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Logging
{
namespace PMEM
{

namespace
{
// put(key, text) without the tree's path object: each segment before the last is the first
// child of its name (appended when missing), the last gets the text. A key with an empty
// segment goes through the tree's own walk.
void putDotted(boost::property_tree::ptree& tree, const char* key, std::string text)
{
    const std::string_view k(key);
    // Keys with an empty segment, such as "a..b", ".a" or "a.", go to the tree's own put, so the
    // walk below only ever sees non-empty names.
    if (k.empty() || k.front() == '.' || k.back() == '.' || k.find("..") != std::string_view::npos) {
        tree.put(key, text);
        return;
    }
    boost::property_tree::ptree* node = &tree;
    const char* segment = key;
    // Each dot ends one intermediate segment: for "Header.Info.SW" the loop visits "Header" then
    // "Info" and leaves segment pointing at "SW".
    while (const char* dot = std::strchr(segment, '.')) {
        const std::string name(segment, dot);
        boost::property_tree::ptree* child = childOf(*node, name);
        // Reusing an existing child keeps rows that share a prefix under one node, and a missing
        // child is appended at the end, so prefixes keep their first-seen order.
        node = child ? child : &node->push_back(std::make_pair(name, boost::property_tree::ptree()))->second;
        segment = dot + 1;
    }
    // The last segment names the leaf that receives the text.
    putText(*node, segment, std::move(text));
}
} // namespace

boost::property_tree::ptree structToTree(std::span<const StructMap> rows, std::span<const uint8_t> record)
{
    boost::property_tree::ptree tree;
    const Util::ByteReader r(record);
    for (const StructMap& row : rows) {
        // A null key or a kEnd row ends the table, and no row after it is read.
        if (!row.key || row.type == kEnd)
            break;
        // Width in bytes: kText uses the row's own size, 8-bit types 1, 16-bit types 2, and every
        // other type (32-bit integers, float and unknown types) 4.
        const std::size_t width = row.type == kText                        ? row.size
                                  : (row.type == kU8 || row.type == kS8)   ? 1
                                  : (row.type == kU16 || row.type == kS16) ? 2
                                                                           : 4;
        // A row whose bytes run past the record is skipped, but the walk goes on: a kU32 at offset
        // 10 in a 12-byte record needs 14 bytes and is left out, while later rows may still fit.
        if (row.offset + width > record.size())
            continue;
        if (row.type == kText) {
            auto bytes = r.bytesAt(row.offset, width);
            std::size_t len = 0;
            // Text stops at the first zero byte or at the field width, so a field with no zero
            // byte yields all its bytes.
            while (len < bytes.size() && bytes[len] != 0)
                ++len;
            putDotted(tree, row.key, std::string(reinterpret_cast<const char*>(bytes.data()), len));
            continue;
        }
        double v = 0;
        switch (row.type) {
        case kU8:
            v = r.peekAt<uint8_t>(row.offset, Util::Endian::Little);
            break;
        case kS8:
            v = r.peekAt<int8_t>(row.offset, Util::Endian::Little);
            break;
        case kU16:
            v = r.peekAt<uint16_t>(row.offset, Util::Endian::Little);
            break;
        case kS16:
            v = r.peekAt<int16_t>(row.offset, Util::Endian::Little);
            break;
        case kU32:
            v = r.peekAt<uint32_t>(row.offset, Util::Endian::Little);
            break;
        case kS32:
            v = r.peekAt<int32_t>(row.offset, Util::Endian::Little);
            break;
        case kFloat:
            v = r.peekAt<float>(row.offset, Util::Endian::Little);
            break;
        // An unknown type passes the width check as 4 bytes but adds no entry.
        default:
            continue;
        }
        const auto unit = static_cast<Unit::UnitType>(row.unit);
        // Only rows with a known unit are converted, from the stored unit into its internal type;
        // a failing conversion propagates out of structToTree.
        if (unit != Unit::UNKNOWN)
            v = Unit::Convert(Unit::InternalTypeForUnit(unit), unit, v);
        // The tree's own text of the double, without a stream per field.
        putDotted(tree, row.key, treeText(v));
    }
    return tree;
}

std::vector<uint8_t> zeroPadded(const uint8_t* data, unsigned length, unsigned size)
{
    // The length is the larger of length and size, so data longer than its layout is kept whole:
    // length 10 and size 14 give 14 bytes, the last 4 zero.
    std::vector<uint8_t> out(std::max(length, size), 0);
    // A null pointer or a zero length yields an all-zero buffer of size bytes.
    if (data && length)
        std::copy(data, data + length, out.begin());
    return out;
}

} // namespace PMEM
} // namespace Logging
