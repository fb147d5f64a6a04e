// The setting record of one custom mode: service "settings" to record rows and back. The row
// list (CustomModeSettingRows.h) decides which rows exist; here each row gets its value.
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/CustomModeSettingRows.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "Device/NspEndDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstring>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

namespace
{

// Hardware-use word bits and their service keys, in the order they are read.
struct SensorBit {
    // Appended to "usehw." when reading the service tree, and used as the child key when writing
    // usehw back.
    const char* key;
    // Single flag in the hardware-use word.
    std::uint16_t bit;
};
// Eight sensors. The pods bit 0x0002 is not listed here and is handled on its own. This order is
// also the order of the usehw children built when reading a record.
const SensorBit kSensors[] = {
    {"hrbelt", 0x0001},  {"accelerometer", 0x0004}, {"powerpod", 0x0040}, {"cadencepod", 0x0080},
    {"footpod", 0x0100}, {"bikepod1", 0x0800},      {"bikepod2", 0x1000}, {"bikepod3", 0x2000},
};
// Set on the way out whenever any sensor bit is set or usehw.pods is true. On the way in, "pods"
// reports true only when it is the only bit.
constexpr std::uint16_t kPodsBit = 0x0002;

} // namespace

// Gathers every value from the service tree first, then walks the row list from settingRows. It
// writes one leaf per row with a running index, so the record's rows, their order and their count
// come from the row list, not from the service tree. A row without a branch below gets "0".
bool OstrelCustomModeConverter::convertSubTreeCustomModeSettings(const pt::ptree& settings, pt::ptree& record)
{
    static const char* const kFunction = "convertSubTreeCustomModeSettings";
    // Device options choose both the rows that exist and how AUTOSTART and AUTOPAUSE are filled.
    const SettingOptions options = SettingOptions::fromDevice(*mpDevice);

    // The distance counts only when autolap.use is nonzero; otherwise 0 is written. The reverse
    // direction reads a distance of 0 as "not in use".
    std::int32_t autolap = 0;
    if (settings.get<std::int32_t>("autolap.use", 0) != 0)
        autolap = settings.get<std::int32_t>("autolap.distance", 0);

    std::int32_t hrLow = 0, hrHigh = 0;
    // hrUse is kept as given for the HRLIMITSUSE row. The limits are read when either it is
    // nonzero or the device has the usehrlimits option, with 255 for a missing limit. Otherwise
    // both stay 0.
    const std::int32_t hrUse = settings.get<std::int32_t>("hrlimits.use", 0);
    if (hrUse != 0 || options.usehrlimits) {
        DBG_DEBUG("[%s] %s: Adding custommodeconfig.usehrlimits", mLogPrefix.c_str(), kFunction);
        hrLow = settings.get<std::int32_t>("hrlimits.low", 255);
        hrHigh = settings.get<std::int32_t>("hrlimits.high", 255);
    }

    // Example: hrbelt and footpod true give 0x0001 | 0x0100 = 0x0101. The pods bit then makes it
    // 0x0103, written as "259".
    std::uint16_t usehw = 0;
    for (const SensorBit& s : kSensors)
        if (settings.get<bool>(std::string("usehw.") + s.key, false))
            usehw |= s.bit;
    if (settings.get<bool>("usehw.pods", false) || usehw != 0)
        usehw |= kPodsBit;

    // autostart is used only when the device lacks the interval-timer option, and autopauseMinutes
    // only in that same case. Otherwise AUTOPAUSE takes the speed.
    const int autostart = settings.get<bool>("autostart.use", false) ? 1 : 0;
    const unsigned autopauseMinutes = settings.get<std::uint8_t>("autopause.minutes", 0);

    // Hundredths of the service's speed unit, rounded; a value the word cannot hold is refused.
    unsigned autopauseSpeed = 0;
    // Example: 2.5 becomes 250. 700 gives 70000 and is refused, as are negative and non-finite
    // values, leaving 0 in the row.
    const double speed = static_cast<double>(settings.get<float>("autopause.speed", 0.0f));
    const double hundredths = std::round(speed * 100.0);
    if (std::isfinite(hundredths) && hundredths >= 0.0 && hundredths <= 65535.0)
        autopauseSpeed = static_cast<unsigned>(hundredths);
    else
        DBG_ERROR("[%s] %s: auto pause speed %s refused", mLogPrefix.c_str(), kFunction,
                  settings.get<std::string>("autopause.speed", "").c_str());

    // Split later into two 16-bit rows. Example: 0x00012345 gives CMIDLOW 9029 (0x2345) and
    // CMIDHIGH 1.
    const std::uint32_t id = settings.get<std::uint32_t>("custommodeid", 0);

    // The three intervals: (type, length).
    struct Interval {
        // 1 when the interval is timed, 0 when it is by distance.
        unsigned type = 0;
        // The time when type is 1, otherwise the distance.
        std::uint32_t length = 0;
    } intervals[3];
    // Reads intervaltimer.interval1 to interval3. A missing object leaves that slot at 0/0. Time
    // wins over distance: time 60 with distance 400 gives type 1, length 60.
    for (int n = 0; n < 3; ++n) {
        const auto object = settings.get_child_optional("intervaltimer.interval" + std::to_string(n + 1));
        if (!object)
            continue;
        const unsigned time = object->get<std::uint16_t>("time", 0);
        const unsigned distance = object->get<std::uint16_t>("distance", 0);
        intervals[n].type = time > 0 ? 1 : 0;
        intervals[n].length = intervals[n].type ? time : distance;
        DBG_TRACE("[%s] %s: found interval %d (%u s, %u m, type %u)", mLogPrefix.c_str(), kFunction, n, time,
                  distance, intervals[n].type);
    }

    const std::vector<SettingRow> rows = settingRows(options, mUtf8Encoding);
    int index = 0;
    // Starts at -1 so that the first INT_TIMER_1_FLAGS row moves it to 0. Each FLAGS row advances
    // to the next interval, and the TYPE and LEN rows after it take that interval's values. TYPE
    // or LEN rows before any FLAGS row, or past the third, keep "0". The FLAGS row itself is
    // always written as "0".
    int interval = -1;
    // With the interval-timer option, AUTOSTART is forced to "0" and AUTOPAUSE carries the speed
    // in hundredths. Without it, they carry the autostart flag and the minutes.
    for (const SettingRow& row : rows) {
        const std::string name = row.name;
        std::string value = "0";
        if (name == "EXERCISENAME")
            value = settings.get<std::string>("name", "Default");
        else if (name == "ACTIVITYID")
            value = settings.get<std::string>("activityid", "0");
        else if (name == "CMIDLOW")
            value = std::to_string(id & 0xFFFF);
        else if (name == "CMIDHIGH")
            value = std::to_string(id >> 16);
        else if (name == "USEHW")
            value = std::to_string(usehw);
        else if (name == "ALTIBAROMODE")
            value = settings.get<std::string>("altibaromode", "2");
        else if (name == "GPSPOWERMODE")
            value = settings.get<std::string>("gpsinterval", "1");
        else if (name == "RECORDINGINTERVAL")
            value = settings.get<std::string>("recordinginterval", "1");
        else if (name == "AUTOLAP")
            value = std::to_string(autolap);
        else if (name == "HRHIGH")
            value = std::to_string(hrHigh);
        else if (name == "HRLOW")
            value = std::to_string(hrLow);
        else if (name == "HRLIMITSUSE")
            value = std::to_string(hrUse);
        else if (name == "AUTOSTART")
            value = options.intervaltimer ? "0" : std::to_string(autostart);
        else if (name == "AUTOPAUSE")
            value = std::to_string(options.intervaltimer ? autopauseSpeed : autopauseMinutes);
        else if (name == "AUTOSCROLLING")
            value = std::to_string(settings.get<std::uint16_t>("autoscrolling", 0));
        else if (name == "INT_TIMER_FLAGS")
            value = settings.get<bool>("intervaltimer.use", false) ? "1" : "0";
        else if (name == "INT_TIMER_COUNT")
            value = std::to_string(settings.get<std::uint16_t>("intervaltimer.repetitions", 0));
        else if (name == "INT_TIMER_1_FLAGS")
            ++interval; // opens the next interval record
        else if (name == "INT_TIMER_1_TYPE" && interval >= 0 && interval < 3)
            value = std::to_string(intervals[interval].type);
        else if (name == "INT_TIMER_1_LEN" && interval >= 0 && interval < 3)
            value = std::to_string(intervals[interval].length);
        else if (name == "BACKLIGHT_MODE")
            value = std::to_string(settings.get<std::uint16_t>("displaymode.backlightmode", 255));
        else if (name == "DISPLAY_INVERT")
            value = std::to_string(settings.get<std::uint16_t>("displaymode.displayinvert", 255));
        else if (name == "NAVIGATION_SELECTION")
            value = std::to_string(settings.get<std::uint8_t>("navigationselection", 0));
        // The index advances for every row, including those left at "0", so leaf numbers match
        // positions in the row list.
        addDataLeaf(record, index++, name, typeWord(row.kind), value);
    }
    return true;
}

// Matches DATA children by NAME, not by position. Unknown names and rows whose device option is
// off are ignored. All six subtrees are attached even when empty. The id is also stored under
// modeIndex, overwriting any earlier entry.
bool OstrelCustomModeConverter::convertDeviceCustomModeSettingToTree(const pt::ptree& record, pt::ptree& mode,
                                                                     std::uint16_t modeIndex)
{
    const SettingOptions options = SettingOptions::fromDevice(*mpDevice);
    std::uint32_t id = 0;
    // Starts at 1 so keys read interval1, interval2 and so on. Every LEN row advances it, even one
    // that writes nothing, so later intervals keep their numbers.
    int interval = 1;
    // Carried from a TYPE row to the next LEN row, so TYPE must come before LEN in the record. It
    // is never reset between intervals.
    unsigned intervalType = 0;
    pt::ptree settings, usehw, autolap, hrlimits, intervaltimer, displaymode, autopause;

    for (const auto& child : record) {
        if (child.first != "DATA")
            continue;
        const pt::ptree& node = child.second;
        const std::string name = node.get<std::string>("NAME", "");
        // The fallback is returned both when VALUE is missing and when it does not parse as an
        // unsigned 16-bit number.
        auto u16 = [&node](std::uint16_t fallback) { return node.get<std::uint16_t>("VALUE", fallback); };
        if (name == "EXERCISENAME") {
            settings.add("name", node.get<std::string>("VALUE", "Default"));
        } else if (name == "ACTIVITYID") {
            settings.add("activityid", u16(0));
        } else if (name == "CMIDLOW") {
            // The halves are ORed in, so the order of CMIDLOW and CMIDHIGH does not matter.
            id |= u16(0);
        } else if (name == "CMIDHIGH") {
            id |= static_cast<std::uint32_t>(u16(0)) << 16;
        } else if (name == "USEHW") {
            // Example: 0x0103 gives hrbelt and footpod true and pods false, because other bits are
            // set. 0x0002 gives every sensor false and pods true.
            const std::uint16_t word = u16(0);
            for (const SensorBit& s : kSensors)
                usehw.add(s.key, (word & s.bit) != 0);
            // The way out sets the pods bit for every sensor too; "pods" alone is the bit
            // without any sensor.
            usehw.add("pods", (word & kPodsBit) != 0 && (word & ~kPodsBit) == 0);
        } else if (name == "ALTIBAROMODE") {
            settings.add("altibaromode", u16(2));
        } else if (name == "GPSPOWERMODE") {
            settings.add("gpsinterval", u16(1));
        } else if (name == "RECORDINGINTERVAL") {
            settings.add("recordinginterval", u16(1));
        } else if (name == "AUTOLAP") {
            // A distance of 0 is read back as use 0 with distance 1000. Any other distance gives
            // use 1 with that distance.
            const std::uint16_t distance = u16(0);
            autolap.add("distance", distance > 0 ? distance : 1000);
            autolap.add("use", distance > 0 ? 1 : 0);
        } else if (name == "HRHIGH") {
            hrlimits.add("high", u16(255));
        } else if (name == "HRLOW") {
            hrlimits.add("low", u16(255));
        } else if (name == "HRLIMITSUSE" && options.usehrlimits) {
            hrlimits.add("use", u16(255));
        } else if (name == "AUTOSTART" && !options.intervaltimer && options.autostart) {
            settings.add("autostart.use", node.get<bool>("VALUE", false) ? "true" : "false");
        } else if (name == "AUTOPAUSE" && options.intervaltimer) {
            // Example: 250 becomes 2.5. With the interval-timer option this branch always takes
            // AUTOPAUSE, so the minutes branch below is reached only without that option.
            autopause.add("speed", static_cast<float>(u16(0) / 100.0));
        } else if (name == "AUTOPAUSE" && options.autopause) {
            autopause.add("minutes", u16(0));
        } else if (name == "AUTOSCROLLING" && options.intervaltimer && options.autoscrolling) {
            settings.add("autoscrolling", u16(0));
        } else if (name == "INT_TIMER_FLAGS" && options.intervaltimer) {
            intervaltimer.add("use", u16(0));
        } else if (name == "INT_TIMER_COUNT" && options.intervaltimer) {
            intervaltimer.add("repetitions", u16(0));
        } else if (name == "INT_TIMER_1_TYPE" && options.intervaltimer) {
            intervalType = u16(0);
        } else if (name == "INT_TIMER_1_LEN" && options.intervaltimer) {
            // A length of 0 writes no key, so an unused interval does not appear in the tree.
            const std::uint32_t length = node.get<std::uint32_t>("VALUE", 0);
            if (length > 0)
                intervaltimer.add("interval" + std::to_string(interval) +
                                      (intervalType > 0 ? ".time" : ".distance"),
                                  length);
            ++interval;
        } else if (name == "BACKLIGHT_MODE" && options.displaymode) {
            displaymode.add("backlightmode", u16(255));
        } else if (name == "DISPLAY_INVERT" && options.displaymode) {
            displaymode.add("displayinvert", u16(255));
        } else if (name == "NAVIGATION_SELECTION" && options.navigationselection) {
            settings.add("navigationselection", u16(1));
        }
    }
    // Without the use row, limits other than 0 were only written because they were in use.
    if (!options.usehrlimits && !hrlimits.get_child_optional("use") &&
        (hrlimits.get<unsigned>("high", 0) != 0 || hrlimits.get<unsigned>("low", 0) != 0))
        hrlimits.add("use", 1);
    settings.add("custommodeid", id);
    // Later code can look up the device id of a mode by its index.
    mCustomModeIdByIndex[modeIndex] = id;
    settings.add_child("usehw", usehw);
    settings.add_child("autolap", autolap);
    settings.add_child("hrlimits", hrlimits);
    settings.add_child("intervaltimer", intervaltimer);
    settings.add_child("displaymode", displaymode);
    settings.add_child("autopause", autopause);
    mode.add_child("settings", settings);
    return true;
}

} // namespace Duraridev::Ostrel
