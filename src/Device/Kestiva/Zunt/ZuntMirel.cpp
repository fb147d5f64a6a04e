// parseMirelSettings: a flat list of name/value records into a property tree.
//
// Record, little-endian:
//   0      u32  name field length N (0 ends the list)
//   4      u32  value field length V
//   8      N    name: zero-terminated text padded to N bytes; a dotted path, optionally with an
//               array index ("Alarms[1].Time")
//   8 + N  V    value: zero-terminated text padded to V bytes
// A text without a zero byte ends with its field. A record that does not fit in the bytes
// given ends the list with the assertion line "pos <= size"; the tree built so far is returned.
#include "Device/Kestiva/Zunt/ZuntDevice.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace pt = boost::property_tree;

namespace
{

constexpr std::size_t kMirelHeaderSize = 8;

pt::ptree::path_type mirelPath(const std::string& text)
{
    return pt::ptree::path_type(text, '.');
}

// The decimal number at the start of `text` (its leading digits; none gives 0), saturated.
unsigned long long leadingIndex(const std::string& text)
{
    unsigned long long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
            return std::numeric_limits<unsigned long long>::max();
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

pt::ptree parseMirelSettings(const std::uint8_t* data, std::uint32_t size)
{
    pt::ptree result;
    // prefix -> index -> element tree
    std::map<std::string, std::map<unsigned long long, pt::ptree>> arrays;
    Util::ByteReader reader(data, data ? size : 0);
    std::uint64_t pos = 0;
    while (pos < reader.size()) {
        if (reader.remaining() < 4) {
            pos += 4;
            break;
        }
        const std::uint32_t nameLength = reader.u32le();
        if (nameLength == 0)
            break;
        if (reader.remaining() < 4) {
            pos += kMirelHeaderSize;
            break;
        }
        const std::uint32_t valueLength = reader.u32le();
        pos += kMirelHeaderSize + static_cast<std::uint64_t>(nameLength) + valueLength;
        if (pos > reader.size())
            break;
        const std::string name = reader.fixedString(nameLength);
        const std::string value = reader.fixedString(valueLength);
        // Settings values may be personal: the log gets the name and the value's length only.
        DBG_DEBUG("%s = <%zu bytes>", name.c_str(), value.size());
        const std::size_t open = name.find('[');
        if (open == std::string::npos) {
            result.put(mirelPath(name), value);
            continue;
        }
        const std::string prefix = name.substr(0, open);
        const unsigned long long index = leadingIndex(name.substr(open + 1));
        const std::size_t close = name.find(']');
        const std::string rest = close == std::string::npos ? name : name.substr(close + 1);
        arrays[prefix][index].put(mirelPath(rest), value);
    }
    VERMILA_ASSERT(pos <= size);
    for (const auto& [prefix, elements] : arrays)
        for (const auto& [index, element] : elements)
            for (const auto& child : element)
                result.add_child(mirelPath(prefix), child.second);
    return result;
}
