// Records and layout tables shared by the exercise-log parser's handlers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Logging
{
namespace PMEM
{

// One value of a periodic sample: its schema id, byte offset and size in the sample body.
struct ParamDescriptor {
    uint16_t id = 0;
    uint16_t offset = 0;
    uint16_t size = 0;
};

// Payload of episodic id 12, 14 bytes: two date-times of u16 year, u8 month, day, hour,
// minute, second. The first is the GPS start time the compact fixes count from, the second
// the same moment as the UTC stamps reckon it.
struct GpsTimeRef {
    uint16_t year1 = 0;
    uint8_t month1 = 0, day1 = 0, hour1 = 0, minute1 = 0, second1 = 0;
    uint16_t year2 = 0;
    uint8_t month2 = 0, day2 = 0, hour2 = 0, minute2 = 0, second2 = 0;
};
inline constexpr unsigned kGpsTimeRefSize = 14;
inline constexpr unsigned kSwimTurnSize = 42;
inline constexpr unsigned kGpsFixSize = 82;

// Element types of a layout row.
enum StructType : uint32_t {
    kEnd = 0,
    kU8 = 1,
    kS8 = 2,
    kU16 = 3,
    kS16 = 4,
    kU32 = 5,
    kS32 = 6,
    kFloat = 7,
    kText = 8,
};

// One row of a packed record layout: key path, byte offset, element type, size, unit of the
// stored value (a Unit::UnitType number).
struct StructMap {
    const char* key;
    std::size_t offset;
    uint32_t type;
    uint32_t size;
    uint32_t unit;
};

// Converts a packed little-endian record into a tree, row by row in table order: numbers are
// converted from the row's unit into its internal unit and put as reals, texts up to their
// first zero byte. A row that reaches beyond `record` is skipped. Throws VermilaException when
// a unit has no conversion.
boost::property_tree::ptree structToTree(std::span<const StructMap> rows, std::span<const uint8_t> record);

// `data` copied into a zeroed buffer of at least `size` bytes (records shorter than their
// layout read as zeros beyond their end).
std::vector<uint8_t> zeroPadded(const uint8_t* data, unsigned length, unsigned size);

} // namespace PMEM
} // namespace Logging
