// The exercise header record: decoded through the layout that the schema version selects,
// cleaned of absent and impossible values, and put at "header" of the log.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemHeaderLayouts.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/DateTime.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdio>
#include <cstring>

using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{

// An impossible date becomes 1980-01-01, an impossible time 01:00:00; each judged alone. The
// day is not compared with the length of its month.
void validateDateTime(Date& date, TimeHMS& time)
{
    // Each part is checked only by its range, so day 31 of month 2 passes here and is refused
    // later by the calendar.
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > 31)
        date = Date{1980, 1, 1};
    if (time.hour > 23 || time.minute > 59 || time.second > 59)
        time = TimeHMS{1, 0, 0};
}

// Reads the raw bits of the layout field named key, unsigned and widened to 32 bits, so signed
// fields come back as bit patterns: s16 −1 → 65535. An unknown key gives 0, which the checks below
// treat like an absent value.
uint32_t rawField(std::span<const StructMap> layout, const std::vector<uint8_t>& record, const char* key)
{
    const StructMap* row = headerRow(layout, key);
    if (!row)
        return 0;
    const Util::ByteReader r(record.data(), record.size());
    switch (row->type) {
    case kU8:
    case kS8:
        return r.peekAt<uint8_t>(row->offset, Util::Endian::Little);
    case kU16:
    case kS16:
        return r.peekAt<uint16_t>(row->offset, Util::Endian::Little);
    default:
        return r.peekAt<uint32_t>(row->offset, Util::Endian::Little);
    }
}

// Erases only the leaf below its parent and leaves the parent even when it is now empty;
// removeIfEmpty clears that. A missing parent does nothing, and erase drops every child of that
// name.
void removePath(ptree& tree, const std::string& path)
{
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        tree.erase(path);
        return;
    }
    if (auto parent = tree.get_child_optional(path.substr(0, dot)))
        parent->erase(path.substr(dot + 1));
}

// ptree::empty looks only at children, so a leaf holding a value counts as empty and is removed
// too.
void removeIfEmpty(ptree& tree, const std::string& key)
{
    auto node = tree.get_child_optional(key);
    if (node && node->empty())
        tree.erase(key);
}

} // namespace

// "%Y-%m-%dT%H:%M:%S.000", or "1980-01-01T00:00:00" and false for a date the calendar refuses.
bool deviceDateTimeText(std::string& out, const Date& date, const TimeHMS& time)
{
    // The conversion is only a calendar check; its result is discarded.
    try {
        (void)Util::DeviceTimeToTime(date, time);
    } catch (const std::exception&) {
        out = Util::kFallbackDateTime;
        return false;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.000", date.year, date.month, date.day,
                  time.hour, time.minute, time.second);
    out = buf;
    return true;
}

void validateDeviceDateTime(Date& date, TimeHMS& time)
{
    validateDateTime(date, time);
}

void PMemExerciseParser::processHeader(const unsigned char* data, unsigned size)
{
    // Without a version attribute the "1.0" layout is used.
    const std::string version = getSchema().get<std::string>("<xmlattr>.version", "1.0");
    DBG_TRACE("[%s] PMemExerciseParser::%s: using header version %s", mName.c_str(), "processHeader",
              version.c_str());
    // Returns before anything is stored, so mHeaderReceived and mStartTime keep their previous
    // values.
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: size == 0", mName.c_str(), "processHeader");
        return;
    }
    const auto layout = headerLayoutForVersion(version);
    const unsigned layoutSize = headerLayoutSize(layout);
    if (size < layoutSize)
        DBG_DEBUG("[%s] PMemExerciseParser::%s: header of %u bytes is shorter than its layout (%u), "
                  "missing fields read as 0",
                  mName.c_str(), "processHeader", size, layoutSize);
    // A record shorter than its layout is padded with zeros, so every field can be read.
    const std::vector<uint8_t> record = zeroPadded(data, size, layoutSize);
    auto raw = [&](const char* key) { return rawField(layout, record, key); };
    // The start time leads every layout ("time.start.*", whole numbers without a unit); its
    // nodes were only read back and dropped, so the fields are read from the record instead.
    std::size_t firstKept = 0;
    // Skips the leading run of "time." rows and stops at the first other key or at a null key.
    while (firstKept < layout.size() && layout[firstKept].key &&
           std::strncmp(layout[firstKept].key, "time.", 5) == 0)
        ++firstKept;
    ptree header = structToTree(layout.subspan(firstKept), record);

    Date date{};
    TimeHMS time{};
    date.year = static_cast<uint16_t>(raw("time.start.year"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header year = %d.", mName.c_str(), "processHeader", date.year);
    date.month = static_cast<uint8_t>(raw("time.start.month"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header month = %d.", mName.c_str(), "processHeader", date.month);
    date.day = static_cast<uint8_t>(raw("time.start.day"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header day = %d.", mName.c_str(), "processHeader", date.day);
    time.hour = static_cast<uint8_t>(raw("time.start.hour"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header hour = %d.", mName.c_str(), "processHeader", time.hour);
    time.minute = static_cast<uint8_t>(raw("time.start.minute"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header minute = %d.", mName.c_str(), "processHeader",
              time.minute);
    time.second = static_cast<uint8_t>(raw("time.start.second"));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header second = %d.", mName.c_str(), "processHeader",
              time.second);

    // Validated before both the text and mStartTime, so a replaced part affects both. A date the
    // calendar still refuses yields the fallback text and leaves mStartTime unset.
    validateDateTime(date, time);
    std::string dateTime;
    deviceDateTimeText(dateTime, date, time);
    header.put("DateTime", dateTime);
    DBG_DEBUG("[%s] PMemExerciseParser::%s: Header duration = %f s.", mName.c_str(), "processHeader",
              header.get<double>("Duration", 0.0));
    // Removes any "time" subtree that later rows of the layout may have created.
    header.erase("time");

    // Judged on the raw byte, so 0 and 255 mark a missing cadence whatever scaling the layout
    // applies.
    if (raw("Cadence.Avg") == 0 || raw("Cadence.Avg") == 255)
        removePath(header, "Cadence.Avg");
    if (raw("Cadence.Max") == 0 || raw("Cadence.Max") == 255)
        removePath(header, "Cadence.Max");
    removeIfEmpty(header, "Cadence");
    if (raw("Speed.Avg") == 0 || raw("Speed.Avg") == 65535)
        removePath(header, "Speed.Avg");
    if (raw("Speed.Max") == 0 || raw("Speed.Max") == 65535)
        removePath(header, "Speed.Max");
    removeIfEmpty(header, "Speed");
    if (raw("PeakTrainingEffect") == 0)
        header.erase("PeakTrainingEffect");
    // Without heart-rate data, energy, HR and training effect are dropped together. With HR.Max 0,
    // HR.Avg 0, Energy 0 and PeakTrainingEffect 5, all three go.
    if (raw("HR.Max") == 0 && raw("HR.Avg") == 0 && (raw("Energy") == 0 || raw("Energy") > 30000) &&
        raw("PeakTrainingEffect") <= 10) {
        header.erase("PeakTrainingEffect");
        header.erase("Energy");
        header.erase("HR");
    }
    if (raw("RecoveryTime") == 65535)
        header.erase("RecoveryTime");

    // The layout is compared by address; every layout except logHeaderMap gets its Activity
    // converted.
    if (layout.data() != logHeaderMap().data())
        convertHeaderStringsToUnicode(header);
    // Sentinel values are removed before min/max are compared, so they cannot skew the averages.
    checkHeaderLimits(header);
    checkHeaderMinMaxValues(header);
    normalizeHeaderPoolLength(header);
    // As put_child("header", header), moving the header in rather than copying it.
    ptree& stored = mpLog->put_child("header", ptree());
    stored.swap(header);

    try {
        mStartTime = Util::DeviceTimeToTime(date, time);
    } catch (const std::exception&) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid log start time in log: %04d-%02d-%02d %02d:%02d:%02d",
                  mName.c_str(), "processHeader", date.year, date.month, date.day, time.hour, time.minute,
                  time.second);
    }
    mHeaderReceived = true;
    // Zero when the stored header has no readable LogItemCount.
    mLogItemCount = treeGet<unsigned>(stored, "LogItemCount").value_or(0);
}

void PMemExerciseParser::convertHeaderStringsToUnicode(ptree& header)
{
    // A missing Activity is written as an empty one.
    header.put("Activity", Util::ConvertFromISO8859(header.get<std::string>("Activity", "")));
}

void PMemExerciseParser::checkHeaderLimits(ptree& header)
{
    // The extreme int16 values stand for no reading; the value and its time are removed together.
    auto altMax = treeGet<int>(header, "Altitude.Max");
    if (altMax && *altMax == 32767) {
        removePath(header, "Altitude.Max");
        removePath(header, "Altitude.MaxTime");
    }
    auto altMin = treeGet<int>(header, "Altitude.Min");
    if (altMin && *altMin == -32768) {
        removePath(header, "Altitude.Min");
        removePath(header, "Altitude.MinTime");
    }
    removeIfEmpty(header, "Altitude");
    auto tMax = treeGet<float>(header, "Temperature.Max");
    // Temperatures above 372.15 or below 174.15 are dropped along with their times.
    if (tMax && static_cast<double>(*tMax) > 372.15) {
        removePath(header, "Temperature.Max");
        removePath(header, "Temperature.MaxTime");
    }
    auto tMin = treeGet<float>(header, "Temperature.Min");
    if (tMin && static_cast<double>(*tMin) < 273.15 - 99) {
        removePath(header, "Temperature.Min");
        removePath(header, "Temperature.MinTime");
    }
    removeIfEmpty(header, "Temperature");
}

void PMemExerciseParser::checkHeaderMinMaxValues(ptree& header)
{
    char context[512];
    std::snprintf(context, sizeof context, "[%s] PMemExerciseParser::%s: (%s)", mName.c_str(),
                  "checkHeaderMinMaxValues", header.get<std::string>("DateTime", "").c_str());
    validateMinMax<int>(header, "Altitude", context);
    validateMinMax<float>(header, "Temperature", context);
    validateMinMax<float>(header, "Cadence", context);
    validateMinMax<float>(header, "HR", context);
    validateMinMax<float>(header, "Speed", context);
}

void PMemExerciseParser::normalizeHeaderPoolLength(ptree& header)
{
    auto value = treeGet<uint16_t>(header, "PoolLengthValue");
    // A missing or zero value adds no PoolLength; the raw keys are erased either way.
    if (value && *value != 0) {
        double length = *value;
        auto unit = treeGet<unsigned>(header, "PoolLengthUnit");
        // Any nonzero unit up to 255 converts yards to metres: 50 becomes 45.72.
        if (unit && *unit <= 255 && *unit != 0)
            length = Unit::Convert(Unit::METER, Unit::YARD, length);
        header.put("PoolLength", length);
    }
    header.erase("PoolLengthValue");
    header.erase("PoolLengthUnit");
}

// ref is the average, or the minimum when there is none. If max < min, both take ref: avg 120, min
// 150 and max 100 give Max = Min = 120. An average outside the range becomes the midpoint: min 60,
// max 181 → 60 + 121/2 = 120 for int.
template <typename T> void validateMinMax(ptree& header, const std::string& name, const std::string& context)
{
    const auto max = treeGet<T>(header, name + ".Max");
    const auto min = treeGet<T>(header, name + ".Min");
    const auto avg = treeGet<T>(header, name + ".Avg");
    boost::optional<T> ref = avg ? avg : min;
    if (!ref)
        return;
    if (max && min) {
        if (*max < *min) {
            DBG_INFO("%s %s max < min", context.c_str(), name.c_str());
            header.put(name + ".Max", *ref);
            header.put(name + ".Min", *ref);
        } else if (*ref < *min || *ref > *max) {
            DBG_ERROR("%s %s avg not between min and max", context.c_str(), name.c_str());
            if constexpr (std::is_integral_v<T>)
                header.put(name + ".Avg", static_cast<T>(*min + (*max - *min) / 2));
            else
                header.put(name + ".Avg", static_cast<T>(*min + (*max - *min) / 2.0));
        }
    } else if (max) {
        if (*max < *ref) {
            DBG_INFO("%s %s max < avg", context.c_str(), name.c_str());
            header.put(name + ".Avg", *max);
        }
    } else if (min) {
        if (*min > *ref) {
            DBG_INFO("%s %s min > avg", context.c_str(), name.c_str());
            header.put(name + ".Avg", *min);
        }
    }
}
// Explicit instantiations for the two types checkHeaderMinMaxValues uses.
template void validateMinMax<int>(ptree&, const std::string&, const std::string&);
template void validateMinMax<float>(ptree&, const std::string&, const std::string&);

// Returns a copy, preferring "header", the key present until finalize renames it to "Header" in
// the device layout.
ptree PMemExerciseParser::getHeaderBlock() const
{
    if (auto h = mpLog->get_child_optional("header"))
        return *h;
    if (auto h = mpLog->get_child_optional("Header"))
        return *h;
    return ptree();
}

} // namespace Logging

#include <charconv>

namespace Logging
{
// Fixed notation with the given decimals, e.g. 3.14159 with 2 gives "3.14"; an empty string when
// to_chars fails, such as when the digits exceed the buffer.
std::string fixedText(double value, int decimals)
{
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string();
}
} // namespace Logging

#include <cmath>

namespace Logging
{
bool msInRange(double seconds)
{
    // Finite seconds below 1e10 become fewer than 1e13 ms, well inside int64 for truncMs.
    return std::isfinite(seconds) && std::fabs(seconds) < 1e10;
}

// nullopt for a special base, a special result or a throwing addition; otherwise
// Util::TimeToString of the instant with "Z" appended.
std::optional<std::string> utcAt(const boost::posix_time::ptime& base, int64_t ms)
{
    if (base.is_special())
        return std::nullopt;
    try {
        const boost::posix_time::ptime t = base + boost::posix_time::milliseconds(ms);
        if (t.is_special())
            return std::nullopt;
        return Util::TimeToString(t, true) + "Z";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
} // namespace Logging
