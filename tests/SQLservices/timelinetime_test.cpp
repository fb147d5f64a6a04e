// Reading timeline time texts into UTC time points, checked against SQLite's own reading of the
// same texts (the database's `timestamp` column comes from strftime('%s', text)).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "SQLservices/TimelineTime.h"

using TimelineSQLService::parseTimelineTime;
using TimelineSQLService::timelineTimeText;

namespace
{

// SQLite's reading: "<strftime('%s')>|<milliseconds since 1970>", or "" when it gives null.
// The milliseconds come from the Julian day, which SQLite keeps to the millisecond.
std::string sqliteReading(sqlite3* db, const std::string& text)
{
    // The single statement binds the text once as ?1 and reads it twice: once through
    // strftime('%s') and once as a Julian day. Subtracting the epoch's Julian day and multiplying
    // by 86400000 milliseconds per day gives milliseconds since 1970; for example, julianday
    // 2440588.5 gives 1 × 86400000 = 86400000.
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db, "select strftime('%s', ?1), cast(round((julianday(?1) - 2440587.5) * 86400000.0) as integer)", -1,
        &s, nullptr);
    // The length is passed explicitly, so the text need not end in a zero byte. SQLITE_TRANSIENT
    // makes SQLite take its own copy before the step.
    sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    std::string out;
    // A null first column means SQLite could not read the text, and the function returns "".
    // Column 1 is read only when column 0 is non-null.
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "|" +
              reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    sqlite3_finalize(s);
    return out;
}

// Builds the same "seconds|milliseconds" form as sqliteReading, so the two strings compare
// directly; not-a-date-time maps to "" just as SQLite's null does.
std::string ourReading(const boost::posix_time::ptime& t)
{
    if (t.is_special())
        return "";
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    long long ms = (t - epoch).total_milliseconds();
    // Rounds the seconds down, not toward zero, for times before 1970. For ms = -500
    // (1969-12-31T23:59:59.5): -((500 + 999) / 1000) = -1, while plain ms / 1000 would give 0.
    long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return std::to_string(seconds) + "|" + std::to_string(ms);
}

} // namespace

// Offsets are subtracted to reach UTC (12:00+02:00 → 10:00, 05:30-04:30 → 10:00). Out-of-range
// days and 24:00 roll forward, and every malformed or out-of-range text yields not-a-date-time.
TEST(TimelineTime, KnownInstants)
{
    struct Case {
        const char* text;
        const char* utc; // to_iso_extended_string of the result, "" for not-a-date-time
    } cases[] = {
        {"2021-01-01T10:00:00", "2021-01-01T10:00:00"},
        {"2021-01-01T12:00:00+02:00", "2021-01-01T10:00:00"},
        {"2021-01-01T05:30:00-04:30", "2021-01-01T10:00:00"},
        {"2021-01-01T10:00:00Z", "2021-01-01T10:00:00"},
        {"2021-01-01T10:00:00.250+00:00", "2021-01-01T10:00:00.250000"},
        {"2021-01-01T10:00", "2021-01-01T10:00:00"},
        {"2021-01-01", "2021-01-01T00:00:00"},
        {"2021-01-01 10:00:00", "2021-01-01T10:00:00"},
        {"2021-01-01T00:30:00+01:00", "2020-12-31T23:30:00"}, // crosses the year backwards
        {"2021-02-30T00:00:00", "2021-03-02T00:00:00"},       // rolls over as SQLite does
        {"2021-01-01T24:00:00", "2021-01-02T00:00:00"},
        {"2021-01-01T10:00:59.9996", "2021-01-01T10:01:00"}, // rounded to the millisecond
        {"1969-12-31T23:59:59.5", "1969-12-31T23:59:59.500000"},
        {"2021-01-01T10:00:00+0200", ""},
        {"2021-01-01T10:00:00+15:00", ""},
        {"2021-1-01T10:00:00", ""},
        {"2021-01-01T10:00:60", ""},
        {" 2021-01-01", ""},
        {"2021-01-01T10", ""},
        {"now", ""},
        {"2459000.5", ""},
        {"", ""},
        {"1399-12-31T23:59:59", ""},
        {"9999-12-31T23:59:59", "9999-12-31T23:59:59"},
        {"9999-12-31T23:59:59-01:00", ""},
    };
    // SCOPED_TRACE names the failing text in the output, since all cases share one EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseTimelineTime(c.text);
        EXPECT_EQ(t.is_special() ? std::string() : boost::posix_time::to_iso_extended_string(t), c.utc);
    }
}

// Every listed text must be read by parseTimelineTime, and its floored seconds and whole
// milliseconds must equal SQLite's reading of the same text.
TEST(TimelineTime, AgreesWithSqliteWheneverItReadsATime)
{
    sqlite3* db = nullptr;
    // An in-memory database is enough, because only SQLite's date functions are used and no table
    // is touched.
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const char* texts[] = {
        "2026-12-14T07:00:00+01:00",
        "2026-12-14T07:00:00.001-11:59",
        "2026-12-14TT 07:00",
        "2026-12-14\t07:00:00 z",
        "2026-12-14T07:00:00.5 +01:00 ",
        "2000-02-29T23:59:59.9995",
        "2100-02-29T12:00:00",
        "1400-01-01T00:00:00",
        "1400-01-01T00:01:00+00:01",
        "2021-06-30T24:59:59.999+14:59",
        "2021-01-01T",
        "2021-01-01 ",
        "1970-01-01T00:00:00.0004",
        "1969-12-31T23:59:59.9994",
        "2021-01-01T10:00:00.123456789012345678901234567",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto ours = ourReading(parseTimelineTime(text));
        // ASSERT stops at the first text that is not read, so the comparison never runs against an
        // empty reading.
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours, sqliteReading(db, text));
    }
    sqlite3_close(db);
}

TEST(TimelineTime, TextForm)
{
    // A default-constructed ptime is not-a-date-time, and its text form is Boost's own word for
    // that.
    EXPECT_EQ(timelineTimeText(boost::posix_time::ptime()), "not-a-date-time");
    // After conversion to UTC, the fraction appears with three digits when present and is left out
    // when the time has none.
    EXPECT_EQ(timelineTimeText(parseTimelineTime("2021-01-01T12:00:00.250+02:00")),
              "2021-01-01T10:00:00.250");
    EXPECT_EQ(timelineTimeText(parseTimelineTime("2021-01-01T12:00:00+02:00")), "2021-01-01T10:00:00");
}
