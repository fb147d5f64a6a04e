// The timeline tables on their own connection: insert, replace, update, delete and the pending
// select, including texts that name one instant in different zones, and closing and reopening.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <typeinfo>

#include "SQLservices/TimelineEvent.h"
#include "SQLservices/TimelineSqlSchema.h"
#include "SQLservices/TimelineTime.h"
#include "SqlTestSupport.h"

using namespace TimelineSQLService;
using SQLService::SqlService;
using SQLService::SqlServiceException;

namespace
{

using Events = std::vector<boost::shared_ptr<TimelineEvent>>;

// One connection with the timeline schema and its six event tables. Tables go before the
// connection closes, as their statements belong to it.
class TimelineDb
{
  public:
    // A temporary SqlService opens the file into mDb and runs the timeline schema on it. The
    // Unknown table gets 4 columns because it has no value column; the others get 5.
    explicit TimelineDb(const std::string& path)
    {
        SqlService().init(path.c_str(), kTimelineSchema, &mDb);
        for (auto [name, columns] : {std::pair{kUnknownTable, 4},
                                     {kActivityPerformanceEstimatedTable, 5},
                                     {kStateOfRecoveryEstimatedTable, 5},
                                     {kSleepQualityEstimatedTable, 5},
                                     {kRecoveryTimeTable, 5},
                                     {kDailyActivityTable, 5}})
            mTables[name] = std::make_unique<TimelineTable>(mDb, name, static_cast<uint8_t>(columns));
    }
    // The tables are destroyed first because their prepared statements belong to mDb;
    // sqlite3_close fails while any statement remains, and the EXPECT reports that.
    ~TimelineDb()
    {
        mTables.clear();
        EXPECT_EQ(sqlite3_close(mDb), SQLITE_OK) << "a statement outlived its tables";
    }
    // at() throws for a name not registered in the constructor.
    TimelineTable& operator[](const std::string& name) { return *mTables.at(name); }
    sqlite3* db() const { return mDb; }

    // "timestamp|isPendingUpload|source|value...|tml" rows of a table, ordered.
    std::vector<std::string> rows(const std::string& table)
    {
        // Reads over the same connection, so rows written through the tables are visible without
        // reopening.
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        std::string sql =
            "select * from " + table + (table == kDbVersionTable ? "" : " order by timestamp, source");
        EXPECT_EQ(sqlite3_prepare_v2(mDb, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (i)
                    row += "|";
                const unsigned char* text = sqlite3_column_text(s, i);
                // A NULL column is printed as "NULL".
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        // Finalized here so the destructor's close succeeds.
        sqlite3_finalize(s);
        return out;
    }

  private:
    sqlite3* mDb = nullptr;
    std::map<std::string, std::unique_ptr<TimelineTable>> mTables;
};

// The flag is set after construction, and the event comes back through the base pointer the tables
// take.
template <typename E, typename... Args> boost::shared_ptr<TimelineEvent> make(bool pending, Args... args)
{
    boost::shared_ptr<TimelineEvent> e(new E(args...));
    e->setPendingUpload(pending);
    return e;
}

// An event made from a time point, as only the time-point constructor does.
class PointEvent : public TimelineEvent
{
  public:
    // The time-point constructor; getTable returns null because this event is only ever handed to
    // a table directly.
    PointEvent(const boost::posix_time::ptime& time, const std::string& source)
        : TimelineEvent(time, source, 0, "{}", true)
    {
    }
    boost::shared_ptr<TimelineTable> getTable() override { return nullptr; }
};

// Appends the rows of source whose pending flag equals flag; passing false lists rows that are not
// pending.
Events pending(TimelineTable& table, const std::string& source, bool flag = true)
{
    Events out;
    table.sqlSelect(flag, source, &out);
    return out;
}

} // namespace

TEST(TimelineTable, InsertReplaceUpdateTable)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    // Steps run in order on one table, and each one's expected rows depend on the steps before it.
    auto& t = db[kDailyActivityTable];
    // 2021-01-01T10:00:00Z is 1609495200.
    struct Step {
        const char* what;
        char op; // i insert, r replace, u update (with flag), v update (value only)
        const char* time;
        const char* source;
        int value;
        bool flag;
        std::vector<std::string> expected;
    } steps[] = {
        {"first insert", 'i', "2021-01-01T10:00:00", "s", 10, true, {"1609495200|1|s|10|{}"}},
        {"insert again is ignored", 'i', "2021-01-01T10:00:00", "s", 99, false, {"1609495200|1|s|10|{}"}},
        {"same instant in another zone collides",
         'i',
         "2021-01-01T12:00:00+02:00",
         "s",
         77,
         true,
         {"1609495200|1|s|10|{}"}},
        {"other source is another row",
         'i',
         "2021-01-01T12:00:00+02:00",
         "t",
         5,
         true,
         {"1609495200|1|s|10|{}", "1609495200|1|t|5|{}"}},
        {"replace overwrites whole row",
         'r',
         "2021-01-01T10:00:00Z",
         "s",
         11,
         false,
         {"1609495200|0|s|11|{}", "1609495200|1|t|5|{}"}},
        {"update with flag",
         'u',
         "2021-01-01T11:00:00+01:00",
         "t",
         6,
         false,
         {"1609495200|0|s|11|{}", "1609495200|0|t|6|{}"}},
        {"update without flag changes only value",
         'v',
         "2021-01-01T10:00:00",
         "s",
         12,
         true,
         {"1609495200|0|s|12|{}", "1609495200|0|t|6|{}"}},
        {"flag form again after value form",
         'u',
         "2021-01-01T10:00:00",
         "s",
         13,
         true,
         {"1609495200|1|s|13|{}", "1609495200|0|t|6|{}"}},
        {"update without a row changes nothing",
         'u',
         "2022-01-01T10:00:00",
         "s",
         1,
         true,
         {"1609495200|1|s|13|{}", "1609495200|0|t|6|{}"}},
        {"unreadable time: insert skips silently",
         'i',
         "yesterday",
         "s",
         1,
         true,
         {"1609495200|1|s|13|{}", "1609495200|0|t|6|{}"}},
    };
    // SCOPED_TRACE names the failing step.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        boost::shared_ptr<TimelineEvent> e(new DailyActivityEvent(s.time, s.source, s.value, "{}"));
        // The 'v' step leaves the flag unset, so update writes only the value, leaving s's flag 0
        // at step seven.
        if (s.op != 'v')
            e->setPendingUpload(s.flag);
        switch (s.op) {
        case 'i':
            t.sqlInsert(e);
            break;
        case 'r':
            t.sqlReplace(e);
            break;
        // Both 'u' and 'v' call sqlUpdate; the difference is only whether the flag was set.
        default:
            t.sqlUpdate(e);
            break;
        }
        // The whole table is compared after every step, so a write to the wrong row also shows up.
        EXPECT_EQ(db.rows(kDailyActivityTable), s.expected);
    }
    // An unreadable time cannot be replaced either: the not-null rule refuses it.
    try {
        // Arguments are passed as std::string so make forwards the types the constructor takes.
        t.sqlReplace(
            make<DailyActivityEvent>(true, std::string("yesterday"), std::string("s"), 1, std::string("{}")));
        FAIL();
    } catch (const SqlServiceException& e) {
        // The low 8 bits of an extended result code hold the primary code, so a not-null failure
        // compares equal to SQLITE_CONSTRAINT.
        EXPECT_EQ(e.code().value() & 0xff, SQLITE_CONSTRAINT);
    }
}

TEST(TimelineTable, EveryTableShapeWritesAndReadsBack)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    // 05:06:07 at +01:30 is 03:36:07 UTC; the .500 fraction is dropped, giving 1614828967.
    const std::string time = "2021-03-04T05:06:07.500+01:30";
    struct Case {
        const char* table;
        boost::shared_ptr<TimelineEvent> event;
        const char* row;
    } cases[] = {
        {kUnknownTable, make<UnknownEvent>(true, time, std::string("src"), std::string("{\"X\":\"1\"}")),
         "1614828967|1|src|{\"X\":\"1\"}"},
        {kActivityPerformanceEstimatedTable,
         make<ActivityPerformanceEstimatedEvent>(true, time, std::string("src"), 2.5, std::string("{}")),
         "1614828967|1|src|2.5|{}"},
        {kStateOfRecoveryEstimatedTable,
         make<StateOfRecoveryEstimatedEvent>(true, time, std::string("src"), 80, std::string("{}")),
         "1614828967|1|src|80|{}"},
        {kSleepQualityEstimatedTable,
         make<SleepQualityEstimatedEvent>(true, time, std::string("src"), 70, std::string("{}")),
         "1614828967|1|src|70|{}"},
        {kRecoveryTimeTable, make<RecoveryTimeEvent>(true, time, std::string("src"), 3600, std::string("{}")),
         "1614828967|1|src|3600|{}"},
        {kDailyActivityTable,
         make<DailyActivityEvent>(true, time, std::string("src"), 12345, std::string("{}")),
         "1614828967|1|src|12345|{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // One row per table, since each case writes to a different table.
        db[c.table].sqlInsert(c.event);
        EXPECT_EQ(db.rows(c.table), std::vector<std::string>{c.row});

        Events back = pending(db[c.table], "src");
        ASSERT_EQ(back.size(), 1u);
        // Read back as UTC with "+00:00" and no fraction.
        EXPECT_EQ(back[0]->getTimeISO8601(), "2021-03-04T03:36:07+00:00");
        EXPECT_EQ(back[0]->getSource(), "src");
        EXPECT_EQ(back[0]->getTml(), c.event->getTml());
        // The flag reads as false even though the row holds 1.
        EXPECT_FALSE(back[0]->hasPendingUpload());
        const TimelineEvent& readBack = *back[0];
        const TimelineEvent& written = *c.event;
        // typeid on references gives the dynamic class, so the reader must build the same class
        // the test wrote.
        EXPECT_EQ(typeid(readBack), typeid(written));
        if (auto ape = boost::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(back[0])) {
            // The double lives in the class's own getValue; the base getValue returns -1.
            EXPECT_EQ(ape->getValue(), 2.5);
            EXPECT_EQ(back[0]->getValue(), -1);
        } else if (c.table != std::string(kUnknownTable)) {
            EXPECT_EQ(back[0]->getValue(), c.event->getValue());
        }
        // Events read back carry their time point as well.
        EXPECT_EQ(timelineTimeText(back[0]->getTimestamp()), "2021-03-04T03:36:07");

        // The row is pending, so none match false; another source matches nothing.
        EXPECT_TRUE(pending(db[c.table], "src", false).empty());
        EXPECT_TRUE(pending(db[c.table], "other").empty());
    }
}

TEST(TimelineTable, UpdateClearsThePendingFlagInEveryTable)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    // 05:06:07Z is 1614834367, 5400 seconds after the +01:30 time of the previous test.
    const std::string time = "2021-03-04T05:06:07Z";
    boost::shared_ptr<TimelineEvent> events[] = {
        make<UnknownEvent>(true, time, std::string("src"), std::string("{}")),
        make<ActivityPerformanceEstimatedEvent>(true, time, std::string("src"), 1.75, std::string("{}")),
        make<StateOfRecoveryEstimatedEvent>(true, time, std::string("src"), 80, std::string("{}")),
        make<SleepQualityEstimatedEvent>(true, time, std::string("src"), 70, std::string("{}")),
        make<RecoveryTimeEvent>(true, time, std::string("src"), 3600, std::string("{}")),
        make<DailyActivityEvent>(true, time, std::string("src"), 12345, std::string("{}")),
    };
    const char* tables[] = {kUnknownTable,
                            kActivityPerformanceEstimatedTable,
                            kStateOfRecoveryEstimatedTable,
                            kSleepQualityEstimatedTable,
                            kRecoveryTimeTable,
                            kDailyActivityTable};
    // Both arrays have six entries in matching order.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(tables[i]);
        auto& table = db[tables[i]];
        table.sqlInsert(events[i]);
        Events back = pending(table, "src");
        ASSERT_EQ(back.size(), 1u);
        // As the uploader does: an event read back, flag cleared, updated. The Unknown table has
        // no value column; its rows must still leave the pending list.
        back[0]->setPendingUpload(false);
        table.sqlUpdate(back[0]);
        EXPECT_TRUE(pending(table, "src").empty());
        ASSERT_EQ(pending(table, "src", false).size(), 1u);
        // 13 characters are the 10-digit timestamp, the flag and two separators.
        std::string row = db.rows(tables[i]).at(0);
        EXPECT_EQ(row.substr(0, 13), "1614834367|0|") << row;
    }
    // The real value survives an update of an event read back.
    EXPECT_EQ(db.rows(kActivityPerformanceEstimatedTable).at(0), "1614834367|0|src|1.75|{}");
    // An Unknown event without a flag has nothing to write.
    boost::shared_ptr<TimelineEvent> noFlag(new UnknownEvent(time, "src", "{}"));
    // The row is unchanged by this call.
    EXPECT_NO_THROW(db[kUnknownTable].sqlUpdate(noFlag));
    EXPECT_EQ(db.rows(kUnknownTable).at(0), "1614834367|0|src|{}");
}

TEST(TimelineTable, PendingSelectAppendsAndSkipsNothingElse)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    auto& t = db[kRecoveryTimeTable];
    // Days 01 to 03 for source "a", pending except day 02; source "b" shares day 01 but is a
    // separate row.
    for (int i = 0; i < 3; ++i)
        t.sqlInsert(make<RecoveryTimeEvent>(i != 1, "2021-01-0" + std::to_string(i + 1) + "T00:00:00",
                                            std::string("a"), i, std::string("{}")));
    t.sqlInsert(make<RecoveryTimeEvent>(true, std::string("2021-01-01T00:00:00"), std::string("b"), 9,
                                        std::string("{}")));

    Events out;
    // The sentinel is never inserted; it stays first, which shows sqlSelect appends to the vector
    // instead of clearing it.
    boost::shared_ptr<TimelineEvent> sentinel(new RecoveryTimeEvent("x", "y", 1, "{}"));
    out.push_back(sentinel);
    t.sqlSelect(true, "a", &out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], sentinel);
    // A set, because the order within one select is not checked.
    std::set<std::string> times{out[1]->getTimeISO8601(), out[2]->getTimeISO8601()};
    EXPECT_EQ(times, (std::set<std::string>{"2021-01-01T00:00:00+00:00", "2021-01-03T00:00:00+00:00"}));
    // A second call appends the same events again.
    t.sqlSelect(true, "a", &out);
    // 3 + 2: the same two pending rows again.
    EXPECT_EQ(out.size(), 5u);
}

TEST(TimelineTable, DeleteMatchesTheTimePoint)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    auto& t = db[kSleepQualityEstimatedTable];
    t.sqlInsert(make<SleepQualityEstimatedEvent>(true, std::string("2021-01-01T12:00:00+02:00"),
                                                 std::string("s"), 1, std::string("{}")));
    t.sqlInsert(make<SleepQualityEstimatedEvent>(true, std::string("2021-01-01T12:00:00+02:00"),
                                                 std::string("t"), 1, std::string("{}")));
    // A time point that is not set matches no row.
    boost::shared_ptr<TimelineEvent> unset(new PointEvent(boost::posix_time::ptime(), "s"));
    EXPECT_NO_THROW(t.sqlDelete(unset));
    EXPECT_EQ(db.rows(kSleepQualityEstimatedTable).size(), 2u);
    // The same instant written in UTC removes the row of that source only.
    t.sqlDelete(make<SleepQualityEstimatedEvent>(true, std::string("2021-01-01T10:00:00Z"), std::string("s"),
                                                 0, std::string("")));
    EXPECT_EQ(db.rows(kSleepQualityEstimatedTable), std::vector<std::string>{"1609495200|1|t|1|{}"});
}

TEST(TimelineTable, RowsSurviveCloseAndReopenWithFreshStatements)
{
    sqltest::ScratchDir dir;
    const std::string path = dir.file("timeline.db");
    const std::string other = dir.file("other.db");
    // The file persists across rounds and each round writes a new second, so each table holds
    // round + 1 rows.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TimelineDb db(path);
        // A second connection open at the same time writes to its own file with its own
        // statements.
        TimelineDb second(other);
        // Seconds 00, 01 and 02.
        auto time = "2021-01-01T00:00:0" + std::to_string(round) + "Z";
        db[kUnknownTable].sqlInsert(make<UnknownEvent>(true, time, std::string("s"), std::string("{}")));
        db[kActivityPerformanceEstimatedTable].sqlInsert(
            make<ActivityPerformanceEstimatedEvent>(true, time, std::string("s"), 0.5, std::string("{}")));
        second[kUnknownTable].sqlInsert(make<UnknownEvent>(true, time, std::string("o"), std::string("{}")));
        EXPECT_EQ(db.rows(kUnknownTable).size(), static_cast<size_t>(round + 1));
        EXPECT_EQ(pending(db[kActivityPerformanceEstimatedTable], "s").size(),
                  static_cast<size_t>(round + 1));
        // The other file has only source "o".
        EXPECT_EQ(pending(second[kUnknownTable], "s").size(), 0u);
        EXPECT_EQ(second.rows(kUnknownTable).size(), static_cast<size_t>(round + 1));
    }
}

TEST(TimelineTable, WrongEventClassIsAnSqlError)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    auto daily =
        make<DailyActivityEvent>(true, std::string("2021-01-01"), std::string("s"), 1, std::string("{}"));
    // A DBInfoEvent is not a timeline event; a timeline table refuses it with an
    // SqlServiceException.
    boost::shared_ptr<SQLService::Event> version(new DBInfoEvent(3, 1));
    EXPECT_THROW(db[kDailyActivityTable].sqlInsert(version), SqlServiceException);
    // An event of another timeline class is also refused, on insert and on update.
    EXPECT_THROW(db[kActivityPerformanceEstimatedTable].sqlInsert(daily), SqlServiceException);
    EXPECT_THROW(db[kActivityPerformanceEstimatedTable].sqlUpdate(daily), SqlServiceException);
    // DBInfoTable has two columns and refuses a timeline event in the same way.
    DBInfoTable info(db.db(), kDbVersionTable, 2);
    EXPECT_THROW(info.sqlInsert(daily), SqlServiceException);
}

TEST(TimelineTable, VersionTableAndUnusedStatements)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    {
        DBInfoTable info(db.db(), kDbVersionTable, 2);
        boost::shared_ptr<DBInfoEvent> version(new DBInfoEvent(3, 1));
        EXPECT_EQ(version->getMajorVersion(), 3);
        EXPECT_EQ(version->getMinorVersion(), 1);
        info.sqlInsert(version);
        info.sqlUpdate(version);
        info.sqlDelete(version);
        // After insert, update and delete, the table still holds the single row 3|1.
        EXPECT_EQ(db.rows(kDbVersionTable), std::vector<std::string>{"3|1"});
    }
    // The range select only prepares.
    EXPECT_NO_THROW(
        db[kDailyActivityTable].sqlSelect(boost::posix_time::ptime(), boost::posix_time::ptime()));
    EXPECT_EQ(db[kDailyActivityTable].getSelectCallback("DailyActivity"),
              &TimelineTable::dailyActivityCallback);
    // The lookup is case-sensitive: a lowercase name has no row reader.
    EXPECT_EQ(db[kDailyActivityTable].getSelectCallback("dailyactivity"), nullptr);
}

TEST(TimelineTable, SelectWithoutRowReaderLogsAndAddsNothing)
{
    sqltest::ScratchDir dir;
    TimelineDb db(dir.file("timeline.db"));
    // The same columns as a timeline table, but under a name no row reader is registered for.
    ASSERT_EQ(sqlite3_exec(
                  db.db(),
                  "create table Other (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, source "
                  "TEXT not null, value INTEGER not null, tml TEXT not NULL);"
                  "insert into Other values (1, 1, 's', 1, '{}');",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqltest::LogCapture log;
    {
        TimelineTable other(db.db(), "Other", 5);
        Events out;
        // With no row reader for "Other", nothing is added and one error is logged.
        other.sqlSelect(true, "s", &out);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(log.matching("[ERROR] TimelineTable::sqlSelect no callback implemented for table Other").size(),
              1u);
}

TEST(TimelineTable, RowsWithNullTextsAreSkipped)
{
    sqltest::ScratchDir dir;
    const std::string path = dir.file("loose.db");
    sqlite3* loose = nullptr;
    // A table of the same name without the not-null rules, as a damaged or foreign file may hold.
    SQLService::SqlService().init(
        path.c_str(),
        "create table DailyActivity (timestamp INTEGER, isPendingUpload INTEGER, source "
        "TEXT, value INTEGER, tml TEXT);"
        "insert into DailyActivity values (10, 1, 's', 1, NULL);"
        "insert into DailyActivity values (NULL, 1, 's', 2, '{}');"
        "insert into DailyActivity values (20, 1, 's', 3, '{}');",
        &loose);
    {
        TimelineTable table(loose, kDailyActivityTable, 5);
        Events out;
        // The rows with a NULL tml or a NULL timestamp are skipped; only the row with value 3 is
        // returned.
        table.sqlSelect(true, "s", &out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->getValue(), 3);
        // Timestamp 20 is read as 20 seconds after the Unix epoch.
        EXPECT_EQ(out[0]->getTimeISO8601(), "1970-01-01T00:00:20+00:00");
    }
    // table was destroyed at the end of the block above, so its statements are finalized before
    // this close.
    sqlite3_close(loose);
}
