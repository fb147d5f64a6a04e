/*
 * Tests the date and time helpers in Util. It covers writing a ptime as ISO-style text with
 * optional milliseconds and reading "date T time" text with StringToTime and its non-throwing twin
 * TryStringToTime. It also covers converting split Date and time structs to and from text, month
 * and day arithmetic, and writing a local time with its signed UTC offset. Most cases are tables
 * checked in a loop. Expected strings can be written out literally because nearly every time falls
 * on the one fixed day built by at().
 */
#include "Common/DateTime.h"
#include "Common/TimeText.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{

// The day every at() result falls on, which is why most expected texts start with 2017-02-21.
const gr::date kDay(2017, 2, 21);

// Adds the microseconds to the duration, so the total may pass a second boundary: at(10, 3, 48,
// 999999) is 10:03:48.999999, and ptime arithmetic carries any larger total into the next second
// or day.
pt::ptime at(int h, int m, int s, int64_t micro = 0)
{
    return pt::ptime(kDay, pt::time_duration(h, m, s) + pt::microseconds(micro));
}

// Milliseconds are written only when asked for and the time has a nonzero fraction, then always as
// three digits rounded to nearest. 500 µs gives .001 and 400 µs gives .000. 999500 µs rounds to
// 1000 ms, which carries into the next second and, in the last rows, across a year end.
TEST(DateTimeText, TimeToStringTable)
{
    struct Case {
        pt::ptime time;
        bool withMs;
        std::string text;
    };
    // The 999499 µs row marks the boundary: just under half a millisecond rounds down and does not
    // carry.
    const std::vector<Case> cases = {
        {at(10, 3, 48), false, "2017-02-21T10:03:48"},
        {at(10, 3, 48), true, "2017-02-21T10:03:48"},
        {at(10, 3, 48, 123400), true, "2017-02-21T10:03:48.123"},
        {at(10, 3, 48, 123400), false, "2017-02-21T10:03:48"},
        {at(10, 3, 48, 500), true, "2017-02-21T10:03:48.001"},
        {at(10, 3, 48, 400), true, "2017-02-21T10:03:48.000"},
        // Milliseconds that round to 1000 carry into the seconds, and on into the date.
        {at(10, 3, 48, 999500), true, "2017-02-21T10:03:49.000"},
        {at(10, 3, 59, 999999), true, "2017-02-21T10:04:00.000"},
        {pt::ptime(gr::date(2016, 12, 31), pt::time_duration(23, 59, 59) + pt::microseconds(999600)), true,
         "2017-01-01T00:00:00.000"},
        {at(10, 3, 48, 999499), true, "2017-02-21T10:03:48.999"},
    };
    // Streaming the expected text names the failing row in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(Util::TimeToString(c.time, c.withMs), c.text) << c.text;
}

// Accepted forms include '-' or '/' between date fields, and a month as a number, an abbreviation
// or a full name in any case. A fraction of any length is cut to microseconds (1234567 becomes
// 123456). Missing minutes and seconds count as zero.
TEST(DateTimeText, StringToTimeAcceptsTheDelimitedForms)
{
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48"), at(10, 3, 48));
    EXPECT_EQ(Util::StringToTime("2017/02/21T10:03:48"), at(10, 3, 48));
    EXPECT_EQ(Util::StringToTime("2017-Feb-21T10:03:48"), at(10, 3, 48));
    EXPECT_EQ(Util::StringToTime("2017-FEBRUARY-21T10:03:48"), at(10, 3, 48));
    // The fraction is read as decimal digits after the point, so ".5" is 500000 µs, not 5.
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48.5"), at(10, 3, 48, 500000));
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48.1234567"), at(10, 3, 48, 123456));
    EXPECT_EQ(Util::StringToTime("2017-02-21T10"), at(10, 0, 0));
    // Right after T, "-01" is a signed hour rather than an offset, so the result is 23:00 on the
    // day before kDay.
    EXPECT_EQ(Util::StringToTime("2017-02-21T-01:00"), at(0, 0, 0) - pt::hours(1));
    // A negative UTC offset is not read as a fraction of a second; the time stays as written.
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48-05:00"), at(10, 3, 48));
    // An offset without a colon is dropped in the same way, leaving the written wall time.
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48-0500"), at(10, 3, 48));
    // With both a fraction and an offset present, the fraction is kept and the offset dropped.
    EXPECT_EQ(Util::StringToTime("2017-02-21T10:03:48.250-05:30"), at(10, 3, 48, 250000));
    // Dashes inside the time that are no offset stay separators.
    EXPECT_EQ(Util::StringToTime("2017-02-21T10-03-48"), at(10, 3, 48));
}

// Two exception types are used. std::out_of_range covers a missing T or date, a space instead of
// T, an empty time, an impossible day, an unknown month name, and a result beyond the calendar.
// boost::bad_lexical_cast covers fields that do not convert to a number, which includes Z, '+'
// offsets and values too large for the field.
TEST(DateTimeText, StringToTimeErrors)
{
    EXPECT_THROW(Util::StringToTime("2017-02-21"), std::out_of_range);
    EXPECT_THROW(Util::StringToTime("2017-02-21T"), std::out_of_range);
    EXPECT_THROW(Util::StringToTime("2017-02-21 10:03:48"), std::out_of_range);
    EXPECT_THROW(Util::StringToTime("2017-02-21T10:03:48Z"), boost::bad_lexical_cast);
    EXPECT_THROW(Util::StringToTime("2017-02-21T10:03:48+02:00"), boost::bad_lexical_cast);
    EXPECT_THROW(Util::StringToTime("2017-02-30T10:03:48"), std::out_of_range);
    EXPECT_THROW(Util::StringToTime("2017-Foo-21T10:03:48"), std::out_of_range);
    EXPECT_THROW(Util::StringToTime("T10:03:48"), std::out_of_range);
    // Fields that are not numbers, also long ones with bytes above 0x7F, are conversion errors.
    EXPECT_THROW(Util::StringToTime("2017\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF-02-21T0:0"),
                 boost::bad_lexical_cast);
    // A fraction with a letter in it fails conversion, not the structure check.
    EXPECT_THROW(Util::StringToTime("2017-02-21T10:03:48.12x"), boost::bad_lexical_cast);
    // 2147483648 is one more than the largest 32-bit int, so the hour field fails conversion.
    EXPECT_THROW(Util::StringToTime("2017-02-21T2147483648:00"), boost::bad_lexical_cast);
    // Minutes already fail conversion at 65536, a smaller bound than for hours.
    EXPECT_THROW(Util::StringToTime("2017-02-21T10:65536"), boost::bad_lexical_cast);
    // A leading '+' on each field converts. The fraction ".+5" gives 50000 µs, as if it had two
    // digits, because the sign counts toward the fraction's length.
    EXPECT_EQ(Util::StringToTime("2017-02-21T+10:+03:+48.+5"), at(10, 3, 48, 50000));
    // A time of day so large that the point in time leaves the calendar.
    EXPECT_THROW(Util::StringToTime("9999-12-31T24:00:00"), std::out_of_range);
    // 2147483647 hours converts but moves the point in time past the calendar's end.
    EXPECT_THROW(Util::StringToTime("2017-02-21T2147483647:00"), std::out_of_range);
    // The same in the other direction: a large negative hour from the year 1400 falls before the
    // calendar's start.
    EXPECT_THROW(Util::StringToTime("1400-01-01T-2147483647:00"), std::out_of_range);
}

// Covers both exception types, leap and non-leap 29 February, the first and last representable
// years, trailing text and the empty string.
TEST(DateTimeText, TryStringToTimeReadsWhatStringToTimeReads)
{
    // Without throwing: a time exactly where StringToTime gives one, none where it throws.
    const char* const texts[] = {
        "2017-02-21T10:03:48",
        "2017/02/21T10:03:48",
        "2017-Feb-21T10:03:48",
        "2017-02-21T10:03:48.1234567",
        "2017-02-21T10",
        "2017-02-21T-01:00",
        "2017-02-21T10:03:48-05:00",
        "2017-02-21T10:03:48.250-05:30",
        "2017-02-21T+10:+03:+48.+5",
        "2016-02-29T00:00:00",
        "1400-01-01T00:00:00",
        "9999-12-31T23:59:59.999999",
        "2017-02-21",
        "2017-02-21T",
        "2017-02-21 10:03:48",
        "2017-02-21T10:03:48Z",
        "2017-02-21T10:03:48+02:00",
        "2017-02-30T10:03:48",
        "2017-02-29T00:00:00",
        "2017-Foo-21T10:03:48",
        "T10:03:48",
        "",
        "2017\xFF\xFF-02-21T0:0",
        "2017-02-21T10:03:48.12x",
        "2017-02-21T2147483648:00",
        "2017-02-21T10:65536",
        "9999-12-31T24:00:00",
        "2017-02-21T2147483647:00",
        "1400-01-01T-2147483647:00",
        "1399-12-31T23:59:59",
        "10000-01-01T00:00:00",
        "2017-00-21T10:00:00",
        "2017-13-21T10:00:00",
        "2017-02-00T10:00:00",
        "2017-02-32T10:00:00",
        "2017-02-21T10:00:00garbage",
        "garbage",
        "2016-01-01T10:00:000",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::optional<pt::ptime> tried = Util::TryStringToTime(text);
        // Stays empty when StringToTime throws, so the comparison also demands that
        // TryStringToTime returns nothing there.
        std::optional<pt::ptime> thrown;
        try {
            // Catching std::exception takes in both std::out_of_range and boost::bad_lexical_cast.
            thrown = Util::StringToTime(text);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(tried, thrown);
    }
}

// In TimeHMMSec the last field holds seconds times 1000 plus milliseconds, so 48123 prints as
// 48.123. A whole number of seconds (48000) prints no fraction, and TimeHM prints seconds as 00.
TEST(DateTimeDevice, DateTimeToStringTable)
{
    std::string out;
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 21}, TimeHMMSec{10, 3, 48123}));
    EXPECT_EQ(out, "2017-02-21T10:03:48.123");
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 21}, TimeHMS{10, 3, 48}));
    EXPECT_EQ(out, "2017-02-21T10:03:48");
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 21}, TimeHM{10, 3}));
    EXPECT_EQ(out, "2017-02-21T10:03:00");
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 21}, TimeHMMSec{10, 3, 48000}));
    EXPECT_EQ(out, "2017-02-21T10:03:48");
    // Fields are not checked: they carry over as a duration.
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 28}, TimeHM{24, 0}));
    EXPECT_EQ(out, "2017-03-01T00:00:00");
    // 59 minutes plus 60500 ms is one hour and 0.5 s past 10:00, giving 11:00:00.500.
    EXPECT_TRUE(Util::DateTimeToString(out, Date{2017, 2, 21}, TimeHMMSec{10, 59, 60500}));
    EXPECT_EQ(out, "2017-02-21T11:00:00.500");

    // Dates that do not exist, or whose year lies outside 1400..9999, make the call return false.
    for (const Date bad : {Date{2017, 2, 30}, Date{2017, 0, 1}, Date{1399, 1, 1}, Date{2017, 13, 1},
                           Date{2017, 1, 0}, Date{10000, 1, 1}}) {
        // Presetting out proves that a failed call overwrites it with the fixed fallback stamp
        // rather than leaving it unchanged.
        out = "x";
        EXPECT_FALSE(Util::DateTimeToString(out, bad, TimeHMS{10, 3, 48}));
        EXPECT_EQ(out, "1980-01-01T00:00:00");
    }
}

// Errors from the date library pass through as std::out_of_range with their own messages, one case
// per check it makes; the final check shows a real leap day converts.
TEST(DateTimeDevice, DeviceTimeToTimeThrowsTheDateLibrarysErrors)
{
    struct Case {
        Date date;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{1399, 1, 1}, "Year is out of valid range: 1400..9999"},
        {{2017, 13, 1}, "Month number is out of range 1..12"},
        {{2017, 1, 32}, "Day of month value is out of range 1..31"},
        {{2017, 2, 29}, "Day of month is not valid for year"},
    };
    for (const auto& c : cases) {
        try {
            Util::DeviceTimeToTime(c.date, TimeHM{0, 0});
            // Reached only when no exception was thrown, and reports which case that was.
            ADD_FAILURE() << c.message;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(Util::DeviceTimeToTime(Date{2016, 2, 29}, TimeHMS{1, 2, 3}),
              pt::ptime(gr::date(2016, 2, 29), pt::time_duration(1, 2, 3)));
}

// Text is split into a Date and one of three time shapes. Offsets are dropped, fields that run
// over are normalised, and any fraction of a second is not carried into the milliseconds field.
TEST(DateTimeDevice, StringToDateTimeTable)
{
    Date d{};
    TimeHMMSec ms{};
    EXPECT_TRUE(Util::StringToDateTime("2017-02-21T10:03:48.5", d, ms));
    EXPECT_EQ(d.year, 2017);
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 21);
    EXPECT_EQ(ms.hour, 10);
    EXPECT_EQ(ms.minute, 3);
    // "48.5" is stored as 48000, not 48500: the fraction is lost.
    EXPECT_EQ(ms.milliseconds, 48000u);

    EXPECT_TRUE(Util::StringToDateTime("2017-02-21T10:03:48-05:00", d, ms));
    EXPECT_EQ(ms.hour, 10);
    EXPECT_EQ(ms.milliseconds, 48000u);

    TimeHMS hms{};
    // 25 h 61 min is 26:01, so the date moves to the 22nd and the time becomes 02:01:59.
    EXPECT_TRUE(Util::StringToDateTime("2017-02-21T25:61:59", d, hms)); // normalised on the way
    EXPECT_EQ(d.day, 22);
    EXPECT_EQ(hms.hour, 2);
    EXPECT_EQ(hms.minute, 1);
    EXPECT_EQ(hms.second, 59);

    TimeHM hm{};
    EXPECT_TRUE(Util::StringToDateTime("2017-02-21T10:03:48", d, hm));
    EXPECT_EQ(hm.hour, 10);
    EXPECT_EQ(hm.minute, 3);

    // Fields are preset to 1, 2, 3 so the checks prove that a failed parse resets them to
    // 1980-01-01 and a zero time, for both time shapes.
    for (const char* bad : {"2017-02-21", "2017-02-21 10:03:48", "2017-02-21T10:03:48Z", "", "garbage"}) {
        d = Date{1, 2, 3};
        ms = TimeHMMSec{1, 2, 3};
        hms = TimeHMS{1, 2, 3};
        EXPECT_FALSE(Util::StringToDateTime(bad, d, ms)) << bad;
        EXPECT_EQ(d.year, 1980);
        EXPECT_EQ(d.month, 1);
        EXPECT_EQ(d.day, 1);
        EXPECT_EQ(ms.hour, 0);
        EXPECT_EQ(ms.minute, 0);
        EXPECT_EQ(ms.milliseconds, 0u);
        EXPECT_FALSE(Util::StringToDateTime(bad, d, hms)) << bad;
        EXPECT_EQ(hms.second, 0);
    }
}

// Adding months clamps to the last day of the target month. 31 January plus 1 gives 28 February. A
// start on the last day of a month lands on the last day of the target, so 28 February plus 1
// gives 31 March, not the 28th.
TEST(DateTimeCalendar, DateStringByMonth)
{
    using Util::detail::dateStringByMonthFrom;
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 1, 31), 1), "2017-02-28");
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 2, 28), 1), "2017-03-31");
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 1, 15), 1), "2017-02-15");
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 3, 31), -1), "2017-02-28");
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 1, 15), 0), "2017-01-15");
    EXPECT_EQ(dateStringByMonthFrom(gr::date(2017, 1, 15), 24), "2019-01-15");
    // Far outside values fail instead of wrapping into the calendar.
    EXPECT_THROW(dateStringByMonthFrom(gr::date(2017, 1, 15), 12L * 70000), std::out_of_range);
    EXPECT_THROW(dateStringByMonthFrom(gr::date(2017, 1, 15), 12L * 8000), std::out_of_range);

    // The public form counts from today, by the UTC day unless the flag asks for the local day;
    // zero months gives today's date.
    EXPECT_EQ(Util::DateStringByMonth(0, false), gr::to_iso_extended_string(gr::day_clock::universal_day()));
    EXPECT_EQ(Util::DateStringByMonth(0, true), gr::to_iso_extended_string(gr::day_clock::local_day()));
}

TEST(DateTimeCalendar, DateOffsetAndDeviceDate)
{
    // The result is the number of days from the first date to the second, negative when the second
    // is earlier; the two texts may use different separators.
    EXPECT_EQ(Util::DateOffset("2017-02-21", "2017-03-01"), 8);
    EXPECT_EQ(Util::DateOffset("2017-03-01", "2017-02-21"), -8);
    EXPECT_EQ(Util::DateOffset("2017-02-21", "2017/02/21"), 0);
    EXPECT_THROW(Util::DateOffset("2017-02-30", "2017-03-01"), std::out_of_range);
    EXPECT_THROW(Util::DateOffset("2017-02-21", "x"), boost::bad_lexical_cast);

    // Splits ISO date text into the device Date fields; an invalid month throws std::out_of_range.
    const Date d = Util::StringToDeviceDate("2017-02-21");
    EXPECT_EQ(d.year, 2017);
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 21);
    EXPECT_THROW(Util::StringToDeviceDate("2017-13-01"), std::out_of_range);
}

// The offset is local minus UTC, written as a sign, two hour digits and two minute digits. Local
// 12:03:48 against UTC 17:03:48 gives -0500, and against 12:33:48 it gives -0030, so the minus is
// kept when the hours are zero. A fraction is written with six digits.
TEST(DateTimeZone, ISO8601ExtendedLocalTimeKeepsTheOffsetsSign)
{
    struct Case {
        pt::ptime local, utc;
        std::string text;
    };
    const std::vector<Case> cases = {
        {at(12, 3, 48), at(10, 3, 48), "2017-02-21T12:03:48+0200"},
        {at(12, 3, 48), at(17, 3, 48), "2017-02-21T12:03:48-0500"},
        {at(12, 3, 48), at(12, 33, 48), "2017-02-21T12:03:48-0030"},
        {at(12, 3, 48), at(21, 33, 48), "2017-02-21T12:03:48-0930"},
        {at(12, 3, 48), at(6, 33, 48), "2017-02-21T12:03:48+0530"},
        {at(12, 3, 48), at(12, 3, 48), "2017-02-21T12:03:48+0000"},
        {at(12, 3, 48, 250000), at(10, 3, 48, 250000), "2017-02-21T12:03:48.250000+0200"},
        {at(12, 3, 48), at(12, 4, 18), "2017-02-21T12:03:48-0000"}, // seconds of an offset are not written
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ISO8601ExtendedLocalTime(c.local, c.utc), c.text);
}

// Dashes and colons are removed, and so are the point and space before the fraction and offset.
// The minus that starts an offset is kept, and empty text stays empty.
TEST(DateTimeZone, ISO8601NonDashedKeepsTheMinusOfAnOffset)
{
    EXPECT_EQ(Util::ISO8601NonDashed("2017-02-21T12:03:48+0200"), "20170221T120348+0200");
    EXPECT_EQ(Util::ISO8601NonDashed("2017-02-21T12:03:48-0500"), "20170221T120348-0500");
    EXPECT_EQ(Util::ISO8601NonDashed("2017-02-21T12:03:48-05:00"), "20170221T120348-0500");
    EXPECT_EQ(Util::ISO8601NonDashed("2017-02-21"), "20170221");
    EXPECT_EQ(Util::ISO8601NonDashed("2017-02-21T12:03:48.250000 +0200"), "20170221T120348250000+0200");
    EXPECT_EQ(Util::ISO8601NonDashed(""), "");
}

} // namespace
