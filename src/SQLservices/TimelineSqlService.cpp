#include "SQLservices/TimelineSqlService.h"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <string_view>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Common/Exceptions.h"
#include "Common/StringConv.h"
#include "Common/debug.h"
#include "Storage/LogLibrary.h"

namespace TimelineSQLService
{

using SQLService::SqlServiceException;

namespace
{

// Event tables in creation order with their column counts.
struct TableLayout {
    const char* name;
    uint8_t columnCount;
};
constexpr TableLayout kEventTables[] = {
    {kUnknownTable, 4},
    {kActivityPerformanceEstimatedTable, 5},
    {kStateOfRecoveryEstimatedTable, 5},
    {kSleepQualityEstimatedTable, 5},
    {kRecoveryTimeTable, 5},
    {kDailyActivityTable, 5},
};

std::string_view trimBlanks(std::string_view text)
{
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Sample values are device and server text: read them locale-independently, whole text only
// (surrounding blanks allowed), and refuse what the columns cannot hold.
std::optional<double> readReal(const std::string& raw)
{
    std::string_view text = trimBlanks(raw);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// An unsigned integer that fits the INTEGER value as an int.
std::optional<int> readCount(const std::string& raw)
{
    std::string_view text = trimBlanks(raw);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

template <typename Event>
boost::shared_ptr<TimelineEvent> makeCountEvent(const std::string& time, const std::string& source,
                                                const std::string& raw, const std::string& tml)
{
    auto value = readCount(raw);
    if (!value)
        return nullptr;
    return boost::shared_ptr<TimelineEvent>(new Event(time, source, *value, tml));
}

// A database that holds tables but no "DbVersion" belongs to another program: the schema would
// add the timeline's tables to it. It is refused before anything is written and left as it is.
// A file that is not a database at all fails later, in the schema's first statement.
void refuseForeignDatabase(const std::string& path)
{
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return; // missing or unreadable: the schema's open reports it
    }
    sqlite3_stmt* statement = nullptr;
    int tables = -1;
    int versionTables = 0;
    if (sqlite3_prepare_v2(database,
                           "select count(*), sum(name = 'DbVersion') from sqlite_master where type = 'table'",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        tables = sqlite3_column_int(statement, 0);
        versionTables = sqlite3_column_int(statement, 1);
    }
    sqlite3_finalize(statement);
    sqlite3_close(database);
    if (tables > 0 && versionTables == 0) {
        DBG_ERROR("TimelineSqlService: %s holds %d tables and none is DbVersion: not a timeline database, "
                  "left in place",
                  path.c_str(), tables);
        throw SqlServiceException(SQLITE_NOTADB, "not a timeline database: " + path);
    }
}

// Every sample is its own statement and commit. In WAL mode with synchronous=NORMAL a commit
// appends to "timeline.db-wal" and does not wait for the disk; the database survives a crash
// of the program with every commit and stays consistent after a power loss, which may lose the
// last commits. The mode is kept in the file; "timeline.db-wal" and "timeline.db-shm" lie
// beside it while it is open. Where the mode cannot be had (a directory that is not writable,
// a file system without shared memory), the database goes on in its old journal mode.
void useWriteAheadLog(sqlite3* database)
{
    std::string mode;
    auto noteMode = [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0])
            *static_cast<std::string*>(out) = values[0];
        return 0;
    };
    char* errorText = nullptr;
    const int result = sqlite3_exec(database, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", noteMode,
                                    &mode, &errorText);
    if (result != SQLITE_OK || mode != "wal")
        DBG_INFO("TimelineSqlService: journal mode %s: %s", mode.empty() ? "unchanged" : mode.c_str(),
                 errorText ? errorText : sqlite3_errstr(result));
    sqlite3_free(errorText);
}

} // namespace

TimelineSqlService::TimelineSqlService()
{
    init();
}

TimelineSqlService::~TimelineSqlService()
{
    // Statements belong to the connection: every table finalizes its own before it closes.
    mTables.clear();
    mDbInfoTable.reset();
    if (mDatabase)
        sqlite3_close(mDatabase);
}

void TimelineSqlService::init()
{
    const boost::filesystem::path path = Vermila::LogLibrary::appInstance()->getDataPath() / "timeline.db";
    if (mDatabase)
        return;
    refuseForeignDatabase(path.string());
    SQLService::SqlService().init(path.string().c_str(), kTimelineSchema, &mDatabase);
    useWriteAheadLog(mDatabase);
    mDbInfoTable.reset(new DBInfoTable(mDatabase, kDbVersionTable, 2));
    for (const TableLayout& layout : kEventTables)
        mTables[layout.name].reset(new TimelineTable(mDatabase, layout.name, layout.columnCount));
}

boost::shared_ptr<TimelineTable> TimelineSqlService::getTimelineTable(const std::string& name)
{
    return mTables.at(name);
}

void TimelineSqlService::saveTimelinePart(const boost::property_tree::ptree& part,
                                          const std::string& /*unused*/, const std::string& source,
                                          bool pendingUpload)
{
    using boost::property_tree::ptree;
    for (const auto& child : part) {
        const ptree& sample = child.second;
        const std::string time = sample.get<std::string>("TimeISO8601", "");
        const std::string sampleSource = !source.empty() ? source : sample.get<std::string>("Source", "");
        if (time.empty() || sampleSource.empty()) {
            DBG_INFO("TimelineSqlService::saveTimelinePart: Skipping sample, missing mandatory data");
            continue;
        }
        const auto events = sample.get_child_optional("Events");
        if (!events) {
            DBG_INFO("TimelineSqlService::saveTimelinePart: Skipping sample, missing events");
            continue;
        }

        std::string tml;
        try {
            tml = Util::toJsonString(*events);
        } catch (const VermilaException&) {
            tml.clear();
        } catch (const boost::property_tree::ptree_error&) {
            // The JSON writer refuses a node with both a value and children.
            tml.clear();
        }
        if (tml.empty()) {
            DBG_ERROR("TimelineSqlService::saveTimelinePart: failed to parse events in sample (date: %s, "
                      "source: %s)",
                      time.c_str(), sampleSource.c_str());
            continue;
        }

        boost::system::error_code error;
        boost::shared_ptr<TimelineEvent> event;
        bool known = true;
        std::string raw;
        if (auto v = events->get_optional<std::string>("ActivityPerformanceEstimated.PerformanceLevel")) {
            raw = *v;
            DBG_DEBUG("Saving ActivityPerformanceEstimated event %s", time.c_str());
            if (auto value = readReal(raw))
                event.reset(new ActivityPerformanceEstimatedEvent(time, sampleSource, *value, tml));
        } else if (auto v = events->get_optional<std::string>("StateOfRecoveryEstimated.Percentage")) {
            raw = *v;
            DBG_DEBUG("Saving StateOfRecoveryEstimated event %s", time.c_str());
            event = makeCountEvent<StateOfRecoveryEstimatedEvent>(time, sampleSource, raw, tml);
        } else if (auto v = events->get_optional<std::string>("SleepQualityEstimated.Percentage")) {
            raw = *v;
            DBG_DEBUG("Saving SleepQualityEstimated event %s", time.c_str());
            event = makeCountEvent<SleepQualityEstimatedEvent>(time, sampleSource, raw, tml);
        } else if (auto v = events->get_optional<std::string>("RecoveryTime.RecoveryTime")) {
            raw = *v;
            DBG_DEBUG("Saving RecoveryTime event %s", time.c_str());
            event = makeCountEvent<RecoveryTimeEvent>(time, sampleSource, raw, tml);
        } else if (auto v = events->get_optional<std::string>("DailyActivity.Sum")) {
            raw = *v;
            DBG_DEBUG("Saving DailyActivity event %s", time.c_str());
            event = makeCountEvent<DailyActivityEvent>(time, sampleSource, raw, tml);
        } else {
            known = false;
            DBG_DEBUG("Saving UnknownEvent %s", time.c_str());
            event.reset(new UnknownEvent(time, sampleSource, tml));
        }
        if (known && !event) {
            // One bad value costs its own sample only; the rest of the part is still stored.
            DBG_ERROR("TimelineSqlService::saveTimelinePart: Skipping sample, invalid value '%s' (date: %s, "
                      "source: %s)",
                      raw.c_str(), time.c_str(), sampleSource.c_str());
            continue;
        }

        event->setPendingUpload(pendingUpload);
        if (pendingUpload)
            event->insert(error);
        else
            event->replace(error);
        if (error)
            DBG_ERROR("TimelineSqlService::saveTimelinePart: Failed to save event");
    }
}

namespace
{
bool execTransactionStatement(sqlite3* database, const char* statement, boost::system::error_code& error)
{
    const int result = sqlite3_exec(database, statement, nullptr, nullptr, nullptr);
    if (result == SQLITE_OK)
        return true;
    error = SQLService::make_sql_error_code(result);
    DBG_ERROR("TimelineSqlService: %s failed: %s", statement, sqlite3_errmsg(database));
    return false;
}
} // namespace

bool TimelineSqlService::beginTransaction(boost::system::error_code& error)
{
    return execTransactionStatement(mDatabase, "BEGIN IMMEDIATE", error);
}

bool TimelineSqlService::commitTransaction(boost::system::error_code& error)
{
    return execTransactionStatement(mDatabase, "COMMIT", error);
}

void TimelineSqlService::rollbackTransaction()
{
    if (!sqlite3_get_autocommit(mDatabase))
        sqlite3_exec(mDatabase, "ROLLBACK", nullptr, nullptr, nullptr);
}

void TimelineSqlService::getPendingTimelineEvents(const std::string& source,
                                                  std::vector<boost::shared_ptr<TimelineEvent>>* events)
{
    if (source.empty()) {
        // Every caller names the device's source; events of all sources are never wanted.
        DBG_ERROR("TimelineSqlService::getPendingTimelineEvents: no source given");
        return;
    }
    boost::system::error_code error;
    const boost::optional<bool> pending(true);
    const boost::optional<std::string> sourceFilter(source);
    for (const auto& [name, table] : mTables)
        _select(table, pending, sourceFilter, events, error);
}

bool TimelineSqlService::_insert(const boost::shared_ptr<TimelineTable>& table,
                                 boost::shared_ptr<TimelineEvent> event,
                                 boost::system::error_code& error) const
{
    try {
        table->sqlInsert(event);
        return true;
    } catch (const SqlServiceException& e) {
        error = e.code();
        DBG_ERROR("TimelineSqlService::_insert: %s", e.message().c_str());
        return false;
    }
}

bool TimelineSqlService::_replace(const boost::shared_ptr<TimelineTable>& table,
                                  boost::shared_ptr<TimelineEvent> event,
                                  boost::system::error_code& error) const
{
    try {
        table->sqlReplace(event);
        return true;
    } catch (const SqlServiceException& e) {
        error = e.code();
        DBG_ERROR("TimelineSqlService::_replace: %s", e.message().c_str());
        return false;
    }
}

bool TimelineSqlService::_update(const boost::shared_ptr<TimelineTable>& table,
                                 boost::shared_ptr<TimelineEvent> event,
                                 boost::system::error_code& error) const
{
    try {
        table->sqlUpdate(event);
        return true;
    } catch (const SqlServiceException& e) {
        error = e.code();
        DBG_ERROR("TimelineSqlService::_update: %s", e.message().c_str());
        return false;
    }
}

bool TimelineSqlService::_select(const boost::shared_ptr<TimelineTable>& table,
                                 boost::optional<bool> pendingUpload, boost::optional<std::string> source,
                                 void* rows, boost::system::error_code& error) const
{
    try {
        if (!pendingUpload || !source)
            throw SqlServiceException(SQLITE_MISUSE, "pending flag and source are both required");
        table->sqlSelect(*pendingUpload, *source, rows);
        return true;
    } catch (const SqlServiceException& e) {
        error = e.code();
        DBG_ERROR("TimelineSqlService::_select: %s", e.message().c_str());
        return false;
    }
}

} // namespace TimelineSQLService
