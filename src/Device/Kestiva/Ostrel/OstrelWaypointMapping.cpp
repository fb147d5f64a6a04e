/*
 * Translates waypoint types between the generic numbering and the watch's type and subtype pair by
 * walking one row table up to its end mark. It also derives a type index from the digits at the
 * end of a name. Both lookups stop at the first matching row. For the pair 17/0, shared by several
 * generic types, the reverse lookup therefore always yields 26, the earliest of them.
 */
#include "Device/Kestiva/Ostrel/OstrelWaypointMapping.h"

#include <cstring>

namespace Duraridev
{
namespace Ostrel
{

const WaypointMapRow ostrelWaypointMap[37] = {
    {23, 5, 0, 0},  {0, 0, 0, 0},   {8, 7, 2, 0},   {4, 2, 0, 0},   {5, 2, 1, 0},   {2, 3, 0, 0},
    {31, 1, 0, 0},  {19, 12, 3, 0}, {15, 16, 3, 0}, {21, 4, 0, 0},  {24, 6, 0, 0},  {6, 7, 0, 0},
    {20, 8, 0, 0},  {25, 9, 0, 0},  {17, 12, 1, 0}, {1, 0, 1, 0},   {10, 10, 1, 0}, {11, 10, 2, 0},
    {14, 16, 2, 0}, {9, 10, 0, 0},  {30, 11, 0, 0}, {16, 12, 0, 0}, {3, 3, 1, 0},   {7, 7, 1, 0},
    {13, 16, 1, 0}, {27, 14, 0, 0}, {29, 15, 0, 0}, {22, 13, 0, 0}, {28, 14, 1, 0}, {18, 12, 2, 0},
    {12, 16, 0, 0}, {26, 17, 0, 0}, {32, 17, 0, 0}, {33, 17, 0, 0}, {34, 17, 0, 0}, {35, 17, 0, 0},
    {0, 0, 0, 1},
};

void WaypointMapping::mapWaypointTypeToOstrel(std::uint8_t generic, std::uint8_t& type, std::uint8_t& subtype)
{
    // Set before the search so an unknown generic type leaves 255/255 and not the caller's old
    // values.
    type = 255;
    subtype = 255;
    // The loop ends at the row whose end byte is 1, not at the array size; that row is never
    // compared.
    for (const WaypointMapRow* row = ostrelWaypointMap; !row->end; ++row) {
        if (row->generic == generic) {
            type = row->type;
            subtype = row->subtype;
            return;
        }
    }
}

void WaypointMapping::mapWaypointTypeFromOstrel(std::uint8_t type, std::uint8_t subtype,
                                                std::uint8_t& generic)
{
    // Row 1 maps pair 0/0 to generic 0, so a result of 0 comes either from that row or from an
    // unknown pair.
    generic = 0;
    for (const WaypointMapRow* row = ostrelWaypointMap; !row->end; ++row) {
        if (row->type == type && row->subtype == subtype) {
            generic = row->generic;
            return;
        }
    }
}

std::uint8_t WaypointMapping::guessWaypointTypeIndex(const char* name, std::uint8_t maximum)
{
    if (!name)
        return 0;
    const std::size_t length = std::strlen(name);
    std::size_t first = length;
    // Walks back over the trailing decimal digits; "Camp12" stops with first at 4.
    while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9')
        --first;
    if (first == length)
        return 0;
    long long value = 0;
    for (std::size_t i = first; i < length; ++i) {
        value = value * 10 + (name[i] - '0');
        // Stops before a long digit run can overflow long long; such a value already exceeds any
        // byte maximum.
        if (value > 2147483647LL)
            return 0;
    }
    // "Camp12" gives 12; "Camp0", or "Camp101" with maximum 100, gives 0.
    return value >= 1 && value <= maximum ? static_cast<std::uint8_t>(value) : 0;
}

std::ostream& operator<<(std::ostream& out, const CatchType& type)
{
    // There is no default case: other values write nothing and return the stream unchanged.
    switch (type) {
    case CATCH_BIG_GAME:
        return out << "BigGame";
    case CATCH_SMALL_GAME:
        return out << "SmallGame";
    case CATCH_BIRD:
        return out << "Bird";
    case CATCH_FISH:
        return out << "Fish";
    }
    return out;
}

} // namespace Ostrel
} // namespace Duraridev
