// The map between the system's generic waypoint types (0-35) and the watch's device type and
// subtype, the type index a watch derives from a waypoint's name, and the catch kinds of the
// hunting and fishing marks in exercise logs. Constant data; callable from any thread.
#pragma once

#include <cstdint>
#include <ostream>

namespace Duraridev
{
namespace Ostrel
{

// One row: generic type, device type, device subtype, end mark (1 on the row after the last).
struct WaypointMapRow {
    std::uint8_t generic;
    std::uint8_t type;
    std::uint8_t subtype;
    std::uint8_t end;
};

// 36 rows and the end row. Every generic type has one row; device pair 17/0 has five (26, 32-35).
extern const WaypointMapRow ostrelWaypointMap[37];

class WaypointMapping
{
  public:
    // The first row of `generic`; 255/255 when there is none.
    static void mapWaypointTypeToOstrel(std::uint8_t generic, std::uint8_t& type, std::uint8_t& subtype);
    // The generic type of the first row with this pair; 0 when there is none.
    static void mapWaypointTypeFromOstrel(std::uint8_t type, std::uint8_t subtype, std::uint8_t& generic);
    // The number in the trailing digits of the name when it lies in 1..maximum, else 0.
    static std::uint8_t guessWaypointTypeIndex(const char* name, std::uint8_t maximum);
    static std::uint8_t guessWaypointTypeIndex(const char* name) { return guessWaypointTypeIndex(name, 100); }
};

// A 32-bit value in the logs' catch marks.
enum CatchType : std::uint32_t { CATCH_BIG_GAME = 0, CATCH_SMALL_GAME = 1, CATCH_BIRD = 2, CATCH_FISH = 3 };

// "BigGame", "SmallGame", "Bird", "Fish"; nothing for other values.
std::ostream& operator<<(std::ostream& out, const CatchType& type);

} // namespace Ostrel
} // namespace Duraridev
