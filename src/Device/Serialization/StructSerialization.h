// Packed device records described by row tables, turned into property trees and back.
//
// A table is an array of StructMap rows ending with a row whose key is null or whose type is 0.
// Each row names a tree key ("." separates levels), the byte offset of its field in the record,
// its type, its size and the unit of its raw value. Numbers are little-endian and unaligned:
//   1 u8, 2 s8, 3 u16, 4 s16, 5 u32, 6 s32, 7 IEEE 754 float (4 bytes),
//   8 text of `size` bytes, ended by the first zero byte or by the end of the field.
// Rows of any other type are skipped by both walks (StructSize still counts them). Rows may
// overlap and are applied in table order.
//
// In the tree every number is held in the internal unit of its quantity
// (Unit::InternalTypeForUnit) as a double written with 17 significant digits in general format
// ("25", "0.10000000000000001"); numbers are written and read without the process locale.
//
// Every walk checks the record against its table first: a record shorter than the largest
// offset + field width of the table is refused with Util::ByteRangeError before anything is
// read or written.
//
// The tables are constant data owned by the record owners; the walks keep no state and may run
// on any thread.
#pragma once

#include "Common/UnitConv.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Duraridev
{
namespace Serialization
{

enum StructFieldType : std::uint32_t {
    STRUCT_END = 0,
    STRUCT_U8 = 1,
    STRUCT_S8 = 2,
    STRUCT_U16 = 3,
    STRUCT_S16 = 4,
    STRUCT_U32 = 5,
    STRUCT_S32 = 6,
    STRUCT_FLOAT = 7,
    STRUCT_TEXT = 8,
};

struct StructMap {
    const char* key;
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t size;
    Unit::UnitType unit;
};

// A new tree with one key per row. Throws Util::ByteRangeError for a record shorter than the
// table needs, and VermilaException "no valid conversion between units" for a unit that has an
// internal counterpart but no conversion to it.
boost::property_tree::ptree StructToTree(const StructMap* map, std::span<const std::uint8_t> record);

// Writes every row's field from the tree into the record; true. Numbers: a missing or
// unreadable value is 0; the value is converted to the row's unit and rounded to the nearest
// integer, halves away from zero; a value beyond a 32-bit integer (64-bit for u32 rows)
// saturates there, and the field takes the low bytes of the result (300 in a u8 field is 44).
// A float row takes the value narrowed to float, finite values beyond its range saturating at
// the largest float. Text: the field is zeroed, then takes at most `size` bytes of the text (no
// terminating zero when it fills the field). A missing text key throws the tree's missing-path
// error, after the rows before it have been written. Throws Util::ByteRangeError, before
// writing anything, for a record shorter than the table needs; unit errors as StructToTree.
bool TreeToStruct(const StructMap* map, std::span<std::uint8_t> record,
                  const boost::property_tree::ptree& tree);

// The sum of the rows' sizes before the end row.
std::uint32_t StructSize(const StructMap* map);

// The bytes a record needs for the table: the largest offset + field width over the rows
// (numbers by their type's width, texts by their size, unknown types not at all).
std::uint64_t StructExtent(const StructMap* map);

} // namespace Serialization
} // namespace Duraridev
