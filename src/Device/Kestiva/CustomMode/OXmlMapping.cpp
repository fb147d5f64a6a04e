// The OXML tag and value-id tables.
#include "Device/Kestiva/CustomMode/OXmlConverter.h"

#include <iterator>

namespace Duraridev::Ostrel
{

namespace
{

// In insertion order.
const OXmlMapping::Entry kTags[] = {
    {"DEVICE_DETAIL", 0x0002},
    {"FIRMWARE", 0x0010},
    {"FIRMWARE_DEVICE_INFO", 0x0011},
    {"HW_DETAILS", 0x0020},
    {"HW_DETAILS_SUPPORTED_DEVICES", 0x0021},
    {"HW_DETAILS_DEVICE", 0x0022},
    {"DEVICE_CUSTOM", 0x0003},
    {"EXERCISE_MODES", 0x0100},
    {"EXERCISE_MODES_MODE", 0x0101},
    {"EXERCISE_MODES_SETTING", 0x0102},
    {"EXERCISE_MODES_SETTING_NAME_LEN64", 0x0103},
    {"EXERCISE_MODES_DISPLAYS", 0x0105},
    {"EXERCISE_MODES_DISPLAY", 0x0106},
    {"EXERCISE_MODES_DISP_SETTING", 0x0107},
    {"EXERCISE_MODES_DISP_FIELD", 0x0108},
    {"EXERCISE_MODES_DISP_FIELD_SETTING", 0x0109},
    {"EXERCISE_MODES_DISP_FIELD_SHORTCUT", 0x010A},
    {"EXERCISE_MODES_TYPE", 0x010B},
    {"EXERCISE_MODES_RULES", 0x010C},
    {"EXERCISE_MODES_RULE", 0x010D},
    {"SPORT_MODES", 0x0200},
    {"SPORT_MODE", 0x0210},
    {"SPORT_MODE_SETTING_NAME", 0x0212},
    {"SPORT_MODE_SETTING_NAME_LEN64", 0x0215},
    {"SPORT_MODE_ACTIVITY_ID", 0x0213},
    {"SPORT_MODE_EXERCISE", 0x0214},
};

// Mode types, field types, templates, in insertion order. FT_TIME, FT_TIME_SEC and
// PID_RUNNER_GPS_TEMPLATE_NONE are refused: their numbers belong to the mode types.
const OXmlMapping::Entry kIds[] = {
    {"MT_MAIN", 1},
    {"MT_EXERCISE", 2},
    {"MT_NONE", 65534},
    {"FT_SHORTCUT", 0},
    {"FT_TIME", 1},
    {"FT_TIME_SEC", 2},
    {"FT_DATE", 3},
    {"FT_WEEKDAY", 4},
    {"FT_TIMER", 5},
    {"FT_ALTI", 6},
    {"FT_BARO", 7},
    {"FT_COMPASS", 8},
    {"FT_HEART_RATE_AVG", 9},
    {"FT_DISTANCE", 10},
    {"FT_VELOCITY", 11},
    {"FT_AVGSPEED", 12},
    {"FT_TEMPERATURE", 13},
    {"FT_BARO_GRAPH", 14},
    {"FT_ALTI_GRAPH", 15},
    {"FT_COMPASSCARDINAL", 16},
    {"FT_TOTAL_CALORIES", 17},
    {"FT_REF_ALTI", 18},
    {"FT_ENERGY_SYMBOL", 19},
    {"FT_HEART_RATE_PEAK", 20},
    {"FT_HEART_RATE_CURR", 21},
    {"FT_HEART_RATE_GRAPH", 22},
    {"FT_CADENCE", 23},
    {"FT_NAVI_ARROW", 24},
    {"FT_NAVI_DISTANCE", 25},
    {"FT_NAVI_DIRECTION", 26},
    {"FT_DUAL_TIME", 27},
    {"FT_PACE", 28},
    {"FT_AVG_PACE", 29},
    {"FT_RECOVERY_TIME", 30},
    {"FT_TE", 31},
    {"FT_EXERCISE_ALTI_GRAPH", 32},
    {"FT_RULE_ENGINE_0", 51},
    {"FT_RULE_ENGINE_1", 52},
    {"FT_RULE_ENGINE_2", 53},
    {"FT_STOPWATCH_ABC", 54},
    {"FT_SW_ABC_LAP_TIME", 55},
    {"FT_SW_ABC_LAP", 56},
    {"FT_SW_TIME", 57},
    {"FT_DEVELOPER_TITLE", 58},
    {"FT_TEXT_ADJUST", 59},
    {"FT_CALIBRATED_DISTANCE", 60},
    {"FT_INTERVAL_VALUE", 61},
    {"FT_INTERVAL_TITLE", 62},
    {"FT_SPLIT_LAP_DISTANCE", 63},
    {"FT_SWIM_STYLE_TITLE", 64},
    {"FT_DRILL_TITLE", 66},
    {"FT_BATTERY_CHARGE", 68},
    {"FT_SPORT_LAP_STOPWATCH", 70},
    {"FT_SPORT_LAP_AVGSPEED", 72},
    {"FT_BIKE_POWER_AVG", 74},
    {"FT_BIKE_POWER_10S", 76},
    {"FT_BIKE_POWER_LAP", 78},
    {"FT_BIKE_POWER_LAP_MAX", 80},
    {"FT_SWIM_STYLE", 82},
    {"FT_SWIM_STROKES", 84},
    {"FT_SWIM_PACE", 86},
    {"FT_SWIM_AVG_PACE", 88},
    {"FT_SWIM_LAP_DISTANCE", 90},
    {"FT_SWIM_LAP_RATE", 92},
    {"FT_SWIM_LAP_SWOLF", 94},
    {"FT_SWIM_POOL_STROKES", 96},
    {"FT_SWIM_POOL_PACE", 98},
    {"FT_SWIM_INT_TIME", 100},
    {"FT_SWIM_INT_STROKES", 102},
    {"FT_SWIM_INT_PACE", 104},
    {"FT_SWIM_REST_TIME", 106},
    {"PID_RUNNER_GPS_TEMPLATE_1", 0x0100},
    {"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 0x0101},
    {"PID_RUNNER_GPS_TEMPLATE_2", 0x0102},
    {"PID_RUNNER_GPS_TEMPLATE_3", 0x0103},
    {"PID_RUNNER_GPS_TEMPLATE_4", 0x0104},
    {"PID_RUNNER_GPS_TEMPLATE_5", 0x0105},
    {"PID_RUNNER_GPS_TEMPLATE_6", 0x0106},
    {"PID_RUNNER_GPS_TEMPLATE_7_WAYPOINT", 0x0107},
    {"PID_RUNNER_GPS_TEMPLATE_8_LOCATION", 0x0108},
    {"PID_RUNNER_GPS_TEMPLATE_9_WAYPOINT_NAME", 0x0109},
    {"PID_RUNNER_GPS_TEMPLATE_10_INPUT", 0x0110},
    {"PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 0x0111},
    {"PID_RUNNER_GPS_TEMPLATE_12_SETTINGS", 0x0112},
    {"PID_RUNNER_GPS_TEMPLATE_13_TWOWAY_CHOICE", 0x0113},
    {"PID_RUNNER_GPS_TEMPLATE_14_ONEWAY_CHOICE", 0x0114},
    {"PID_RUNNER_GPS_TEMPLATE_15_ADJUST", 0x0115},
    {"PID_RUNNER_GPS_TEMPLATE_16_LOADING", 0x0116},
    {"PID_RUNNER_GPS_TEMPLATE_17_POPUP", 0x0117},
    {"PID_RUNNER_GPS_TEMPLATE_18_MEMORY", 0x0118},
    {"PID_RUNNER_GPS_TEMPLATE_19_MODE_TITLE", 0x0119},
    {"PID_RUNNER_GPS_TEMPLATE_20_CALIBRATION", 0x0120},
    {"PID_RUNNER_GPS_TEMPLATE_21_UTMMGRS_LOCATION", 0x0121},
    {"PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 0x0122},
    {"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 0x0123},
    {"PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 0x0150},
    {"PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 0x0200},
    {"PID_RUNNER_GPS_TEMPLATE_NONE", 65534},
};

} // namespace

// Looks the name up on the name side of the map. The name is taken by value, so each call copies
// it.
bool OXmlMapping::nameExists(std::string name) const
{
    return mMap.left.find(name) != mMap.left.end();
}

// at() throws when the name is absent, so callers test nameExists first, as encodeNode does before
// each call.
int OXmlMapping::getTagValue(std::string name) const
{
    return mMap.left.at(name);
}

// Uses the value side of the same map. A number that neither table inserted has no name.
bool OXmlMapping::valueExists(int value) const
{
    return mMap.right.find(value) != mMap.right.end();
}

// Returns a reference into the map that is valid while this mapping lives. at() throws for an
// unknown value.
const std::string& OXmlMapping::getTagName(int value) const
{
    return mMap.right.at(value);
}

// Returns false and changes nothing when the pair is refused. Because a refused name stays
// unknown, encodeNode does not treat a node holding such a name as an id and walks its children
// instead.
bool OXmlMapping::insert(const std::string& name, int value)
{
    using Pair = decltype(mMap)::value_type;
    return mMap.insert(Pair(name, value)).second;
}

// Each insert result is dropped, so table order decides which of two clashing entries survives:
// the earlier one.
void OXmlMapping::insertAll(std::span<const Entry> entries)
{
    for (const Entry& e : entries)
        insert(e.name, e.value);
}

// Each construction refills the map from the static table. convertDeviceTreeToBinary,
// exportVuelith and convertDeviceToTree build fresh mappings on every call, so the tables are read
// again each time.
OXmlTagMapping::OXmlTagMapping()
{
    insertAll(entries());
}

// The span views the static kTags array, so it stays valid after return and across all mapping
// objects.
std::span<const OXmlMapping::Entry> OXmlTagMapping::entries()
{
    return kTags;
}

// Filled the same way from the id table, whose order decides which clashing names are refused.
OXmlIdMapping::OXmlIdMapping()
{
    insertAll(entries());
}

// Views the static kIds array, which lives for the whole program.
std::span<const OXmlMapping::Entry> OXmlIdMapping::entries()
{
    return kIds;
}

} // namespace Duraridev::Ostrel
