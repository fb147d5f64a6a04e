/*
 * Holds the timeline schema text and the SQLite table classes that run its statements. Each
 * TimelineTable method builds its SQL text from the table name and prepares it into a member
 * statement handle. It binds the event's fields and executes. On writes, SQLite turns the event's
 * ISO-8601 text into whole seconds with strftime('%s'), and the pending select turns them back
 * into UTC text. Pending rows are read back by static callbacks chosen by table name, and each
 * callback steps once and appends one event to a caller-owned vector passed as void*. DBInfoTable
 * serves the version table and only implements insert.
 */
#include "SQLservices/TimelineSqlSchema.h"

#include <sqlite3.h>

#include <type_traits>
#include <vector>

#include "Common/debug.h"
#include "SQLservices/TimelineEvent.h"
#include "SQLservices/TimelineTime.h"

namespace TimelineSQLService
{

using SQLService::SqlServiceException;

// Seven "create table if not exists" statements separated by newlines. Every event table keys on
// (timestamp, source), so a second event with the same second and source collides with the first.
const char* const kTimelineSchema =
    "create table if not exists DbVersion (majorVersion integer not null,minorVersion integer not null);\n"
    "\tcreate table if not exists Unknown (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, "
    "source TEXT not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));\n"
    "\tcreate table if not exists ActivityPerformanceEstimated (timestamp INTEGER not NULL, isPendingUpload "
    "INTEGER not null, source TEXT not null, value FLOAT not null, tml TEXT not NULL, PRIMARY KEY(timestamp, "
    "source));\n"
    "\tcreate table if not exists StateOfRecoveryEstimated (timestamp INTEGER not NULL, isPendingUpload "
    "INTEGER not null, source TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY "
    "KEY(timestamp, "
    "source));\n"
    "\tcreate table if not exists SleepQualityEstimated (timestamp INTEGER not NULL, isPendingUpload INTEGER "
    "not null, source TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, "
    "source));\n"
    "\tcreate table if not exists RecoveryTime (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
    "null, "
    "source TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, source));\n"
    "\tcreate table if not exists DailyActivity (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
    "null, source TEXT not null, value INTEGER not null, tml TEXT not NULL, PRIMARY KEY(timestamp, "
    "source));\n";

namespace
{

using EventRows = std::vector<boost::shared_ptr<TimelineEvent>>;

boost::shared_ptr<TimelineEvent> asTimelineEvent(const boost::shared_ptr<SQLService::Event>& event,
                                                 const std::string& table)
{
    // Any other Event subclass, or a null pointer, throws SQLITE_MISUSE naming the table instead
    // of dereferencing a wrong type.
    auto timelineEvent = boost::dynamic_pointer_cast<TimelineEvent>(event);
    if (!timelineEvent)
        throw SqlServiceException(SQLITE_MISUSE, "not a timeline event for table " + table);
    return timelineEvent;
}

const char* columnText(sqlite3_stmt* statement, int column)
{
    // sqlite3_column_text yields unsigned text and null for a NULL column. The pointer stays valid
    // only until the next step, so callers copy it into the event before returning.
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// Pending-select columns: 0 UTC time text, 1 timestamp, 2 isPendingUpload, 3 source, then
// 4 value and 5 tml, or 4 tml in the "Unknown" table.
template <typename EventType, typename ValueType> int readValueRow(sqlite3_stmt* statement, void* rows)
{
    // One call reads one row. Any result other than SQLITE_ROW, such as SQLITE_DONE or an error
    // code, is returned unchanged to the caller.
    int result = sqlite3_step(statement);
    if (result != SQLITE_ROW)
        return result;
    const char* time = columnText(statement, 0);
    const char* source = columnText(statement, 3);
    const char* tml = columnText(statement, 5);
    // A row with a NULL text column is skipped, but SQLITE_ROW is still returned so reading goes
    // on.
    if (!time || !source || !tml)
        return SQLITE_ROW;
    ValueType value;
    // The column reader is chosen at compile time. ActivityPerformanceEstimated reads a double,
    // and the integer tables read an int.
    if constexpr (std::is_same_v<ValueType, double>)
        value = sqlite3_column_double(statement, 4);
    else
        value = sqlite3_column_int(statement, 4);
    // EventType must take (time, source, ValueType, tml). The 4-argument form leaves the
    // pending-upload flag unset, so a later sqlUpdate of such an event changes only the value.
    static_cast<EventRows*>(rows)->push_back(
        boost::shared_ptr<TimelineEvent>(new EventType(time, source, value, tml)));
    return SQLITE_ROW;
}

} // namespace

TimelineTable::TimelineTable(sqlite3* database, const std::string& name, const uint8_t& columnCount)
    : SQLTable(database, name, columnCount)
{
}

TimelineTable::~TimelineTable()
{
    // Only this handle is owned by TimelineTable itself, and sqlite3_finalize on a still-null
    // handle is a no-op.
    sqlite3_finalize(mUpdateValueOnlyStatement);
}

bool TimelineTable::hasRealValue() const
{
    // Decided by table name, not column count: all five value tables have five columns, but only
    // this one binds a double.
    return mTableName == kActivityPerformanceEstimatedTable;
}

void TimelineTable::write(const char* verb, const char* logWord, sqlite3_stmt** handle,
                          const boost::shared_ptr<SQLService::Event>& event)
{
    auto row = asTimelineEvent(event, mTableName);
    // For RecoveryTime with verb "insert or ignore into " this gives "insert or ignore into
    // RecoveryTime values ((SELECT strftime('%s', ? )),?,?,?,?)". Unknown gets four placeholders.
    std::string sql = std::string(verb) + mTableName +
                      (hasValueColumn() ? " values ((SELECT strftime('%s', ? )),?,?,?,?)"
                                        : " values ((SELECT strftime('%s', ? )),?,?,?)");
    prepareSqlStatement(sql, handle);
    unbind(*handle);
    DBG_DEBUG("%s %s %s %d", logWord, timelineTimeText(row->getTimestamp()).c_str(), row->getSource().c_str(),
              row->getValue());
    // The time text, not the ptime, is bound, and SQLite converts it. A text with a +02:00 suffix
    // stores seconds two hours earlier than the same clock time with +00:00.
    bind(1, row->getTimeISO8601(), *handle);
    // An event whose flag was never set is stored as 0 (not pending).
    bind(2, row->getPendingUpload() ? 1 : 0, *handle);
    bind(3, row->getSource(), *handle);
    int tmlIndex = 4;
    if (hasValueColumn()) {
        // The base getValue() answers -1 for this class, so the real value must come through the
        // subclass. A plain TimelineEvent aimed at this table throws.
        if (hasRealValue()) {
            auto performance = boost::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(row);
            if (!performance)
                throw SqlServiceException(SQLITE_MISUSE, "not a timeline event for table " + mTableName);
            bind(4, performance->getValue(), *handle);
        } else {
            bind(4, row->getValue(), *handle);
        }
        // Without a value column, tml takes placeholder 4. With one, the value sits at 4 and tml
        // moves to 5.
        tmlIndex = 5;
    }
    bind(tmlIndex, row->getTml(), *handle);
    executeSqlStatement(*handle);
}

void TimelineTable::sqlInsert(boost::shared_ptr<SQLService::Event> event)
{
    // Insert and replace keep separate handles because their texts differ only in the verb.
    write("insert or ignore into ", "sqlInsert", &mInsertStatement, event);
}

void TimelineTable::sqlReplace(boost::shared_ptr<SQLService::Event> event)
{
    write("insert or replace into ", "sqlReplace", &mReplaceStatement, event);
}

void TimelineTable::sqlUpdate(boost::shared_ptr<SQLService::Event> event)
{
    auto row = asTimelineEvent(event, mTableName);
    // Example for RecoveryTime with a flag: "update RecoveryTime set value=:value,
    // isPendingUpload=:pendingUpload where timestamp = (SELECT strftime('%s',:timestamp)) and
    // source=:source".
    const bool withFlag = row->hasPendingUpload();
    // "Unknown" has no value column: only the flag can change there.
    if (!hasValueColumn() && !withFlag)
        return;
    std::string setClause;
    if (hasValueColumn())
        setClause = withFlag ? " set value=:value, isPendingUpload=:pendingUpload" : " set value=:value";
    else
        setClause = " set isPendingUpload=:pendingUpload";
    std::string sql = "update " + mTableName + setClause +
                      " where timestamp = (SELECT strftime('%s',:timestamp)) and source=:source";
    // Each handle always holds the same text for a given table. mUpdateStatement has the flag
    // clause (flag-only in Unknown), and mUpdateValueOnlyStatement has the value-only one.
    sqlite3_stmt** handle = withFlag ? &mUpdateStatement : &mUpdateValueOnlyStatement;
    prepareSqlStatement(sql, handle);
    unbind(*handle);
    // The match uses the event's time text, so events built from a ptime alone, whose text is
    // empty, do not match by this text.
    bind(":timestamp", row->getTimeISO8601(), *handle);
    bind(":source", row->getSource(), *handle);
    if (hasValueColumn()) {
        if (hasRealValue()) {
            auto performance = boost::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(row);
            if (!performance)
                throw SqlServiceException(SQLITE_MISUSE, "not a timeline event for table " + mTableName);
            // There is no bind by name for reals: look the index up here.
            int index = sqlite3_bind_parameter_index(*handle, ":value");
            bind(index, performance->getValue(), *handle);
        } else {
            bind(":value", row->getValue(), *handle);
        }
    }
    // Without a flag the statement has no :pendingUpload parameter, so this bind must be skipped.
    if (withFlag)
        bind(":pendingUpload", row->getPendingUpload() ? 1 : 0, *handle);
    executeSqlStatement(*handle);
}

void TimelineTable::sqlDelete(boost::shared_ptr<SQLService::Event> event)
{
    auto row = asTimelineEvent(event, mTableName);
    prepareSqlStatement("delete from " + mTableName +
                            " where timestamp=(SELECT strftime('%s',:timestamp)) and source=:source",
                        &mDeleteStatement);
    unbind(mDeleteStatement);
    // Unlike update, the time comes from the ptime rendered as text, so events built from a time
    // point can also be matched.
    bind(":timestamp", timelineTimeText(row->getTimestamp()), mDeleteStatement);
    bind(":source", row->getSource(), mDeleteStatement);
    executeSqlStatement(mDeleteStatement);
}

void TimelineTable::sqlSelect(const boost::posix_time::ptime& /*begin*/,
                              const boost::posix_time::ptime& /*end*/)
{
    // Both ptime arguments are ignored, and the statement is neither bound nor stepped here.
    prepareSqlStatement("select * from " + mTableName +
                            " where timestamp between (SELECT strftime('%s',:begin)) and (SELECT "
                            "strftime('%s',:end))",
                        &mRangeSelectStatement);
}

void TimelineTable::sqlSelect(bool pendingUpload, const std::string& source, void* rows)
{
    // The leading column renders the stored seconds as UTC text. It shifts every table column one
    // place right, which the callbacks' column numbers rely on.
    prepareSqlStatement("select strftime('%Y-%m-%dT%H:%M:%S+00:00', timestamp, 'unixepoch'), * from " +
                            mTableName + " where isPendingUpload=:isPendingUpload and source=:source",
                        &mPendingSelectStatement);
    unbind(mPendingSelectStatement);
    bind(":isPendingUpload", pendingUpload ? 1 : 0, mPendingSelectStatement);
    bind(":source", source, mPendingSelectStatement);
    RowCallback callback = getSelectCallback(mTableName);
    // Without a reader the statement is never run, and `rows` is left as it was.
    if (!callback) {
        DBG_ERROR("TimelineTable::sqlSelect no callback implemented for table %s", mTableName.c_str());
        return;
    }
    executeSqlSelectStatement(mPendingSelectStatement, callback, rows);
}

SQLService::SQLTable::RowCallback TimelineTable::getSelectCallback(std::string name)
{
    // Compares by string content, so a DbVersion or unknown name falls through to null.
    if (name == kDailyActivityTable)
        return dailyActivityCallback;
    if (name == kRecoveryTimeTable)
        return recoveryTimeCallback;
    if (name == kActivityPerformanceEstimatedTable)
        return activityPerformanceEstimatedCallback;
    if (name == kSleepQualityEstimatedTable)
        return sleepQualityEstimatedCallback;
    if (name == kStateOfRecoveryEstimatedTable)
        return stateOfRecoveryEstimatedCallback;
    if (name == kUnknownTable)
        return unknownCallback;
    return nullptr;
}

int TimelineTable::unknownCallback(sqlite3_stmt* statement, void* rows)
{
    int result = sqlite3_step(statement);
    if (result != SQLITE_ROW)
        return result;
    // Unknown has no value column, so tml is column 4 here instead of 5.
    const char* time = columnText(statement, 0);
    const char* source = columnText(statement, 3);
    const char* tml = columnText(statement, 4);
    if (!time || !source || !tml)
        return SQLITE_ROW;
    static_cast<EventRows*>(rows)->push_back(
        boost::shared_ptr<TimelineEvent>(new UnknownEvent(time, source, tml)));
    return SQLITE_ROW;
}

int TimelineTable::activityPerformanceEstimatedCallback(sqlite3_stmt* statement, void* rows)
{
    // Reads the FLOAT value as a double into the event's mPerformanceLevel.
    return readValueRow<ActivityPerformanceEstimatedEvent, double>(statement, rows);
}

int TimelineTable::stateOfRecoveryEstimatedCallback(sqlite3_stmt* statement, void* rows)
{
    return readValueRow<StateOfRecoveryEstimatedEvent, int>(statement, rows);
}

int TimelineTable::sleepQualityEstimatedCallback(sqlite3_stmt* statement, void* rows)
{
    return readValueRow<SleepQualityEstimatedEvent, int>(statement, rows);
}

int TimelineTable::recoveryTimeCallback(sqlite3_stmt* statement, void* rows)
{
    return readValueRow<RecoveryTimeEvent, int>(statement, rows);
}

int TimelineTable::dailyActivityCallback(sqlite3_stmt* statement, void* rows)
{
    return readValueRow<DailyActivityEvent, int>(statement, rows);
}

DBInfoTable::DBInfoTable(sqlite3* database, const std::string& name, const uint8_t& columnCount)
    : SQLTable(database, name, columnCount)
{
}

DBInfoTable::~DBInfoTable() = default;

// A non-DBInfoEvent throws SQLITE_MISUSE. DbVersion has no key, so every call adds another row.
void DBInfoTable::sqlInsert(boost::shared_ptr<SQLService::Event> event)
{
    auto row = boost::dynamic_pointer_cast<DBInfoEvent>(event);
    if (!row)
        throw SqlServiceException(SQLITE_MISUSE, "not a version row for table " + mTableName);
    prepareSqlStatement("insert into " + mTableName + " values(:majorVersion, :minorVersion)",
                        &mInsertStatement);
    unbind(mInsertStatement);
    bind(":majorVersion", row->getMajorVersion(), mInsertStatement);
    bind(":minorVersion", row->getMinorVersion(), mInsertStatement);
    executeSqlStatement(mInsertStatement);
}

// Version rows are never changed or removed; both methods return at once.
void DBInfoTable::sqlUpdate(boost::shared_ptr<SQLService::Event> /*event*/) {}

void DBInfoTable::sqlDelete(boost::shared_ptr<SQLService::Event> /*event*/) {}

} // namespace TimelineSQLService
