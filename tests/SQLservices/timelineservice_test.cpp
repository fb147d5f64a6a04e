// The timeline service on "timeline.db" in a scratch data directory: saving timeline parts,
// listing pending events, clearing their flags, and checks of the written file with the sqlite3
// and python3 tools.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "SQLservices/TimelineSqlService.h"
#include "SQLservices/TimelineTime.h"
#include "SqlTestSupport.h"
#include "Storage/LogLibrary.h"

using namespace TimelineSQLService;
using boost::property_tree::ptree;

namespace
{

using Events = std::vector<boost::shared_ptr<TimelineEvent>>;

// Each test runs in its own process, so the service is created here, on the scratch directory.
class TimelineService : public ::testing::Test
{
  protected:
    // The data path is set before appInstance is called, so the instance puts timeline.db inside
    // mDir, which is where dbPath() and the sqlite3 checks look for it.
    void SetUp() override
    {
        Vermila::LogLibrary::appInstance()->setDataPath(mDir.path().string());
        mService = TimelineSqlService::appInstance();
    }
    // Full path of the database the service writes; the sqlite3 and python3 checks open this file
    // directly.
    std::string dbPath() const { return mDir.file("timeline.db"); }

    // Per-test scratch directory; it is handed to the log library as the data path.
    sqltest::ScratchDir mDir;
    // Pointer returned by appInstance; the fixture never deletes it.
    TimelineSqlService* mService = nullptr;
};

// One sample: time, optional source, and events as (path, value) pairs.
ptree sample(const std::string& time, const std::string& source,
             std::vector<std::pair<std::string, std::string>> events, bool withEvents = true)
{
    // An empty time or source leaves that key out entirely, which is how SampleSkippingRules
    // builds samples missing mandatory data.
    ptree s;
    if (!time.empty())
        s.put("TimeISO8601", time);
    if (!source.empty())
        s.put("Source", source);
    // With withEvents false there is no Events child at all, which differs from an empty Events
    // child.
    if (withEvents) {
        ptree ev;
        // put splits on dots, so "DailyActivity.Sum" becomes node DailyActivity with child Sum;
        // the service stores this nesting as tml JSON such as {"DailyActivity":{"Sum":"100"}}.
        for (auto& [path, value] : events)
            ev.put(path, value);
        s.add_child("Events", ev);
    }
    return s;
}

// Samples are pushed as repeated "Sample" children; unlike put, push_back keeps duplicate keys and
// their order.
ptree part(std::vector<ptree> samples)
{
    ptree p;
    for (auto& s : samples)
        p.push_back({"Sample", s});
    return p;
}

// "timestamp|isPendingUpload|source|value|tml" rows through the sqlite3 tool.
std::vector<std::string> cliRows(const std::string& db, const std::string& table)
{
    // Rows are ordered by timestamp, then source, so expectations do not depend on insertion
    // order. The table name is pasted into the SQL as is, so only the fixed table names are passed
    // in.
    return sqltest::splitLines(
        sqltest::sqlite3Cli(db, "select * from " + table + " order by timestamp, source;"));
}

} // namespace

// Creating the fixture alone creates the database: no service method is called before the schema
// is read.
TEST_F(TimelineService, NewDatabaseHasExactlyTheSevenStatements)
{
    if (!sqltest::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 not installed";
    // .schema prints every CREATE statement, one per line after splitting, in creation order.
    auto schema = sqltest::splitLines(sqltest::sqlite3Cli(dbPath(), ".schema"));
    std::vector<std::string> expected = {
        "CREATE TABLE DbVersion (majorVersion integer not null,minorVersion integer not null);",
        "CREATE TABLE Unknown (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, source TEXT not "
        "null, "
        "tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
        "CREATE TABLE ActivityPerformanceEstimated (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
        "null, "
        "source TEXT not null, value FLOAT not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
        "CREATE TABLE StateOfRecoveryEstimated (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
        "null, source "
        "TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
        "CREATE TABLE SleepQualityEstimated (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, "
        "source "
        "TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
        "CREATE TABLE RecoveryTime (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, source "
        "TEXT not "
        "null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
        "CREATE TABLE DailyActivity (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, source "
        "TEXT not "
        "null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));",
    };
    // sqlite3 upper-cases the leading "create table" and drops "if not exists" when it prints the
    // schema; compare the stored statement texts too.
    EXPECT_EQ(schema, expected);
    // sqlite_master keeps each statement as it was stored, without the trailing semicolon that
    // .schema adds.
    auto stored = sqltest::splitLines(
        sqltest::sqlite3Cli(dbPath(), "select sql from sqlite_master where type='table';"));
    // Six timeline tables plus DbVersion.
    ASSERT_EQ(stored.size(), 7u);
    EXPECT_EQ(stored[0],
              "CREATE TABLE DbVersion (majorVersion integer not null,minorVersion integer not null)");
    EXPECT_EQ(sqltest::sqlite3Cli(dbPath(), "PRAGMA integrity_check;"), "ok\n");
    // Creating the schema writes no version row.
    EXPECT_EQ(sqltest::sqlite3Cli(dbPath(), "select count(*) from DbVersion;"), "0\n");
}

// Covers zones +01:00, Z, -05:30, +14:00 and -11:00, a fractional time without a zone, and one
// event that lands in Unknown, checking each stored second against python3's independent
// conversion.
TEST_F(TimelineService, SavedRowsReadBackWithPythonTimestamps)
{
    if (!sqltest::haveTool("sqlite3") || !sqltest::haveTool("python3"))
        GTEST_SKIP() << "sqlite3 or python3 not installed";
    struct Row {
        const char* time;
        const char* source;
        const char* table;
        const char* path;
        const char* value;
        const char* stored; // value column as sqlite3 prints it, "" for the Unknown table
    } rows[] = {
        {"2026-12-14T07:00:00+01:00", "dev1", "DailyActivity", "DailyActivity.Sum", "12000", "12000"},
        {"2026-12-14T06:00:00Z", "dev2", "DailyActivity", "DailyActivity.Sum", "5", "5"},
        {"2026-12-13T23:30:00-05:30", "dev1", "RecoveryTime", "RecoveryTime.RecoveryTime", "7200", "7200"},
        {"2026-06-01T12:00:00.750", "dev1", "SleepQualityEstimated", "SleepQualityEstimated.Percentage", "64",
         "64"},
        {"2026-06-01T12:00:00+14:00", "dev1", "StateOfRecoveryEstimated",
         "StateOfRecoveryEstimated.Percentage", "80", "80"},
        {"2026-02-28T22:15:30-11:00", "dev1", "ActivityPerformanceEstimated",
         "ActivityPerformanceEstimated.PerformanceLevel", "3.25", "3.25"},
        {"2026-03-01T00:00:00+00:00", "dev1", "Unknown", "Steps.Count", "1", ""},
    };
    // All seven samples go into one part and one call, each with its own source because the third
    // argument is empty.
    std::vector<ptree> samples;
    for (const auto& r : rows)
        samples.push_back(sample(r.time, r.source, {{r.path, r.value}}));
    // The last argument true stores every row with isPendingUpload 1.
    mService->saveTimelinePart(part(samples), "", "", true);

    // Python's own reading of each time text (a text without zone is UTC).
    std::string script = "import sys, math\nfrom datetime import datetime, timezone\nfor line in sys.stdin:\n"
                         "    d = datetime.fromisoformat(line.strip())\n"
                         "    d = d if d.tzinfo else d.replace(tzinfo=timezone.utc)\n"
                         "    print(math.floor(d.timestamp()))\n";
    std::string input;
    for (const auto& r : rows)
        input += std::string(r.time) + "\n";
    // printf %s feeds python one time text per line; shellQuote keeps the newlines and the quotes
    // inside the script intact.
    auto seconds = sqltest::splitLines(TestSupport::runCommand(
        "printf %s " + sqltest::shellQuote(input) + " | python3 -c " + sqltest::shellQuote(script)));
    // One second per row is required before seconds[i] is indexed below.
    ASSERT_EQ(seconds.size(), std::size(rows));

    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.time);
        // The row is looked up by source and by python's second. A row stored under any other
        // timestamp returns nothing, and the comparison fails. The value column is left out for
        // Unknown, which has none.
        auto found = sqltest::splitLines(sqltest::sqlite3Cli(
            dbPath(), std::string("select timestamp, isPendingUpload, source") +
                          (*r.stored ? ", value" : "") + ", tml from " + r.table + " where source='" +
                          r.source + "' and timestamp=" + seconds[i] + ";"));
        std::string path = r.path;
        // The path is split at its first dot, e.g. "RecoveryTime.RecoveryTime" gives outer and
        // inner "RecoveryTime". The tml keeps the value as a JSON string even when it is numeric,
        // e.g. {"RecoveryTime":{"RecoveryTime":"7200"}}.
        std::string outer = path.substr(0, path.find('.')), inner = path.substr(path.find('.') + 1);
        std::string tml = "{\"" + outer + "\":{\"" + inner + "\":\"" + r.value + "\"}}";
        // Expected row: second|1|source, then value if the table has one, then tml; the 1 is the
        // pending flag from the save.
        std::string expected =
            seconds[i] + "|1|" + r.source + (*r.stored ? std::string("|") + r.stored : "") + "|" + tml;
        EXPECT_EQ(found, std::vector<std::string>{expected});
    }
    EXPECT_EQ(sqltest::sqlite3Cli(dbPath(), "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(TimelineService, PendingFlagClearsAfterUpdateAndUnknownRowsToo)
{
    // Every sample has an empty source and the caller passes "watch", so all rows get source
    // "watch". Two samples share 10:00Z but go to different tables, DailyActivity and Unknown, so
    // neither collides with the other.
    mService->saveTimelinePart(part({sample("2021-01-01T10:00:00Z", "", {{"DailyActivity.Sum", "100"}}),
                                     sample("2021-01-01T10:00:00Z", "", {{"Steps.Count", "1"}}),
                                     sample("2021-01-01T11:00:00Z", "",
                                            {{"ActivityPerformanceEstimated.PerformanceLevel", "2.5"}})}),
                               "", "watch", true);
    Events events;
    mService->getPendingTimelineEvents("watch", &events);
    // One event per sample: DailyActivity, Unknown and ActivityPerformanceEstimated.
    ASSERT_EQ(events.size(), 3u);
    // Grouped by table in name order.
    EXPECT_NE(boost::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(events[0]), nullptr);
    EXPECT_NE(boost::dynamic_pointer_cast<DailyActivityEvent>(events[1]), nullptr);
    EXPECT_NE(boost::dynamic_pointer_cast<UnknownEvent>(events[2]), nullptr);
    for (auto& e : events) {
        // Events read from the pending list report no pending flag even though their rows hold 1,
        // so the explicit setPendingUpload(false) below is what update writes.
        EXPECT_FALSE(e->hasPendingUpload());
        e->setPendingUpload(false);
        boost::system::error_code error;
        // The tml is printed on failure to show which event did not update.
        EXPECT_TRUE(e->update(error)) << e->getTml();
        EXPECT_FALSE(error);
    }
    Events after;
    // After all three updates nothing is left pending for "watch", Unknown row included.
    mService->getPendingTimelineEvents("watch", &after);
    EXPECT_TRUE(after.empty());
    // The skip comes after the service checks, so those still run without sqlite3.
    if (!sqltest::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 not installed: the rows are not read back with it";
    // 1609495200 is 2021-01-01T10:00:00Z and 1609498800 is one hour later; the flag column is now
    // 0.
    EXPECT_EQ(cliRows(dbPath(), "Unknown"),
              std::vector<std::string>{"1609495200|0|watch|{\"Steps\":{\"Count\":\"1\"}}"});
    EXPECT_EQ(
        cliRows(dbPath(), "ActivityPerformanceEstimated"),
        std::vector<std::string>{
            "1609498800|0|watch|2.5|{\"ActivityPerformanceEstimated\":{\"PerformanceLevel\":\"2.5\"}}"});
}

TEST_F(TimelineService, SamplesDifferingOnlyByZone)
{
    // Noon two hours east of UTC and ten o'clock UTC are one instant: one row per source.
    mService->saveTimelinePart(
        part({sample("2021-01-01T12:00:00+02:00", "s", {{"RecoveryTime.RecoveryTime", "1"}}),
              sample("2021-01-01T10:00:00Z", "s", {{"RecoveryTime.RecoveryTime", "2"}}),
              sample("2021-01-01T12:00:00Z", "s", {{"RecoveryTime.RecoveryTime", "3"}})}),
        "", "", true);
    Events events;
    mService->getPendingTimelineEvents("s", &events);
    // 12:00+02:00 and 10:00Z both give second 1609495200 for source "s", so the second insert is
    // ignored; 12:00Z is a separate row, which makes two.
    ASSERT_EQ(events.size(), 2u);
    std::map<std::string, int> byTime;
    for (auto& e : events)
        byTime[e->getTimeISO8601()] = e->getValue();
    EXPECT_EQ(byTime, (std::map<std::string, int>{{"2021-01-01T10:00:00+00:00", 1},
                                                  {"2021-01-01T12:00:00+00:00", 3}}));

    // From the web service (flag cleared) the later text of the same instant replaces the row.
    mService->saveTimelinePart(
        part({sample("2021-01-01T10:00:00Z", "s", {{"RecoveryTime.RecoveryTime", "2"}})}), "", "", false);
    events.clear();
    mService->getPendingTimelineEvents("s", &events);
    // Only the 12:00Z row, untouched by the replace, is still pending.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getTimeISO8601(), "2021-01-01T12:00:00+00:00");
}

TEST_F(TimelineService, InsertKeepsAndReplaceOverwrites)
{
    // Times without a zone are read as UTC. "Other" has no table of its own, so that sample goes
    // to Unknown.
    auto p = part({sample("2021-05-05T05:05:05", "s", {{"SleepQualityEstimated.Percentage", "50"}}),
                   sample("2021-05-06T05:05:05", "s", {{"Other", "x"}})});
    mService->saveTimelinePart(p, "", "", true);
    auto changed = part({sample("2021-05-05T05:05:05", "s", {{"SleepQualityEstimated.Percentage", "60"}}),
                         sample("2021-05-06T05:05:05", "s", {{"Other", "y"}})});
    // A second save with the flag set goes through insert, so both existing rows keep their first
    // contents.
    mService->saveTimelinePart(changed, "", "", true);
    Events events;
    mService->getPendingTimelineEvents("s", &events);
    ASSERT_EQ(events.size(), 2u);
    // The SleepQualityEstimated event comes before the Unknown one, following the table name
    // order.
    EXPECT_EQ(events[0]->getValue(), 50);
    EXPECT_EQ(events[1]->getTml(), "{\"Other\":\"x\"}");

    // The same part saved with the flag off replaces both rows with the new values and flag 0, so
    // nothing stays pending.
    mService->saveTimelinePart(changed, "", "", false);
    events.clear();
    mService->getPendingTimelineEvents("s", &events);
    EXPECT_TRUE(events.empty());
    if (!sqltest::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 not installed: the rows are not read back with it";
    // 1620191105 is 2021-05-05T05:05:05 UTC; the Unknown row is exactly 86400 seconds later, at
    // 1620277505.
    EXPECT_EQ(
        cliRows(dbPath(), "SleepQualityEstimated"),
        std::vector<std::string>{"1620191105|0|s|60|{\"SleepQualityEstimated\":{\"Percentage\":\"60\"}}"});
    EXPECT_EQ(cliRows(dbPath(), "Unknown"), std::vector<std::string>{"1620277505|0|s|{\"Other\":\"y\"}"});
}

TEST_F(TimelineService, SampleSkippingRules)
{
    // Captures log lines so each skip reason can be counted below.
    sqltest::LogCapture log;
    // One sample carrying two known events; the expectations show it is saved once, as
    // ActivityPerformanceEstimated.
    ptree both =
        sample("2021-01-01T00:00:00", "own",
               {{"ActivityPerformanceEstimated.PerformanceLevel", "1.5"}, {"DailyActivity.Sum", "10"}});
    ptree valueAndChildren = sample("2021-01-01T00:00:01", "own", {{"A.B", "1"}});
    // put_value gives node A a value of its own next to its child B; the service reports this as
    // unparsable events.
    valueAndChildren.get_child("Events.A").put_value("text");
    ptree eventsWithValue = sample("2021-01-01T00:00:02", "own", {{"A", "1"}});
    // Here the Events node itself carries a value next to its child.
    eventsWithValue.get_child("Events").put_value("text");

    // Seven samples in order: no time, no source with an empty caller source, no Events child, the
    // two malformed ones, the double event, and a bare RecoveryTime value.
    mService->saveTimelinePart(
        part({sample("", "own", {{"DailyActivity.Sum", "1"}}),
              sample("2021-01-01T00:00:00", "", {{"DailyActivity.Sum", "1"}}),
              sample("2021-01-01T00:00:00", "own", {}, false), valueAndChildren, eventsWithValue, both,
              sample("2021-01-01T00:00:03", "own", {{"RecoveryTime", "5"}})}),
        "", "", true);
    // Two skips for missing mandatory data: the sample without a time and the one without a
    // source.
    EXPECT_EQ(
        log.matching("[INFO] TimelineSqlService::saveTimelinePart: Skipping sample, missing mandatory data")
            .size(),
        2u);
    // The sample built with withEvents false.
    EXPECT_EQ(
        log.matching("[INFO] TimelineSqlService::saveTimelinePart: Skipping sample, missing events").size(),
        1u);
    // The log quotes the sample's time text and source exactly as given.
    EXPECT_EQ(
        log.matching("[ERROR] TimelineSqlService::saveTimelinePart: failed to parse events in sample (date: "
                     "2021-01-01T00:00:01, source: own)")
            .size(),
        1u);
    // Matched without the level and function prefix.
    EXPECT_EQ(
        log.matching("failed to parse events in sample (date: 2021-01-01T00:00:02, source: own)").size(), 1u);
    EXPECT_EQ(log.matching("[DEBUG] Saving ActivityPerformanceEstimated event 2021-01-01T00:00:00").size(),
              1u);
    // "RecoveryTime" with a plain value and no RecoveryTime child is stored as an UnknownEvent.
    EXPECT_EQ(log.matching("[DEBUG] Saving UnknownEvent 2021-01-01T00:00:03").size(), 1u);

    Events events;
    mService->getPendingTimelineEvents("own", &events);
    // Only the double-event sample and the bare RecoveryTime sample are stored.
    ASSERT_EQ(events.size(), 2u);
    auto ape = boost::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(events[0]);
    ASSERT_NE(ape, nullptr);
    // The cast pointer's getValue returns the stored double 1.5.
    EXPECT_EQ(ape->getValue(), 1.5);
    // The daily-activity value lives on only in the JSON text.
    EXPECT_EQ(ape->getTml(), "{\"ActivityPerformanceEstimated\":{\"PerformanceLevel\":\"1.5\"},"
                             "\"DailyActivity\":{\"Sum\":\"10\"}}");
    EXPECT_NE(boost::dynamic_pointer_cast<UnknownEvent>(events[1]), nullptr);
    EXPECT_EQ(events[1]->getTml(), "{\"RecoveryTime\":\"5\"}");
}

TEST_F(TimelineService, CallerSourceReplacesTheSamples)
{
    // The caller source "given" overrides "own" on the first sample and fills in the empty source
    // on the second.
    mService->saveTimelinePart(part({sample("2021-01-01T00:00:00", "own", {{"DailyActivity.Sum", "1"}}),
                                     sample("2021-01-02T00:00:00", "", {{"DailyActivity.Sum", "2"}})}),
                               "", "given", true);
    Events own, given;
    mService->getPendingTimelineEvents("own", &own);
    mService->getPendingTimelineEvents("given", &given);
    EXPECT_TRUE(own.empty());
    EXPECT_EQ(given.size(), 2u);
}

TEST_F(TimelineService, BadValuesSkipOnlyTheirSample)
{
    sqltest::LogCapture log;
    // stored says whether the value is accepted; the expected event count is summed from it.
    struct Case {
        const char* path;
        const char* value;
        bool stored;
    } cases[] = {
        {"DailyActivity.Sum", "12abc", false},
        {"DailyActivity.Sum", "-5", false},
        {"DailyActivity.Sum", "4294967296", false},
        {"DailyActivity.Sum", "2147483648", false},
        {"DailyActivity.Sum", "", false},
        {"DailyActivity.Sum", " 42 ", true},
        {"DailyActivity.Sum", "2147483647", true},
        {"ActivityPerformanceEstimated.PerformanceLevel", "nan", false},
        {"ActivityPerformanceEstimated.PerformanceLevel", "1e999", false},
        {"ActivityPerformanceEstimated.PerformanceLevel", "1,5", false},
        {"ActivityPerformanceEstimated.PerformanceLevel", "-0.5", true},
        {"ActivityPerformanceEstimated.PerformanceLevel", "1e3", true},
    };
    std::vector<ptree> samples;
    // Each case gets its own second so no two samples share the (timestamp, source) key; a
    // collision would be ignored by insert and counted as a rejection.
    int second = 0;
    for (const auto& c : cases) {
        char time[32];
        // %02d gives seconds 00 through 11 for the twelve cases.
        std::snprintf(time, sizeof time, "2021-01-01T00:00:%02d", second++);
        samples.push_back(sample(time, "s", {{c.path, c.value}}));
    }
    mService->saveTimelinePart(part(samples), "", "", true);

    Events events;
    mService->getPendingTimelineEvents("s", &events);
    size_t expected = 0;
    // Adding the bools counts the accepted cases: " 42 ", 2147483647, "-0.5" and "1e3", so 4.
    for (const auto& c : cases)
        expected += c.stored;
    EXPECT_EQ(events.size(), expected);
    // Each of the other eight logs one invalid-value error; the accepted samples around them are
    // still stored, so a bad value skips only its own sample.
    EXPECT_EQ(
        log.matching("[ERROR] TimelineSqlService::saveTimelinePart: Skipping sample, invalid value").size(),
        std::size(cases) - expected);
    // The first case, at second 00, logs its value in quotes along with its date and source.
    EXPECT_EQ(
        log.matching("[ERROR] TimelineSqlService::saveTimelinePart: Skipping sample, invalid value '12abc' "
                     "(date: 2021-01-01T00:00:00, source: s)")
            .size(),
        1u);
}

TEST_F(TimelineService, EventsFromTextCarryTheirTimePoint)
{
    // Noon at +02:00 is 10:00 UTC.
    mService->saveTimelinePart(part({sample("2021-01-01T12:00:00+02:00", "s", {{"DailyActivity.Sum", "1"}})}),
                               "", "", true);
    Events events;
    mService->getPendingTimelineEvents("s", &events);
    ASSERT_EQ(events.size(), 1u);
    // The expected time point is 10:00 UTC.
    const boost::posix_time::ptime expected(boost::gregorian::date(2021, 1, 1), boost::posix_time::hours(10));
    EXPECT_EQ(events[0]->getTimestamp(), expected);
    // A give-up age measured on the time point now finds old events.
    auto age = boost::posix_time::second_clock::universal_time() - events[0]->getTimestamp();
    // 8760 hours is 365 days, so an event from 2021 must be older than that.
    EXPECT_GT(age.hours(), 8760);
    // An event built directly from the same text gets the same time point, with no database
    // involved.
    DailyActivityEvent fromSample("2021-01-01T12:00:00+02:00", "s", 1, "{}");
    EXPECT_EQ(fromSample.getTimestamp(), expected);
    // Text that cannot be read as a time gives not_a_date_time rather than throwing.
    EXPECT_TRUE(DailyActivityEvent("garbage", "s", 1, "{}").getTimestamp().is_not_a_date_time());
}

TEST_F(TimelineService, WriteFailuresReportTheSqlError)
{
    sqltest::LogCapture log;
    // Replace with a time SQLite cannot read: the not-null rule refuses the row.
    mService->saveTimelinePart(
        part({sample("yesterday", "s", {{"DailyActivity.Sum", "1"}}), sample("yesterday", "s", {{"X", "1"}}),
              sample("yesterday", "s", {{"ActivityPerformanceEstimated.PerformanceLevel", "1"}}),
              sample("2021-01-01", "s", {{"DailyActivity.Sum", "1"}})}),
        "", "", false);
    // sqlite3_errstr gives SQLite's message text for the primary code, which the log lines
    // contain.
    const std::string constraint = sqlite3_errstr(SQLITE_CONSTRAINT);
    EXPECT_EQ(log.matching("[ERROR] TimelineSqlService::_replace: " + constraint).size(), 1u);
    EXPECT_EQ(log.matching("[ERROR] UnknownEvent::replace: " + constraint).size(), 1u);
    EXPECT_EQ(log.matching("[ERROR] ActivityPerformanceEstimatedEvent::replace: " + constraint).size(), 1u);
    EXPECT_EQ(log.matching("[ERROR] TimelineSqlService::saveTimelinePart: Failed to save event").size(), 3u);

    // Used directly, an event reports a failed replace through its error_code and a false return
    // instead of an exception.
    boost::shared_ptr<TimelineEvent> e(new UnknownEvent("yesterday", "s", "{}"));
    e->setPendingUpload(false);
    boost::system::error_code error;
    EXPECT_FALSE(e->replace(error));
    EXPECT_EQ(error, SQLService::make_sql_error_code(SQLITE_CONSTRAINT));
    // Insert of the same skips silently.
    error.clear();
    EXPECT_TRUE(e->insert(error));
    EXPECT_FALSE(error);
    // Delete returns true even though no row matches.
    EXPECT_TRUE(e->del(error));

    // The last sample after the failures is stored.
    if (!sqltest::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 not installed: the rows are not read back with it";
    // A bare date "2021-01-01" is read as midnight UTC, 1609459200, which is 36000 seconds before
    // 1609495200; the flag is 0 because the save passed false.
    EXPECT_EQ(cliRows(dbPath(), "DailyActivity"),
              std::vector<std::string>{"1609459200|0|s|1|{\"DailyActivity\":{\"Sum\":\"1\"}}"});
}

TEST_F(TimelineService, SelectAndLookupErrors)
{
    sqltest::LogCapture log;
    // DbVersion is not a timeline table, so the lookup throws std::out_of_range.
    EXPECT_THROW(mService->getTimelineTable("DbVersion"), std::out_of_range);
    auto table = mService->getTimelineTable("DailyActivity");
    Events rows;
    boost::system::error_code error;
    // With no time (boost::none) and a source, _select returns false, sets SQLITE_MISUSE and logs
    // once.
    EXPECT_FALSE(mService->_select(table, boost::none, std::string("s"), &rows, error));
    EXPECT_EQ(error, SQLService::make_sql_error_code(SQLITE_MISUSE));
    EXPECT_EQ(log.matching("[ERROR] TimelineSqlService::_select: ").size(), 1u);

    // An empty source answers nothing.
    mService->saveTimelinePart(part({sample("2021-01-01", "s", {{"DailyActivity.Sum", "1"}})}), "", "", true);
    // A pending row exists for "s", yet the empty source returns none.
    mService->getPendingTimelineEvents("", &rows);
    EXPECT_TRUE(rows.empty());

    // An empty part stores nothing and logs nothing.
    log.clear();
    mService->saveTimelinePart(ptree(), "", "", true);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(TimelineService, ToPtreeGivesBackTheEvents)
{
    ptree events;
    events.put("StateOfRecoveryEstimated.Percentage", "80");
    events.put("Zeta", "1");
    // A double quote in a value checks that it survives the JSON text and back.
    events.put("Alpha.Beta", "x\"y");
    ptree s;
    s.put("TimeISO8601", "2021-01-01T00:00:00");
    s.add_child("Events", events);
    // s has no Source key, so "dev" supplies it.
    mService->saveTimelinePart(part({s}), "", "dev", true);
    Events out;
    mService->getPendingTimelineEvents("dev", &out);
    ASSERT_EQ(out.size(), 1u);
    ptree back;
    // back holds unrelated content; after toPtree it equals events exactly, so the old key must be
    // gone.
    back.put("old", "content");
    ASSERT_TRUE(out[0]->toPtree(back));
    EXPECT_EQ(back, events);

    sqltest::LogCapture log;
    // Malformed tml: toPtree returns false, logs once, and leaves its target untouched.
    StateOfRecoveryEstimatedEvent broken("2021-01-01", "dev", 1, "{not json");
    ptree untouched;
    untouched.put("keep", "1");
    EXPECT_FALSE(broken.toPtree(untouched));
    EXPECT_EQ(untouched.get<std::string>("keep"), "1");
    EXPECT_EQ(log.matching("[ERROR] TimelineEvent::toPtree: ").size(), 1u);
    ptree empty;
    empty.put("x", "y");
    // "{}" turns the target into an empty tree and still returns true.
    EXPECT_TRUE(StateOfRecoveryEstimatedEvent("2021-01-01", "dev", 1, "{}").toPtree(empty));
    EXPECT_TRUE(empty.empty());
}

TEST(TimelineServiceStart, UnopenableDatabaseLeavesNoInstanceAndRetries)
{
    sqltest::ScratchDir dir;
    // The directory does not exist, so the database cannot be opened and appInstance throws.
    Vermila::LogLibrary::appInstance()->setDataPath((dir.path() / "missing" / "dir").string());
    EXPECT_THROW(TimelineSqlService::appInstance(), SQLService::SqlServiceException);
    // The failed call kept no instance, so this call, with a usable path, creates the service and
    // its file.
    Vermila::LogLibrary::appInstance()->setDataPath(dir.path().string());
    EXPECT_NE(TimelineSqlService::appInstance(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "timeline.db"));
}

// Each sample is its own commit; the database is in WAL mode, so a commit does not wait for the
// disk. A database written before in the rollback-journal mode opens with its rows and is
// switched; the log lies beside it while it is open.
TEST(TimelineServiceFile, ExistingDatabaseIsSwitchedToWriteAheadLog)
{
    if (!sqltest::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 not installed: no database in the old mode can be made";
    sqltest::ScratchDir dir;
    const std::string db = dir.file("timeline.db");
    // The schema and one pending row for source "old" are written by the sqlite3 tool, which
    // leaves the default delete journal mode.
    sqltest::sqlite3Cli(db, std::string(kTimelineSchema) +
                                "insert into DailyActivity values "
                                "(1609459200,1,'old',5,'{\"DailyActivity\":{\"Sum\":\"5\"}}');");
    ASSERT_EQ(sqltest::sqlite3Cli(db, "PRAGMA journal_mode;"), "delete\n");

    Vermila::LogLibrary::appInstance()->setDataPath(dir.path().string());
    TimelineSqlService* service = TimelineSqlService::appInstance();
    Events pending;
    // The row written by the other program is read back as pending.
    service->getPendingTimelineEvents("old", &pending);
    ASSERT_EQ(pending.size(), 1u);
    // 02:00 at +02:00 is midnight UTC, 1609459200, the same second as the old row, but the source
    // "new" differs, so both rows are kept.
    service->saveTimelinePart(part({sample("2021-01-01T02:00:00+02:00", "", {{"DailyActivity.Sum", "7"}})}),
                              "", "new", true);
    // The -wal file exists while the service holds the database open.
    EXPECT_TRUE(std::filesystem::exists(db + "-wal"));
    // The journal mode is stored in the file itself, so a separate sqlite3 process reports wal.
    EXPECT_EQ(sqltest::sqlite3Cli(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(cliRows(db, "DailyActivity"),
              (std::vector<std::string>{"1609459200|1|new|7|{\"DailyActivity\":{\"Sum\":\"7\"}}",
                                        "1609459200|1|old|5|{\"DailyActivity\":{\"Sum\":\"5\"}}"}));
}

// A "timeline.db" that is another program's database, or no database at all, is refused with
// the SQL error, and the file keeps every byte: no timeline table is added to it and it is not
// moved aside. An empty database file is taken and given the schema.
TEST(TimelineServiceFile, ForeignOrCorruptDatabaseIsRefusedAndLeftAsItIs)
{
    struct Case {
        const char* name;
        const char* sql; // run on a new database; null: write `bytes` instead
        const char* bytes;
        bool refused;
    };
    // The refused cases come first; each throw leaves no instance, so the next appInstance call
    // opens the next case's file.
    const Case cases[] = {
        {"foreign", "create table contacts (name text, phone text); insert into contacts values ('a', '1');",
         nullptr, true},
        {"corrupt", nullptr, "SQLite format 3\\0 but nothing after it is a database page", true},
        {"empty database", "pragma user_version = 0;", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so each case opens its own timeline.db.
        sqltest::ScratchDir dir;
        const std::filesystem::path db = dir.path() / "timeline.db";
        if (c.sql) {
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(handle);
        } else {
            // The temporary stream is closed at the end of the statement, before the file is read
            // back.
            std::ofstream(db, std::ios::binary) << c.bytes;
        }
        const auto readAll = [&db] { return TestSupport::readFileText(db); };
        // The whole file is kept so the refused cases can be compared byte for byte afterwards.
        const std::string before = readAll();

        Vermila::LogLibrary::appInstance()->setDataPath(dir.path().string());
        if (c.refused) {
            EXPECT_THROW(TimelineSqlService::appInstance(), SQLService::SqlServiceException);
            EXPECT_EQ(readAll(), before);
            // No -wal file either, so the journal mode was not switched.
            EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
        } else {
            ASSERT_NE(TimelineSqlService::appInstance(), nullptr);
            Events pending;
            // The empty database has been given the schema; a query on it succeeds and finds
            // nothing.
            TimelineSqlService::appInstance()->getPendingTimelineEvents("any", &pending);
            EXPECT_TRUE(pending.empty());
        }
    }
}
