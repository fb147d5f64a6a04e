/*
 * Fixed code-to-text tables used to decode exercise-log records. The lap, cadence, interval, catch
 * and GPS navigation tables are held in constexpr arrays and handed out as spans over that static
 * data, so they never copy or allocate. textOf searches a code table from the start and returns
 * the first matching text, or null when the code is absent.
 */
#include "Device/Logging/PMEM/PMemTables.h"

namespace Logging
{
namespace PMEM
{

namespace
{
// A null typeText keeps the numeric type. State is "True", "False" or null, and codes 2, 30 and 31
// share the Pause event.
constexpr LapTypeRow kLapTypes[] = {
    {0, "Distance", nullptr, "Lap"},      {1, "Manual", nullptr, "Lap"},
    {2, nullptr, "True", "Pause"},        {3, "Interval", nullptr, "Lap"},
    {6, nullptr, nullptr, "StormAlarm"},  {20, "High Interval", nullptr, "Lap"},
    {21, "Low Interval", nullptr, "Lap"}, {22, "Interval", nullptr, "Lap"},
    {30, nullptr, "True", "Pause"},       {31, nullptr, "False", "Pause"},
};

constexpr CodeText kCadenceSources[] = {
    {0, "Undefined"}, {1, "CadencePod"}, {2, "BikePod1"},  {4, "BikePod2"},
    {8, "BikePod3"},  {16, "FootPod"},   {32, "PowerPod"}, {64, "Wrist"},
};

constexpr CodeText kPhases[] = {
    {0, "Warmup"},   {1, "Interval"},    {2, "Recovery"},  {3, "Rest"},
    {4, "Cooldown"}, {5, "RepeatStart"}, {6, "RepeatEnd"}, {7, "Finished"},
};

constexpr CodeText kTargets[] = {{0, "HR"}, {1, "Speed"}, {2, "Pace"}, {3, "Cadence"}, {69, "Power"}};

constexpr CodeText kDurations[] = {{0, "HR"}, {10, "Distance"}, {11, "Time"}, {12, "Energy"}, {25, "Manual"}};

constexpr CodeText kCatchTypes[] = {{0, "BigGame"}, {1, "SmallGame"}, {2, "Bird"}, {3, "Fish"}};

// These are indexed by bits 0-2 of the navigation type, so there are exactly eight entries.
constexpr const char* kNavSolutions[] = {
    "no fix",
    "1-SV KF solution",
    "2-SV KF solution",
    "3-SV KF solution",
    "4 or more SV KF solution",
    "2-D least-squares solution",
    "3-D least-squares solution",
    "DR solution (see bits 8, 14-15)",
};

// A row matches when the type ANDed with mask equals value. Bits 4-5 share mask 0x0030, so at most
// one of the three alti-hold rows matches. For example, 0x0024 gives 0x0020, the user alti hold
// row.
constexpr NavBitRow kNavBits[] = {
    {0x0008, 0x0008, ", trickle"},          {0x0030, 0x0010, ", KF alti hold"},
    {0x0030, 0x0020, ", user alti hold"},   {0x0030, 0x0030, ", always alti hold"},
    {0x0040, 0x0040, ", DOP exceeded"},     {0x0080, 0x0080, ", DGPS corr"},
    {0x0200, 0x0200, ", overdetermined"},   {0x0400, 0x0400, ", velo DR timeout"},
    {0x1000, 0x1000, ", invalid velocity"}, {0x2000, 0x2000, ", alti hold disabled"},
};
} // namespace

std::span<const LapTypeRow> lapTypeTable()
{
    return kLapTypes;
}
std::span<const CodeText> cadenceSourceTable()
{
    return kCadenceSources;
}
std::span<const CodeText> intervalPhaseTable()
{
    return kPhases;
}
std::span<const CodeText> intervalTargetTable()
{
    return kTargets;
}
std::span<const CodeText> intervalDurationTable()
{
    return kDurations;
}
std::span<const CodeText> catchTypeTable()
{
    return kCatchTypes;
}
std::span<const char* const> navSolutionTable()
{
    return kNavSolutions;
}
std::span<const NavBitRow> navBitTable()
{
    return kNavBits;
}

// This is a linear search; the tables hold at most eight rows.
const char* textOf(std::span<const CodeText> table, int code)
{
    for (const CodeText& row : table)
        if (row.code == code)
            return row.text;
    return nullptr;
}

} // namespace PMEM
} // namespace Logging
