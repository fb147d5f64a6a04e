#include "Common/DateTime.h"
#include "Common/TimeText.h"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace Util
{

namespace
{

const pt::ptime& earliestTime()
{
    static const pt::ptime t(gr::date(1400, 1, 1));
    return t;
}

const pt::ptime& endOfTime()
{
    static const pt::ptime t(gr::date(9999, 12, 31), pt::hours(24));
    return t;
}

// "%Y-%m-%dT%H:%M:%S" of a point in time, whatever the process locale.
std::string formatSeconds(const pt::ptime& time)
{
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new pt::time_facet("%Y-%m-%dT%H:%M:%S")));
    out << time;
    return out.str();
}

// Date and time text is split into fields at separator characters; empty fields are skipped.
// Held in place up to eight fields: a text is read for every stored log time.
boost::container::small_vector<std::string_view, 8> splitFields(std::string_view text,
                                                                std::string_view separators)
{
    boost::container::small_vector<std::string_view, 8> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, pos), text.size());
        if (end > pos)
            fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

constexpr std::string_view kDateSeparators = ",-. /";
constexpr std::string_view kTimeSeparators = "-:,.";

// A decimal field: an optional '+' and digits only, at most `max`; none otherwise.
template <typename T> std::optional<T> readNumber(std::string_view field, uint64_t max)
{
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    if (field.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max)
            return std::nullopt;
    }
    return static_cast<T>(value);
}

// The conversion library's error for a field that readNumber refuses, as a cast of the field
// to the number type throws it.
[[noreturn]] void throwNotANumber(const std::type_info& type)
{
    throw boost::bad_lexical_cast(typeid(std::string), type);
}

// A month: a number, or an English name (any case); 13 for any other name, which the date
// checks refuse.
std::optional<unsigned short> readMonth(std::string_view field)
{
    if (field.front() >= '0' && field.front() <= '9')
        return readNumber<unsigned short>(field, 0xFFFF);
    static const std::pair<const char*, unsigned short> kNames[] = {
        {"jan", 1},      {"january", 1}, {"feb", 2},       {"february", 2}, {"mar", 3},       {"march", 3},
        {"apr", 4},      {"april", 4},   {"may", 5},       {"jun", 6},      {"june", 6},      {"jul", 7},
        {"july", 7},     {"aug", 8},     {"august", 8},    {"sep", 9},      {"september", 9}, {"oct", 10},
        {"october", 10}, {"nov", 11},    {"november", 11}, {"dec", 12},     {"december", 12}};
    std::string lower(field);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [name, number] : kNames)
        if (lower == name)
            return number;
    return 13;
}

struct DateFields {
    unsigned short year = 0;
    unsigned short month = 0;
    unsigned short day = 0;
};

// Year, month (number or English name, any case) and day separated by any of ", -./"; fields
// after the third are ignored, missing ones are 0 and fail the date's checks. None when a field
// is no number.
std::optional<DateFields> readDateFields(std::string_view text)
{
    const auto fields = splitFields(text, kDateSeparators);
    DateFields date;
    std::optional<unsigned short> value;
    if (fields.size() > 0 && !(value = readNumber<unsigned short>(fields[0], 0xFFFF)))
        return std::nullopt;
    date.year = value.value_or(0);
    value.reset();
    if (fields.size() > 1 && !(value = readMonth(fields[1])))
        return std::nullopt;
    date.month = value.value_or(0);
    value.reset();
    if (fields.size() > 2 && !(value = readNumber<unsigned short>(fields[2], 0xFFFF)))
        return std::nullopt;
    date.day = value.value_or(0);
    return date;
}

// Whether the date library takes the fields: years 1400..9999, months 1..12, days 1..31 and
// within their month.
bool isValidDate(const DateFields& d)
{
    return d.year >= 1400 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= gr::gregorian_calendar::end_of_month_day(d.year, d.month);
}

// The date of the fields; throws the date library's own error when it refuses them, its checks
// in the order year, month, day, day of the month.
gr::date makeDate(const DateFields& d)
{
    const gr::greg_year y(d.year);
    const gr::greg_month m(d.month);
    const gr::greg_day day(d.day);
    return gr::date(y, m, day);
}

gr::date parseDate(std::string_view text)
{
    const auto fields = readDateFields(text);
    if (!fields)
        throwNotANumber(typeid(unsigned short));
    return makeDate(*fields);
}

// "[-]h[:mm[:ss[.fraction]]]" with any of "-:,." between the fields; the fraction is read to
// six digits (fewer are scaled: "5" is half a second); a leading '-' negates the whole duration.
// None when a field is no number; `badType` then names the field's number type.
std::optional<pt::time_duration> readTimeOfDay(std::string_view text, const std::type_info*& badType)
{
    const bool negative = !text.empty() && text.front() == '-';
    const auto fields = splitFields(text, kTimeSeparators);
    int hours = 0;
    unsigned short minutes = 0, seconds = 0;
    int64_t fraction = 0;
    constexpr int kDigits = 6; // microsecond resolution
    for (std::size_t i = 0; i < fields.size() && i < 4; ++i) {
        bool read = true;
        switch (i) {
        case 0: {
            const auto v = readNumber<int>(fields[i], 0x7FFFFFFF);
            read = v.has_value();
            hours = v.value_or(0);
            badType = &typeid(int);
            break;
        }
        case 1:
        case 2: {
            const auto v = readNumber<unsigned short>(fields[i], 0xFFFF);
            read = v.has_value();
            (i == 1 ? minutes : seconds) = v.value_or(0);
            badType = &typeid(unsigned short);
            break;
        }
        default: {
            const auto digits = static_cast<int>(fields[i].size());
            const auto v = readNumber<int64_t>(fields[i].substr(0, kDigits), 999999);
            read = v.has_value();
            fraction = v.value_or(0);
            for (int k = digits; k < kDigits; ++k)
                fraction *= 10;
            badType = &typeid(int64_t);
            break;
        }
        }
        if (!read)
            return std::nullopt;
    }
    badType = nullptr;
    const pt::time_duration duration(hours, minutes, seconds, fraction);
    return negative ? -duration : duration;
}

int countFields(std::string_view text)
{
    return static_cast<int>(splitFields(text, kTimeSeparators).size());
}

// A time of day that ends in a negative UTC offset ("-05:00", "-0500", "-05") after its hours,
// minutes and seconds, without that offset; the offset's hours would otherwise be read as the
// fraction of a second.
std::string_view withoutNegativeOffset(std::string_view tod)
{
    const auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (tod[i] < '0' || tod[i] > '9')
                return false;
        return true;
    };
    for (const std::size_t length : {6u, 5u, 3u}) { // -hh:mm, -hhmm, -hh
        if (tod.size() <= length)
            continue;
        const std::size_t at = tod.size() - length;
        if (tod[at] != '-')
            continue;
        const bool offset = length == 6 ? digits(at + 1, 2) && tod[at + 3] == ':' && digits(at + 4, 2)
                                        : digits(at + 1, length - 1);
        if (offset && countFields(tod.substr(0, at)) >= 3)
            return tod.substr(0, at);
    }
    return tod;
}

void fallback(Date& date, TimeHMMSec& time)
{
    date = Date{1980, 1, 1};
    time = TimeHMMSec{0, 0, 0};
}

} // namespace

std::string TimeToString(const pt::ptime& time, bool withMilliseconds)
{
    if (!withMilliseconds || time.is_special())
        return formatSeconds(time);
    const auto fraction = time.time_of_day().fractional_seconds();
    if (fraction == 0)
        return formatSeconds(time);
    // Fraction in ticks (microseconds here) rounded half up to whole milliseconds.
    int64_t scale = 1;
    for (int i = 3; i < pt::time_duration::num_fractional_digits(); ++i)
        scale *= 10;
    auto milliseconds =
        static_cast<int64_t>(static_cast<double>(fraction) / static_cast<double>(scale) + 0.5);
    pt::ptime whole = time - pt::time_duration(0, 0, 0, fraction);
    if (milliseconds >= 1000) {
        whole += pt::seconds(1);
        milliseconds = 0;
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", static_cast<int>(milliseconds));
    return formatSeconds(whole) + suffix;
}

namespace
{

// Why a date and time text does not read; StringToTime throws the matching error.
enum class TimeTextFault { None, DateNotANumber, Date, NoTimeOfDay, TimeNotANumber, OutOfRange };

struct TimeText {
    TimeTextFault fault = TimeTextFault::None;
    DateFields date;                            // Date: the fields the date library refuses
    const std::type_info* numberType = nullptr; // TimeNotANumber: the field's number type
    pt::ptime time;
};

// Split at the first 'T'; the date is read first, so a bad date wins over a missing time.
TimeText readTimeText(std::string_view text)
{
    TimeText result;
    const std::size_t t = text.find('T');
    const auto date = readDateFields(text.substr(0, t));
    if (!date) {
        result.fault = TimeTextFault::DateNotANumber;
        return result;
    }
    if (!isValidDate(*date)) {
        result.fault = TimeTextFault::Date;
        result.date = *date;
        return result;
    }
    const std::string_view todPart = t == std::string_view::npos ? std::string_view() : text.substr(t + 1);
    if (todPart.empty()) {
        result.fault = TimeTextFault::NoTimeOfDay;
        return result;
    }
    const auto tod = readTimeOfDay(withoutNegativeOffset(todPart), result.numberType);
    if (!tod) {
        result.fault = TimeTextFault::TimeNotANumber;
        return result;
    }
    result.time = pt::ptime(gr::date(date->year, date->month, date->day), *tod);
    if (result.time < earliestTime() || result.time >= endOfTime())
        result.fault = TimeTextFault::OutOfRange;
    return result;
}

} // namespace

pt::ptime StringToTime(const std::string& text)
{
    const TimeText read = readTimeText(text);
    switch (read.fault) {
    case TimeTextFault::None:
        return read.time;
    case TimeTextFault::DateNotANumber:
        throwNotANumber(typeid(unsigned short));
    case TimeTextFault::Date:
        makeDate(read.date);
        break;
    case TimeTextFault::NoTimeOfDay:
        throw std::out_of_range("no time of day after 'T'");
    case TimeTextFault::TimeNotANumber:
        throwNotANumber(*read.numberType);
    case TimeTextFault::OutOfRange:
        break;
    }
    throw std::out_of_range("Year is out of valid range: 1400..9999");
}

std::optional<pt::ptime> TryStringToTime(std::string_view text)
{
    TimeText read = readTimeText(text);
    if (read.fault != TimeTextFault::None)
        return std::nullopt;
    return read.time;
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHM& time)
{
    return DeviceTimeToTime(date, TimeHMS{time.hour, time.minute, 0});
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time)
{
    return DeviceTimeToTime(date,
                            TimeHMMSec{time.hour, time.minute, static_cast<uint32_t>(time.second) * 1000u});
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time)
{
    const gr::date day(date.year, date.month, date.day);
    return pt::ptime(day,
                     pt::hours(time.hour) + pt::minutes(time.minute) + pt::milliseconds(time.milliseconds));
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time)
{
    return DateTimeToString(out, date, TimeHMMSec{time.hour, time.minute, 0});
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time)
{
    return DateTimeToString(out, date,
                            TimeHMMSec{time.hour, time.minute, static_cast<uint32_t>(time.second) * 1000u});
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time)
{
    try {
        out = TimeToString(DeviceTimeToTime(date, time), true);
        return true;
    } catch (const std::exception&) {
        out = kFallbackDateTime;
        return false;
    }
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time)
{
    try {
        const pt::ptime t = StringToTime(text);
        const gr::date day = t.date();
        const pt::time_duration tod = t.time_of_day();
        date = Date{static_cast<uint16_t>(day.year()), static_cast<uint8_t>(day.month().as_number()),
                    static_cast<uint8_t>(day.day())};
        time = TimeHMMSec{static_cast<uint8_t>(tod.hours()), static_cast<uint8_t>(tod.minutes()),
                          static_cast<uint32_t>(tod.seconds()) * 1000u};
        return true;
    } catch (const std::exception&) {
        fallback(date, time);
        return false;
    }
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time)
{
    TimeHMMSec t{};
    const bool ok = StringToDateTime(text, date, t);
    time = TimeHMS{t.hour, t.minute, static_cast<uint8_t>(t.milliseconds / 1000)};
    return ok;
}

bool StringToDateTime(const std::string& text, Date& date, TimeHM& time)
{
    TimeHMS t{};
    const bool ok = StringToDateTime(text, date, t);
    time = TimeHM{t.hour, t.minute};
    return ok;
}

namespace detail
{

std::string dateStringByMonthFrom(const gr::date& today, long months)
{
    gr::date day = today;
    if (months != 0) {
        // The date library keeps the year in 16 bits while it adds months; keep far outside
        // values from wrapping into the valid range.
        if (months > 12L * 10000 || months < -12L * 10000)
            throw std::out_of_range("Year is out of valid range: 1400..9999");
        day += gr::months(static_cast<int>(months));
    }
    return gr::to_iso_extended_string(day);
}

} // namespace detail

std::string DateStringByMonth(long months, bool local)
{
    const gr::date today = local ? gr::day_clock::local_day() : gr::day_clock::universal_day();
    return detail::dateStringByMonthFrom(today, months);
}

int32_t DateOffset(const std::string& first, const std::string& second)
{
    const gr::date a = parseDate(first);
    const gr::date b = parseDate(second);
    return static_cast<int32_t>((b - a).days());
}

Date StringToDeviceDate(const std::string& text)
{
    const gr::date d = parseDate(text);
    return Date{static_cast<uint16_t>(d.year()), static_cast<uint8_t>(d.month().as_number()),
                static_cast<uint8_t>(d.day())};
}

std::string ISO8601ExtendedLocalTime(const pt::ptime& local, const pt::ptime& utc)
{
    std::string text = pt::to_iso_extended_string(local);
    if (local.is_special() || utc.is_special())
        return text;
    const pt::time_duration offset = local - utc;
    const bool negative = offset.is_negative();
    const int64_t seconds = negative ? -offset.total_seconds() : offset.total_seconds();
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02lld%02lld", negative ? '-' : '+',
                  static_cast<long long>(seconds / 3600), static_cast<long long>((seconds / 60) % 60));
    return text + zone;
}

std::string ISO8601NonDashed(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool inTime = false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '+' || (c == '-' && inTime))
            out += c;
        if (c == 'T')
            inTime = true;
    }
    return out;
}

} // namespace Util
