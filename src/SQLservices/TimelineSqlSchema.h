// The timeline database "timeline.db": its schema and the table objects that run its statements.
//
// One table per event kind plus a catch-all ("Unknown") and a version table ("DbVersion"):
//
//   DbVersion (majorVersion integer not null, minorVersion integer not null)      no key
//   Unknown   (timestamp, isPendingUpload, source, tml)                            key (timestamp, source)
//   ActivityPerformanceEstimated, StateOfRecoveryEstimated, SleepQualityEstimated,
//   RecoveryTime, DailyActivity
//             (timestamp, isPendingUpload, source, value, tml)                     key (timestamp, source)
//
// `timestamp` is whole seconds since 1970-01-01 UTC, computed by SQLite from the event's ISO-8601
// text (strftime('%s', text); a zone suffix is honoured). `isPendingUpload` is 1 while the event
// still has to go to the web service. `value` is FLOAT in ActivityPerformanceEstimated and
// INTEGER elsewhere. `tml` is the sample's "Events" subtree as compact JSON text.
//
// The schema runs every time the database is opened; "create table if not exists" keeps the
// tables and rows of an existing file. No version row is written or compared.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "SQLservices/SQLService.h"

namespace TimelineSQLService
{

// Table names as the schema spells them; every statement text is built from these.
inline constexpr const char* kDbVersionTable = "DbVersion";
inline constexpr const char* kUnknownTable = "Unknown";
inline constexpr const char* kActivityPerformanceEstimatedTable = "ActivityPerformanceEstimated";
inline constexpr const char* kStateOfRecoveryEstimatedTable = "StateOfRecoveryEstimated";
inline constexpr const char* kSleepQualityEstimatedTable = "SleepQualityEstimated";
inline constexpr const char* kRecoveryTimeTable = "RecoveryTime";
inline constexpr const char* kDailyActivityTable = "DailyActivity";

// The seven statements, run as one text.
extern const char* const kTimelineSchema;

class TimelineTable : public SQLService::SQLTable
{
  public:
    // `columnCount` is 4 for "Unknown" (no value column) and 5 for the other event tables.
    TimelineTable(sqlite3* database, const std::string& name, const uint8_t& columnCount);
    ~TimelineTable() override;

    // "insert or ignore": an existing row with the same time and source stays as it is. The
    // event's pending-upload flag must be set. Events of the wrong class for this table, like
    // every other failure, throw SQLService::SqlServiceException.
    void sqlInsert(boost::shared_ptr<SQLService::Event> event) override;
    // Sets the row's value and, when the event carries a pending-upload flag, the flag. In the
    // "Unknown" table, which has no value, only the flag is written (nothing at all when the
    // event carries none). No matching row is no error.
    void sqlUpdate(boost::shared_ptr<SQLService::Event> event) override;
    // Removes the row whose time equals the event's time point (UTC) and whose source matches.
    void sqlDelete(boost::shared_ptr<SQLService::Event> event) override;
    // "insert or replace": the row with the same time and source is overwritten whole.
    virtual void sqlReplace(boost::shared_ptr<SQLService::Event> event);
    // Prepares the time-range select; nothing binds or runs it.
    virtual void sqlSelect(const boost::posix_time::ptime& begin, const boost::posix_time::ptime& end);
    // Appends every row with the given flag and source to `rows`, a
    // std::vector<boost::shared_ptr<TimelineEvent>>*, as events of this table's class whose time
    // is the UTC text "%Y-%m-%dT%H:%M:%S+00:00" and which carry no pending-upload flag.
    virtual void sqlSelect(bool pendingUpload, const std::string& source, void* rows);

    // The row reader of a table name; null for a name without one.
    RowCallback getSelectCallback(std::string name);

    static int unknownCallback(sqlite3_stmt* statement, void* rows);
    static int activityPerformanceEstimatedCallback(sqlite3_stmt* statement, void* rows);
    static int stateOfRecoveryEstimatedCallback(sqlite3_stmt* statement, void* rows);
    static int sleepQualityEstimatedCallback(sqlite3_stmt* statement, void* rows);
    static int recoveryTimeCallback(sqlite3_stmt* statement, void* rows);
    static int dailyActivityCallback(sqlite3_stmt* statement, void* rows);

  private:
    void write(const char* verb, const char* logWord, sqlite3_stmt** handle,
               const boost::shared_ptr<SQLService::Event>& event);
    bool hasValueColumn() const { return mColumnCount > 4; }
    bool hasRealValue() const;

    // The update statement without the flag assignment; mUpdateStatement holds the one with it.
    sqlite3_stmt* mUpdateValueOnlyStatement = nullptr;
};

class DBInfoTable : public SQLService::SQLTable
{
  public:
    DBInfoTable(sqlite3* database, const std::string& name, const uint8_t& columnCount);
    ~DBInfoTable() override;

    // Writes the event's major and minor version as one row.
    void sqlInsert(boost::shared_ptr<SQLService::Event> event) override;
    // Do nothing.
    void sqlUpdate(boost::shared_ptr<SQLService::Event> event) override;
    void sqlDelete(boost::shared_ptr<SQLService::Event> event) override;
};

} // namespace TimelineSQLService
