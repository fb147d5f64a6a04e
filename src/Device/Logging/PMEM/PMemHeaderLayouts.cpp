/*
 * Describes where each field of an exercise header record lies in three record layouts, all
 * derived from one shared row table. buildLayout turns the table into one StructMap vector per
 * layout. It skips the rows a layout lacks and narrows the text and temperature fields of the
 * older layouts. layout builds the three vectors once, on first use, and keeps them for the
 * program's lifetime. The getters hand out spans over those vectors, so headerLayoutSize can
 * recognise a layout by its data pointer, while headerLayoutForVersion and headerRow pick a layout
 * and a row from it.
 */
#include "Device/Logging/PMEM/PMemHeaderLayouts.h"

#include "Common/UnitConv.h"

#include <cstring>
#include <string>
#include <vector>

namespace Logging
{
namespace PMEM
{

namespace
{

// One key of the header in all three layouts; offset -1: the layout has no such field.
struct HeaderRow {
    const char* key;
    uint32_t type;
    // Size in bytes in the current layout; buildLayout narrows the text and temperature fields for
    // the older layouts.
    uint32_t size;
    uint32_t unit;
    int offset[3]; // current, 2.0, 1.8
};

// Table order is the order of the nodes in the header block.
constexpr HeaderRow kHeaderRows[] = {
    {"time.start.year", kU16, 2, Unit::UNKNOWN, {0, 0, 0}},
    {"time.start.month", kU8, 1, Unit::UNKNOWN, {2, 2, 2}},
    {"time.start.day", kU8, 1, Unit::UNKNOWN, {3, 3, 3}},
    {"time.start.hour", kU8, 1, Unit::UNKNOWN, {4, 4, 4}},
    {"time.start.minute", kU8, 1, Unit::UNKNOWN, {5, 5, 5}},
    {"time.start.second", kU8, 1, Unit::UNKNOWN, {6, 6, 6}},
    {"PeriodicInterval", kU16, 2, Unit::UNKNOWN, {-1, -1, 7}},
    {"Duration", kU32, 4, Unit::SECOND_TENTH, {12, 12, 9}},
    {"Ascent", kU16, 2, Unit::UNKNOWN, {16, 16, 13}},
    {"Descent", kU16, 2, Unit::UNKNOWN, {18, 18, 15}},
    {"AscentTime", kU32, 4, Unit::UNKNOWN, {20, 20, 17}},
    {"DescentTime", kU32, 4, Unit::UNKNOWN, {24, 24, 21}},
    {"RecoveryTime", kU16, 2, Unit::MINUTE, {28, 28, 25}},
    {"Speed.Avg", kU16, 2, Unit::KMH_HUNDREDTH, {30, 30, 27}},
    {"Speed.Max", kU16, 2, Unit::KMH_HUNDREDTH, {32, 32, 29}},
    {"Cadence.Avg", kU8, 1, Unit::RPM, {123, 75, 69}},
    {"Cadence.Max", kU8, 1, Unit::RPM, {122, 74, 68}},
    {"Altitude.Max", kS16, 2, Unit::UNKNOWN, {34, 34, 31}},
    {"Altitude.Min", kS16, 2, Unit::UNKNOWN, {36, 36, 33}},
    {"HR.Avg", kU8, 1, Unit::BPM, {38, 38, 35}},
    {"HR.Max", kU8, 1, Unit::BPM, {39, 39, 36}},
    {"HR.Min", kU8, 1, Unit::BPM, {106, 58, 55}},
    {"PeakTrainingEffect", kU8, 1, Unit::COEFF_TENTH, {40, 40, 37}},
    {"ActivityType", kU8, 1, Unit::UNKNOWN, {41, 41, 38}},
    {"Activity", kText, 64, Unit::UNKNOWN, {42, 42, 39}},
    {"Temperature.Max", kS16, 2, Unit::CELSIUS_TENTH, {108, 60, 56}},
    {"Temperature.Min", kS16, 2, Unit::CELSIUS_TENTH, {110, 62, 57}},
    {"Distance", kU32, 4, Unit::UNKNOWN, {112, 64, 58}},
    {"LogItemCount", kU32, 4, Unit::UNKNOWN, {116, 68, 62}},
    {"Energy", kU16, 2, Unit::KILOCALORIE, {120, 72, 66}},
    {"TimeToFirstFix", kU16, 2, Unit::UNKNOWN, {168, 116, -1}},
    {"BatteryChargeAtStart", kU8, 1, Unit::PERCENT, {170, 118, -1}},
    {"BatteryCharge", kU8, 1, Unit::PERCENT, {171, 119, -1}},
    {"DistanceBeforeCalibrationChange", kU32, 4, Unit::UNKNOWN, {176, 124, -1}},
    {"Speed.MaxTime", kU32, 4, Unit::MILLISECOND, {128, 80, -1}},
    {"Altitude.MaxTime", kU32, 4, Unit::MILLISECOND, {132, 84, -1}},
    {"Altitude.MinTime", kU32, 4, Unit::MILLISECOND, {136, 88, -1}},
    {"HR.MaxTime", kU32, 4, Unit::MILLISECOND, {140, 92, -1}},
    {"HR.MinTime", kU32, 4, Unit::MILLISECOND, {144, 96, -1}},
    {"Temperature.MaxTime", kU32, 4, Unit::MILLISECOND, {148, 100, -1}},
    {"Temperature.MinTime", kU32, 4, Unit::MILLISECOND, {152, 104, -1}},
    {"Cadence.MaxTime", kU32, 4, Unit::MILLISECOND, {156, 108, -1}},
    {"PoolLengthValue", kU16, 2, Unit::UNKNOWN, {160, 112, -1}},
    {"PoolLengthUnit", kU8, 1, Unit::UNKNOWN, {162, 114, -1}},
};

// Record sizes in the same order as the offsets; each ends at its highest field: 2.0 ends with
// DistanceBeforeCalibrationChange at 124 + 4 = 128, and 1.8 ends with Cadence.Avg at 69 + 1 = 70.
constexpr unsigned kLayoutSizes[3] = {180, 128, 70};

std::vector<StructMap> buildLayout(int which)
{
    std::vector<StructMap> rows;
    for (const HeaderRow& r : kHeaderRows) {
        if (r.offset[which] < 0)
            continue;
        StructMap m{r.key, static_cast<std::size_t>(r.offset[which]), r.type, r.size, r.unit};
        // The older layouts keep 16 text bytes: in 2.0, Activity runs from 42 up to 58, where
        // HR.Min begins, and in 1.8 from 39 up to 55.
        if (which != 0 && m.type == kText)
            m.size = 16;
        // The 1.8 layout keeps its temperatures in whole degrees, one signed byte each.
        if (which == 2 && std::strncmp(r.key, "Temperature.", 12) == 0) {
            // Two signed bytes each would overlap, since Temperature.Max sits at 56 and
            // Temperature.Min at 57.
            m.type = kS8;
            m.size = 1;
            m.unit = Unit::CELSIUS;
        }
        rows.push_back(m);
    }
    return rows;
}

const std::vector<StructMap>& layout(int which)
{
    // The function-local static builds the three vectors once, on the first call, so the spans and
    // row pointers handed out stay valid for the rest of the program; `which` must be 0, 1 or 2.
    static const std::vector<StructMap> s_layouts[3] = {buildLayout(0), buildLayout(1), buildLayout(2)};
    return s_layouts[which];
}

} // namespace

std::span<const StructMap> logHeaderMap()
{
    return layout(0);
}
std::span<const StructMap> Legacy_2_0_logHeaderMap()
{
    return layout(1);
}
std::span<const StructMap> Legacy_1_8_logHeaderMap()
{
    return layout(2);
}

unsigned headerLayoutSize(std::span<const StructMap> l)
{
    // Matches by the address of the first row, so only a span that starts at one of the three
    // vectors is recognised; any other span gives 0.
    for (int i = 0; i < 3; ++i)
        if (l.data() == layout(i).data())
            return kLayoutSizes[i];
    return 0;
}

std::span<const StructMap> headerLayoutForVersion(const std::string& version)
{
    // Compared as text, not as numbers: "2.1" gives the current layout, "2.0" and "1.5" give the
    // 2.0 layout, and "1.0" and "0.9" give the 1.8 layout.
    if (version.compare("2.0") > 0)
        return logHeaderMap();
    if (version.compare("1.0") > 0)
        return Legacy_2_0_logHeaderMap();
    return Legacy_1_8_logHeaderMap();
}

const StructMap* headerRow(std::span<const StructMap> l, const char* key)
{
    // Linear search in which the first row with the key wins; for a span from the getters above,
    // the returned pointer stays valid for the program's lifetime.
    for (const StructMap& m : l)
        if (std::strcmp(m.key, key) == 0)
            return &m;
    return nullptr;
}

} // namespace PMEM
} // namespace Logging
