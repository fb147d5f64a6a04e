// Device date and time records and their conversions to ISO-8601 text and Boost.Date_Time points
// in time (boost::posix_time::ptime, microsecond resolution).
//
// Text forms:
//   date and time    "%Y-%m-%dT%H:%M:%S" (no zone), optionally "." and three digits of
//                    milliseconds: "2017-02-21T10:03:48.123";
//   date             "2017-02-21";
//   local with zone  "2017-02-21T12:03:48+0200" (sign, two hour and two minute digits).
// A device date and time that cannot be converted is written as kFallbackDateTime and read back
// as 1980-01-01 00:00 with 0 milliseconds.
//
// No function keeps state; all may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

// A device date. Valid when the year lies in 1400..9999, the month in 1..12 and the day exists
// in that month.
struct Date {
    uint16_t year;
    uint8_t month;
    uint8_t day;
};

// Device times of day. Hours, minutes, seconds and milliseconds are not range-checked: they are
// added as a duration to the start of the day, so hour 24 is 00 of the next day.
struct TimeHM {
    uint8_t hour;
    uint8_t minute;
};

struct TimeHMS {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

struct TimeHMMSec {
    uint8_t hour;
    uint8_t minute;
    uint32_t milliseconds; // within the minute: second * 1000 + millisecond
};

namespace Util
{

inline constexpr const char* kFallbackDateTime = "1980-01-01T00:00:00";

// "%Y-%m-%dT%H:%M:%S" of `time`. With `withMilliseconds` and a non-zero fraction of a second,
// "." and the fraction rounded half up to three digits follow; a fraction that rounds to 1000
// milliseconds carries into the seconds (10:03:48.9996 -> 10:03:49.000).
std::string TimeToString(const boost::posix_time::ptime& time, bool withMilliseconds);

// Parses "<date>T<time>": the date is year, month (number or English name, any case) and day
// separated by any of ", -./"; the time is hours, minutes, seconds and an optional fraction
// (read to six digits) separated by any of "-:,."; a leading '-' makes the time of day negative.
// A negative UTC offset after the seconds ("-05:00", "-0500") is ignored, as is any zone; the
// time is taken as written. Throws std::out_of_range when the 'T' or the time is missing or the
// date or the result lies outside the years 1400..9999, boost::bad_lexical_cast when a field is
// not a number (a 'Z' or a positive offset glued to the seconds included).
boost::posix_time::ptime StringToTime(const std::string& text);

// The point in time of a device date and time. Throws the date library's std::out_of_range
// errors ("Year is out of valid range: 1400..9999", "Month number is out of range 1..12",
// "Day of month value is out of range 1..31", "Day of month is not valid for year").
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHM& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time);

// TimeToString of the device date and time, with milliseconds only when the TimeHMMSec has a
// part of a second. On a bad date `out` becomes kFallbackDateTime and the result is false.
bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time);

// StringToTime into device records; the fraction of a second is not kept (milliseconds are whole
// seconds * 1000). On bad text the records get 1980-01-01 00:00:00 and the result is false.
bool StringToDateTime(const std::string& text, Date& date, TimeHM& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time);

// Today (the local day when `local`, else the UTC day) plus `months` months as "YYYY-MM-DD". A
// last day of a month stays the last day of the target month; other days are cut to the target
// month's length. Throws std::out_of_range when the result leaves the years 1400..9999.
std::string DateStringByMonth(long months, bool local);

namespace detail
{
// DateStringByMonth from a given day instead of today.
std::string dateStringByMonthFrom(const boost::gregorian::date& today, long months);
} // namespace detail

// Days from the first date text to the second (negative when the second is earlier). Both texts
// are year, month, day as in StringToTime's date. Throws on bad text.
int32_t DateOffset(const std::string& first, const std::string& second);

// The Date of a date text (form as in DateOffset). Throws on bad text.
Date StringToDeviceDate(const std::string& text);

// ISO-8601 extended local time ("2017-02-21T12:03:48", ".250000" when it has a fraction) and
// its offset from UTC (local - utc) as sign, hours and minutes: "+0200", "-0500", "-0030".
// Seconds of the offset are not written.
std::string ISO8601ExtendedLocalTime(const boost::posix_time::ptime& local,
                                     const boost::posix_time::ptime& utc);

// A compact form for sorting: only ASCII letters, digits, 'T' and '+' are kept, plus a '-' that
// follows the 'T' (the sign of a negative offset): "2017-02-21T12:03:48-05:00" gives
// "20170221T120348-0500".
std::string ISO8601NonDashed(const std::string& text);

} // namespace Util
