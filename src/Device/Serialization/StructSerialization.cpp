/*
 * Converts between little-endian binary records and property trees, driven by a StructMap table
 * that ends at a row with a null key or type STRUCT_END. StructExtent gives the bytes a layout
 * needs, and both conversions check the record against it before touching any byte, throwing
 * ByteRangeError when the record is too short. Reading passes each numeric field through
 * Unit::Convert and writes it as 17-digit text; writing parses that text, converts it back, rounds
 * or narrows it with saturation and stores the low bytes. Text fields are cut at the first NUL on
 * reading and zero-padded on writing.
 */
#include "Device/Serialization/StructSerialization.h"

#include "Common/ByteReader.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace Duraridev
{
namespace Serialization
{

namespace
{

// Rows after the first end row are never read, even if the table holds more.
bool isEnd(const StructMap& row)
{
    return row.key == nullptr || row.type == STRUCT_END;
}

// Width in the record of a row's field; 0 for types the walks skip.
std::uint64_t fieldWidth(const StructMap& row)
{
    // The 0 for other types keeps them out of the extent and makes TreeToStruct skip them;
    // StructToTree skips them in its default branch.
    switch (row.type) {
    case STRUCT_U8:
    case STRUCT_S8:
        return 1;
    case STRUCT_U16:
    case STRUCT_S16:
        return 2;
    case STRUCT_U32:
    case STRUCT_S32:
    case STRUCT_FLOAT:
        return 4;
    case STRUCT_TEXT:
        return row.size;
    default:
        return 0;
    }
}

void checkRecord(const char* walk, const StructMap* map, std::size_t recordSize)
{
    // For example, a U32 at offset 6 needs 10 bytes, so an 8-byte record throws before any field
    // is read or written.
    const std::uint64_t extent = StructExtent(map);
    if (extent > recordSize)
        throw Util::ByteRangeError(std::string(walk) + ": the record has " + std::to_string(recordSize) +
                                   " bytes, its layout needs " + std::to_string(extent));
}

// 17 significant digits, general format, independent of the process locale.
std::string formatNumber(double value)
{
    char text[64];
    // 64 chars hold any 17-digit general-format double; for example, 0.1 becomes
    // "0.10000000000000001".
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 17);
    return std::string(text, result.ptr);
}

// The tree's text as a number; 0 when it is missing or not a whole number text (blanks around
// it allowed).
double readNumber(const boost::property_tree::ptree& tree, const char* key)
{
    // For example, " +12.5 " gives 12.5, while "12abc", "1e400" (out of range) and "nan" each give
    // 0; "inf" is accepted and passes through.
    const auto text = tree.get_optional<std::string>(key);
    if (!text)
        return 0;
    std::string_view view(*text);
    const auto first = view.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return 0;
    view = view.substr(first, view.find_last_not_of(" \t\r\n") - first + 1);
    // Stripped here because std::from_chars does not accept a leading plus sign.
    if (!view.empty() && view.front() == '+')
        view.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    if (result.ec != std::errc() || result.ptr != view.data() + view.size() || std::isnan(value))
        return 0;
    return value;
}

// Rounded half away from zero and saturated at the limits of Int; NaN gives 0.
template <class Int> Int roundSaturated(double value)
{
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value);
    // The limits as doubles: the lower one is exact, the upper one is 2^(bits-1), one past.
    constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
    // For int32 the limits are -2147483648 and 2147483648, so 2147483647.6 rounds to 2147483648
    // and saturates to the maximum, while infinities saturate at either end.
    constexpr double kHighExclusive = -kLow;
    if (rounded < kLow)
        return std::numeric_limits<Int>::min();
    if (rounded >= kHighExclusive)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(rounded);
}

float narrowSaturated(double value)
{
    // Finite values beyond the float range clamp to the largest float instead of becoming
    // infinity; NaN and infinity pass through unchanged.
    if (std::isnan(value) || std::isinf(value))
        return static_cast<float>(value);
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

// The low `width` bytes of bits, little-endian, into the record at offset.
void storeLittleEndian(std::span<std::uint8_t> record, std::uint64_t offset, std::uint64_t width,
                       std::uint64_t bits)
{
    // The range was already checked by checkRecord; for example, bits 0x1234 with width 2 store
    // the bytes 0x34, 0x12.
    for (std::uint64_t i = 0; i < width; ++i)
        record[offset + i] = static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF);
}

} // namespace

// The highest field end over all rows; for example, a U8 at 0, a U32 at 4 and 8 text bytes at 10
// give max(1, 8, 18) = 18.
std::uint64_t StructExtent(const StructMap* map)
{
    std::uint64_t extent = 0;
    for (const StructMap* row = map; row && !isEnd(*row); ++row) {
        const std::uint64_t width = fieldWidth(*row);
        if (width == 0)
            continue;
        // An offset so large that offset + width wraps can be met by no record.
        const std::uint64_t end = row->offset > std::numeric_limits<std::uint64_t>::max() - width
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : row->offset + width;
        extent = std::max(extent, end);
    }
    return extent;
}

// Sums each row's size field, skipped types included, so with gaps or overlaps between fields it
// can differ from StructExtent.
std::uint32_t StructSize(const StructMap* map)
{
    std::uint32_t size = 0;
    for (const StructMap* row = map; row && !isEnd(*row); ++row)
        size += row->size;
    return size;
}

boost::property_tree::ptree StructToTree(const StructMap* map, std::span<const std::uint8_t> record)
{
    boost::property_tree::ptree tree;
    checkRecord("StructToTree", map, record.size());
    const Util::ByteReader reader(record);
    for (const StructMap* row = map; row && !isEnd(*row); ++row) {
        // Narrowing is safe here because checkRecord has already bounded every offset by the
        // record size.
        const std::size_t offset = static_cast<std::size_t>(row->offset);
        double value = 0;
        switch (row->type) {
        case STRUCT_U8:
            value = reader.peekAt<std::uint8_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_S8:
            value = reader.peekAt<std::int8_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_U16:
            value = reader.peekAt<std::uint16_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_S16:
            value = reader.peekAt<std::int16_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_U32:
            value = reader.peekAt<std::uint32_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_S32:
            value = reader.peekAt<std::int32_t>(offset, Util::Endian::Little);
            break;
        case STRUCT_FLOAT:
            value = reader.peekAt<float>(offset, Util::Endian::Little);
            break;
        case STRUCT_TEXT: {
            // A text field with no NUL yields all of its size bytes.
            const auto bytes = reader.bytesAt(offset, row->size);
            const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
            tree.put(row->key, std::string(bytes.begin(), end));
            continue;
        }
        default:
            continue;
        }
        // Only numeric fields reach the unit conversion; text rows continue above without it.
        value = Unit::Convert(Unit::InternalTypeForUnit(row->unit), row->unit, value);
        tree.put(row->key, formatNumber(value));
    }
    return tree;
}

bool TreeToStruct(const StructMap* map, std::span<std::uint8_t> record,
                  const boost::property_tree::ptree& tree)
{
    // Returns true whenever it returns at all: a short record or a missing text key throws
    // instead.
    checkRecord("TreeToStruct", map, record.size());
    for (const StructMap* row = map; row && !isEnd(*row); ++row) {
        const std::uint64_t width = fieldWidth(*row);
        if (width == 0)
            continue;
        if (row->type == STRUCT_TEXT) {
            // Zero-filled first, so shorter text is followed by NULs; text of exactly the field
            // size leaves no terminator, and longer text is cut to fit.
            std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(row->offset), row->size,
                        std::uint8_t{0});
            // A missing key throws here, unlike numeric rows, which read it as 0.
            const std::string text = tree.get<std::string>(row->key);
            const std::size_t n = std::min<std::size_t>(text.size(), row->size);
            std::memcpy(record.data() + row->offset, text.data(), n);
            continue;
        }
        const double value =
            Unit::Convert(row->unit, Unit::InternalTypeForUnit(row->unit), readNumber(tree, row->key));
        std::uint64_t bits = 0;
        // U32 rounds in the int64 range, so values up to 4294967295 keep all 32 bits; the other
        // integer types round and saturate as int32 and are sign-extended, so an S8 of -2 stores
        // the byte 0xFE.
        if (row->type == STRUCT_FLOAT)
            bits = std::bit_cast<std::uint32_t>(narrowSaturated(value));
        else if (row->type == STRUCT_U32)
            bits = static_cast<std::uint64_t>(roundSaturated<std::int64_t>(value));
        else
            bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(roundSaturated<std::int32_t>(value)));
        storeLittleEndian(record, row->offset, width, bits);
    }
    return true;
}

} // namespace Serialization
} // namespace Duraridev
