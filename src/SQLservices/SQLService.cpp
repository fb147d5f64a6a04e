/*
 * Implements the SQLite layer: an error category for SQLite result codes, the exception that every
 * failure throws, opening a database with its schema, and a table's cached statements with their
 * bind and step helpers. Each statement is prepared once into one of a table's handles. Every use
 * then runs unbind, bind and execute. Failures become SqlServiceException carrying the result code
 * and, where available, the connection's error message.
 */
#include "SQLservices/SQLService.h"

#include <sqlite3.h>

#include "Common/debug.h"

namespace SQLService
{

const char* sql_error_category::name() const noexcept
{
    return "SQL";
}

std::string sql_error_category::message(int code) const
{
    // sqlite3_errstr never returns null; it names unknown codes "unknown error".
    const char* text = sqlite3_errstr(code);
    return text ? text : "unknown error";
}

const boost::system::error_category& sqlCategory()
{
    // Never destroyed, so error codes stay usable during static destruction.
    static const sql_error_category* const s_category = new sql_error_category();
    return *s_category;
}

boost::system::error_code make_sql_error_code(int code)
{
    return boost::system::error_code(code, sqlCategory());
}

// what() is built once here, so the pointer it returns stays valid as long as the exception lives.
SqlServiceException::SqlServiceException(int code, std::string errorText)
    : mErrorCode(make_sql_error_code(code)), mErrorText(std::move(errorText))
{
    mWhat = mErrorCode.message();
    if (!mErrorText.empty())
        mWhat += ": " + mErrorText;
}

SqlServiceException::~SqlServiceException() = default;

const char* SqlServiceException::what() const noexcept
{
    return mWhat.c_str();
}

Event::~Event() = default;

// The schema text may hold several statements; sqlite3_exec runs them in order and stops at the
// first failure.
void SqlService::init(const char* path, const char* schema, sqlite3** database)
{
    int result = sqlite3_open(path, database);
    if (result != SQLITE_OK) {
        // The message belongs to the handle: take it before closing. A failed allocation leaves
        // no handle at all.
        std::string text = *database ? sqlite3_errmsg(*database) : sqlite3_errstr(result);
        sqlite3_close(*database);
        *database = nullptr;
        throw SqlServiceException(result, text);
    }
    char* errorText = nullptr;
    result = sqlite3_exec(*database, schema, nullptr, nullptr, &errorText);
    if (result != SQLITE_OK) {
        std::string text = errorText ? errorText : "";
        // The exec message is copied into text before it is freed.
        sqlite3_free(errorText);
        sqlite3_close(*database);
        *database = nullptr;
        throw SqlServiceException(result, text);
    }
}

// The connection is borrowed. Every statement handle starts null and is prepared on first use.
SQLTable::SQLTable(sqlite3* database, const std::string& name, const uint8_t& columnCount)
    : mTableName(name), mColumnCount(columnCount), mDatabase(database)
{
}

SQLTable::~SQLTable()
{
    // sqlite3_finalize(nullptr) is a harmless no-op.
    sqlite3_finalize(mInsertStatement);
    sqlite3_finalize(mReplaceStatement);
    sqlite3_finalize(mUpdateStatement);
    sqlite3_finalize(mDeleteStatement);
    sqlite3_finalize(mRangeSelectStatement);
    sqlite3_finalize(mPendingSelectStatement);
}

// Reads the connection's latest message, so it must run right after the failing call, before
// another call on the connection replaces it.
void SQLTable::throwConnectionError(int code) const
{
    throw SqlServiceException(code, sqlite3_errmsg(mDatabase));
}

void SQLTable::prepareSqlStatement(const std::string& sql, sqlite3_stmt** handle)
{
    if (*handle)
        return;
    DBG_DEBUG("%s %s", "prepareSqlStatement", sql.c_str());
    // A length of -1 makes SQLite read the text up to its terminator.
    int result = sqlite3_prepare_v2(mDatabase, sql.c_str(), -1, handle, nullptr);
    if (result != SQLITE_OK) {
        DBG_ERROR("%s Failed to prepare %s error(%d)", "prepareSqlStatement", sql.c_str(), result);
        // A failed prepare leaves *handle null, so the next use prepares again.
        throwConnectionError(result);
    }
}

void SQLTable::unbind(sqlite3_stmt* statement)
{
    // Resetting first means a statement stopped partway through its rows can be rebound and run
    // again.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void SQLTable::bind(int index, int value, sqlite3_stmt* statement)
{
    int result = sqlite3_bind_int(statement, index, value);
    if (result != SQLITE_OK)
        throw SqlServiceException(result, "");
}

void SQLTable::bind(int index, double value, sqlite3_stmt* statement)
{
    int result = sqlite3_bind_double(statement, index, value);
    if (result != SQLITE_OK)
        throw SqlServiceException(result, "");
}

void SQLTable::bind(int index, const std::string& text, sqlite3_stmt* statement)
{
    // SQLITE_TRANSIENT: SQLite copies the bytes before the call returns.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw SqlServiceException(SQLITE_TOOBIG, "");
    int result =
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (result != SQLITE_OK)
        throw SqlServiceException(result, "");
}

void SQLTable::bind(const std::string& name, int value, sqlite3_stmt* statement)
{
    // SQLite returns 0 for a name the statement does not have.
    int index = sqlite3_bind_parameter_index(statement, name.c_str());
    if (index == 0) {
        DBG_ERROR("%s Failed to locateparameter '%s from %d available", "bind", name.c_str(),
                  sqlite3_bind_parameter_count(statement));
        throw SqlServiceException(1, "Parameter not in range");
    }
    bind(index, value, statement);
}

void SQLTable::bind(const std::string& name, const std::string& text, sqlite3_stmt* statement)
{
    int index = sqlite3_bind_parameter_index(statement, name.c_str());
    if (index == 0) {
        DBG_ERROR("%s text Failed to locate parameter '%s from %d available", "bind", name.c_str(),
                  sqlite3_bind_parameter_count(statement));
        throw SqlServiceException(1, "Parameter not in range");
    }
    bind(index, text, statement);
}

void SQLTable::executeSqlStatement(sqlite3_stmt* statement)
{
    // Any row-yielding step (SQLITE_ROW) also throws here, so this helper is only for statements
    // that return no rows.
    int result = sqlite3_step(statement);
    if (result != SQLITE_DONE)
        throwConnectionError(result);
}

void SQLTable::executeSqlSelectStatement(sqlite3_stmt* statement, RowCallback callback, void* user)
{
    int result;
    // The callback does the stepping. For example, three rows give three SQLITE_ROW returns, then
    // SQLITE_DONE ends the loop without a throw.
    while ((result = callback(statement, user)) == SQLITE_ROW) {
    }
    if (result != SQLITE_DONE)
        throwConnectionError(result);
}

} // namespace SQLService
