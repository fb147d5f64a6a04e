#include "Common/DateTime.h"

#include <cctype>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace Util {

namespace {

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

bool isSeparator(char c)
{
    return c == '-' || c == ':' || c == ',' || c == '.';
}

// Number of fields of a delimited time of day (tokens between the separators "-:,.").
int countFields(std::string_view text)
{
    int fields = 0;
    bool inField = false;
    for (const char c : text) {
        if (isSeparator(c)) {
            inField = false;
        } else if (!inField) {
            inField = true;
            ++fields;
        }
    }
    return fields;
}

// A time of day that ends in a negative UTC offset ("-05:00", "-0500", "-05") after its hours,
// minutes and seconds, without that offset. The delimited parser would read the offset's hours
// as the fraction of a second.
std::string withoutNegativeOffset(const std::string& tod)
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
        if (offset && countFields(std::string_view(tod).substr(0, at)) >= 3)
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
    auto milliseconds = static_cast<int64_t>(static_cast<double>(fraction) / static_cast<double>(scale) + 0.5);
    pt::ptime whole = time - pt::time_duration(0, 0, 0, fraction);
    if (milliseconds >= 1000) {
        whole += pt::seconds(1);
        milliseconds = 0;
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", static_cast<int>(milliseconds));
    return formatSeconds(whole) + suffix;
}

pt::ptime StringToTime(const std::string& text)
{
    std::string datePart, todPart;
    boost::date_time::split(text, 'T', datePart, todPart);
    const gr::date day = gr::from_string(datePart);
    const pt::time_duration tod =
        boost::date_time::parse_delimited_time_duration<pt::time_duration>(withoutNegativeOffset(todPart));
    const pt::ptime result(day, tod);
    if (result < earliestTime() || result >= endOfTime())
        throw std::out_of_range("Year is out of valid range: 1400..9999");
    return result;
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHM& time)
{
    return DeviceTimeToTime(date, TimeHMS{time.hour, time.minute, 0});
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time)
{
    return DeviceTimeToTime(date, TimeHMMSec{time.hour, time.minute, static_cast<uint32_t>(time.second) * 1000u});
}

pt::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time)
{
    const gr::date day(date.year, date.month, date.day);
    return pt::ptime(day, pt::hours(time.hour) + pt::minutes(time.minute) + pt::milliseconds(time.milliseconds));
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time)
{
    return DateTimeToString(out, date, TimeHMMSec{time.hour, time.minute, 0});
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time)
{
    return DateTimeToString(out, date, TimeHMMSec{time.hour, time.minute, static_cast<uint32_t>(time.second) * 1000u});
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

namespace detail {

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
    const gr::date a = gr::from_string(first);
    const gr::date b = gr::from_string(second);
    return static_cast<int32_t>((b - a).days());
}

Date StringToDeviceDate(const std::string& text)
{
    const gr::date d = gr::from_string(text);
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
