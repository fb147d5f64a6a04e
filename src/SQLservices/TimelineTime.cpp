/*
 * Reads the date-time text of a timeline sample into a UTC ptime, following SQLite's text rules,
 * and prints a ptime back as text. A hand-written cursor parser reads the text step by step, each
 * step advancing `pos`: date, then separators, then an optional time with fraction, then an
 * optional zone. Each step either moves on or returns not-a-date-time. The fields are turned into
 * one millisecond count since the epoch. That count is checked against the ptime range and then
 * split into days, seconds and milliseconds.
 */
#include "SQLservices/TimelineTime.h"

#include <cstdint>
#include <string_view>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Common/DateTime.h"

namespace TimelineSQLService
{

namespace
{

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// SQLite's notion of blank (isspace in the C locale).
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Exactly `count` digits at `pos`, value within [low, high]; advances `pos`.
bool readDigits(std::string_view text, std::size_t& pos, int count, int low, int high, int& value)
{
    // When fewer than `count` characters remain, this fails before any digit is read, and `pos`
    // stays where it was.
    if (text.size() - pos < static_cast<std::size_t>(count))
        return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (!isDigit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = v;
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

void skipBlanks(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && isBlank(text[pos]))
        ++pos;
}

// Days from 1970-01-01 to the first of the month (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m)
{
    // Shifts the year so it starts in March, which puts the leap day at its end. Worked: for
    // y=1970, m=1 the year becomes 1969, era=4, yoe=369, mp=10, doy=306, doe=135080, and
    // 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

boost::posix_time::ptime parseTimelineTime(const std::string& input)
{
    using boost::posix_time::ptime;
    const std::string_view text(input);
    std::size_t pos = 0;

    // A leading '-' makes the year negative; the range check at the end then refuses every such
    // year.
    bool negativeYear = expect(text, pos, '-');
    int year = 0, month = 0, day = 0;
    if (!readDigits(text, pos, 4, 0, 9999, year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, 1, 12, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, 1, 31, day))
        return ptime();
    if (negativeYear)
        year = -year;

    // Zero or more blanks and 'T's are taken, so the time may also follow the date directly. A
    // date followed only by blanks means midnight.
    while (pos < text.size() && (isBlank(text[pos]) || text[pos] == 'T'))
        ++pos;

    int hour = 0, minute = 0, second = 0;
    double fraction = 0.0;
    int zoneMinutes = 0;
    if (pos < text.size()) {
        // Hour 24 is accepted. For example, "24:00" adds 86400000 ms, which is midnight of the
        // next day.
        if (!readDigits(text, pos, 2, 0, 24, hour) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, 0, 59, minute))
            return ptime();
        if (expect(text, pos, ':')) {
            if (!readDigits(text, pos, 2, 0, 59, second))
                return ptime();
            // A fraction needs a digit after the dot. A lone "." is left in place and then refused
            // by the zone check below.
            if (pos + 1 < text.size() && text[pos] == '.' && isDigit(text[pos + 1])) {
                ++pos;
                // The same double arithmetic as SQLite, so rounding at .xxx5 agrees. Past ~300
                // digits the scale overflows; such texts are refused.
                double digits = 0.0, scale = 1.0;
                int count = 0;
                while (pos < text.size() && isDigit(text[pos])) {
                    digits = digits * 10.0 + (text[pos] - '0');
                    scale *= 10.0;
                    ++pos;
                    // A fraction of more than 30 digits gives not-a-date-time.
                    if (++count > 30)
                        return ptime();
                }
                fraction = digits / scale;
            }
        }
        skipBlanks(text, pos);
        if (pos < text.size()) {
            char c = text[pos];
            if (c == 'Z' || c == 'z') {
                ++pos;
            } else if (c == '+' || c == '-') {
                ++pos;
                int zoneHours = 0, zoneMins = 0;
                if (!readDigits(text, pos, 2, 0, 14, zoneHours) || !expect(text, pos, ':') ||
                    !readDigits(text, pos, 2, 0, 59, zoneMins))
                    return ptime();
                // A zone is subtracted to reach UTC. For example, "1970-01-01T02:00+02:00" gives
                // zoneMinutes=120, and 7200000-7200000 = 0 ms.
                zoneMinutes = (c == '-' ? -1 : 1) * (zoneHours * 60 + zoneMins);
            } else {
                return ptime();
            }
            skipBlanks(text, pos);
            // Text left after the zone and its trailing blanks refuses the whole input.
            if (pos != text.size())
                return ptime();
        }
    }

    // Milliseconds since 1970-01-01 UTC; a day past the month's end simply counts on.
    const int64_t days = daysFromCivil(year, month) + (day - 1);
    const double seconds = second + fraction;
    // Seconds are never negative, so adding 0.5 and truncating rounds half up to the millisecond.
    int64_t ms = days * 86400000LL + hour * 3600000LL + minute * 60000LL +
                 static_cast<int64_t>(seconds * 1000.0 + 0.5) - zoneMinutes * 60000LL;

    // The range of the time type: 1400-01-01T00:00:00 to 9999-12-31T23:59:59.999 UTC.
    constexpr int64_t kMinMs = -17987443200000LL;
    constexpr int64_t kMaxMs = 253402300799999LL;
    if (ms < kMinMs || ms > kMaxMs)
        return ptime();
    // Floor division for negative counts. For example, ms=-1 gives wholeSeconds=-1 and
    // milliseconds=999, so the remainders are never negative.
    int64_t wholeSeconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int64_t milliseconds = ms - wholeSeconds * 1000;
    int64_t wholeDays = wholeSeconds >= 0 ? wholeSeconds / 86400 : -((-wholeSeconds + 86399) / 86400);
    int64_t secondOfDay = wholeSeconds - wholeDays * 86400;
    const boost::gregorian::date epoch(1970, 1, 1);
    return ptime(epoch + boost::gregorian::days(static_cast<long>(wholeDays)),
                 boost::posix_time::seconds(static_cast<long>(secondOfDay)) +
                     boost::posix_time::milliseconds(milliseconds));
}

std::string timelineTimeText(const boost::posix_time::ptime& time)
{
    // Every special value (not-a-date-time or an infinity) prints as the same text.
    if (time.is_special())
        return "not-a-date-time";
    return Util::TimeToString(time, true);
}

} // namespace TimelineSQLService
