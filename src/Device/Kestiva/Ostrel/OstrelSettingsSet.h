// The settings records of the Ostrel watch line and their conversion to and from the settings
// tree (the keys below the tree child "settings").
//
// Current firmware keeps its settings in one 188-byte block; firmware 2.0-2.5 in a 132-byte
// record (the block's first 132 bytes with a few fields moved or dropped), firmware 1.6-1.8 in
// a 70-byte and firmware 1.0-1.5 in a 69-byte record without gaps. All are packed,
// little-endian. Each record has its row table (Serialization::StructMap, raw units converted
// to the tree's internal units) and two bytes that hold the magnetic declination:
//   direction: 0 none, 1 negative (west), anything else positive (written as 2)
//   angle:     half degrees, u8
// Declination is not in the tables; the tree holds it in radians under "device.declination".
//
// The tables are constant data; the conversions keep no state and may run on any thread.
#pragma once

#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Duraridev
{
namespace Ostrel
{

// Record sizes of Duraridev::Ostrel::SettingsSet and the legacy sets.
constexpr std::size_t kSettingsSetSize = 188;
constexpr std::size_t kLegacy20SettingsSetSize = 132;
constexpr std::size_t kLegacy18SettingsSetSize = 70;
constexpr std::size_t kLegacy15SettingsSetSize = 69;

// The records as the settings commands carry them.
template <std::size_t N> struct SettingsRecord {
    static constexpr std::size_t kSize = N;
    std::array<std::uint8_t, N> bytes{};
};
using SettingsSet = SettingsRecord<kSettingsSetSize>;
using Legacy_2_0_SettingsSet = SettingsRecord<kLegacy20SettingsSetSize>;
using Legacy_1_8_SettingsSet = SettingsRecord<kLegacy18SettingsSetSize>;
using Legacy_1_5_SettingsSet = SettingsRecord<kLegacy15SettingsSetSize>;

// Contrast limits of the legacy firmware and the value an out-of-range contrast is saved as.
constexpr std::uint8_t kContrastMin = 30;
constexpr std::uint8_t kContrastMax = 110;
constexpr std::uint8_t kContrastDefault = 73;

// The row tables, each ended by a row with a null key: 85, 57, 56 and 55 rows. The row order is
// the order in which the keys appear in a tree built from a record.
extern const Serialization::StructMap ostrelSettingsMap[86];
extern const Serialization::StructMap legacy20SettingsMap[58];
extern const Serialization::StructMap legacy18SettingsMap[57];
extern const Serialization::StructMap legacy15SettingsMap[56];

enum class SettingsSetKind { Current, Legacy_2_0, Legacy_1_8, Legacy_1_5 };

// What differs between the records beyond their tables.
struct SettingsLayout {
    SettingsSetKind kind;
    std::size_t size;
    const Serialization::StructMap* map;
    std::size_t rows;
    std::size_t declinationDirection; // the angle byte follows it
    std::size_t contrast;
    std::size_t altitudeUnit; // copied into verticalSpeedUnit on save
    std::size_t verticalSpeedUnit;
    std::size_t heartRateMax;
    std::size_t heartRateRest;
    // Slots 1-3 of the u32 pairing ids get their sensor-class prefix on save (block, 2.0).
    bool pairingPrefix;
    // Contrast outside kContrastMin..kContrastMax is dropped on load and saved as
    // kContrastDefault (legacy records).
    bool contrastCheck;
    // The pairing ids are u16 and keep the low 16 bits of the tree's id (1.8, 1.5).
    bool shortPairingIds;
};

const SettingsLayout& settingsLayout(SettingsSetKind kind);

// The settings tree of a record: one key per table row (a number in the tree's unit), then
// "device.declination" in radians. Legacy records with an out-of-range contrast get no
// "device.display.contrast" key (an ERROR line says so). Throws Util::ByteRangeError when
// `record` is shorter than the layout's size.
boost::property_tree::ptree settingsToTree(const SettingsLayout& layout,
                                           std::span<const std::uint8_t> record);

// Fills `record` (layout.size bytes; cleared first) from a settings tree. Missing keys and text
// that is no number read as 0. A value that does not fit its field after the unit conversion
// and rounding (half away from zero) is refused: an ERROR line names the key and the result is
// false; the record's content is then undefined. Exceptions: the u16 pairing ids of the 1.8 and
// 1.5 records keep the low 16 bits of the id; a legacy contrast of any value outside 30..110 is
// saved as 73; the vertical speed unit is always a copy of the altitude unit. "device.declination" must be
// present: a missing key throws the tree's ptree_bad_path, text that is no number its ptree_bad_data. Throws
// Util::ByteRangeError when `record` is shorter than the layout's size.
bool treeToSettings(const SettingsLayout& layout, const boost::property_tree::ptree& settings,
                    std::span<std::uint8_t> record);

// Declination bytes from degrees (direction, angle in half degrees, halves rounded up); false
// when the angle does not fit a byte.
bool encodeDeclination(double degrees, std::uint8_t& direction, std::uint8_t& angle);
// Degrees from the two declination bytes.
double decodeDeclination(std::uint8_t direction, std::uint8_t angle);

} // namespace Ostrel
} // namespace Duraridev
