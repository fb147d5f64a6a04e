// Reading the ISO-8601 time text of a timeline sample into a UTC time point.
//
// The database stores a sample's `timestamp` as SQLite works it out from the same text
// (strftime('%s', text)); this reader follows SQLite's date-time text rules so that an event's
// time point and its stored row agree to the second:
//
//   [-]YYYY-MM-DD                       date only: midnight
//   date, then any run of blanks / 'T', then HH:MM[:SS[.fraction]]
//   then optional blanks and a zone: "Z", "z", "+HH:MM" or "-HH:MM" (hours 0..14), then blanks
//
// with month 1..12, day 1..31 (a day past the month's end rolls over into the next month, as in
// SQLite), hour 0..24, minute and second 0..59, any number of fraction digits (rounded to the
// millisecond the way SQLite does), and exactly the digit counts shown. "+02:00" means the text
// is two hours east of UTC. Anything else - including texts SQLite reads by other rules (Julian
// day numbers, "now", a time without date) and times outside the years 1400..9999 that the time
// type holds - gives not-a-date-time.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace TimelineSQLService
{

// The UTC time point of the text, to the millisecond; not-a-date-time when the text does not
// follow the rules above. Never throws.
boost::posix_time::ptime parseTimelineTime(const std::string& text);

// The time point as debug lines and the delete statement show it: "%Y-%m-%dT%H:%M:%S" with
// milliseconds when it has a fraction, "not-a-date-time" for a time point that is not set.
std::string timelineTimeText(const boost::posix_time::ptime& time);

} // namespace TimelineSQLService
