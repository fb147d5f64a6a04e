// SQLService: a thin layer over SQLite 3.
//
// - sql_error_category: error codes whose values are SQLite result codes and whose messages are
//   SQLite's own English texts (sqlite3_errstr). Category name "SQL".
// - SqlServiceException: thrown by every operation of this layer that fails; nothing here
//   catches. code() is the SQLite result code in the "SQL" category, message() its text,
//   getErrorText() the detail (the connection's error message, the schema run's text, ...).
// - SqlService::init: opens a database file and runs a schema text on it.
// - SQLTable: owns the prepared statements of one table on one connection.
// - Event: base of the row objects handed to tables.
//
// Values always travel as bound parameters; statement texts are built only from fixed text and
// the table name, which is a constant of the schema.
//
// Threading: no lock is taken. A table's cached statements are shared by every call on that
// table, so a table is used by one thread at a time. All tables of one database share the one
// connection, which they borrow: a table never closes it, and its statements must be finalized
// (the table destroyed) before the connection is closed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace SQLService
{

class sql_error_category : public boost::system::error_category
{
  public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The one process-wide category instance; created on first use, never destroyed.
const boost::system::error_category& sqlCategory();

// An error code of the given SQLite result code in the "SQL" category.
boost::system::error_code make_sql_error_code(int code);

// Derives from std::exception so that generic handlers catch it too.
class SqlServiceException : public std::exception
{
  public:
    SqlServiceException(int code, std::string errorText);
    SqlServiceException(const SqlServiceException&) = default;
    SqlServiceException& operator=(const SqlServiceException&) = default;
    ~SqlServiceException() override;

    // The SQLite result code, in the "SQL" category.
    const boost::system::error_code& code() const noexcept { return mErrorCode; }
    // The category's text for the code.
    std::string message() const { return mErrorCode.message(); }
    // The detail text of the failure (may be empty).
    const std::string& getErrorText() const noexcept { return mErrorText; }
    // message(), then ": " and the detail text when there is one.
    const char* what() const noexcept override;

  private:
    boost::system::error_code mErrorCode;
    std::string mErrorText;
    std::string mWhat;
};

// Polymorphic base of the row objects that tables take.
class Event
{
  public:
    virtual ~Event();
};

class SqlService
{
  public:
    SqlService() = default;
    ~SqlService() = default;

    // Opens (creates when missing) the database at `path` into *database and runs `schema` on
    // it. On failure *database is closed and set to null, and SqlServiceException carries the
    // result code and SQLite's error text. The caller owns the open connection and closes it
    // with sqlite3_close after every table on it is gone.
    void init(const char* path, const char* schema, sqlite3** database);
};

class SQLTable
{
  public:
    // Parameter-callback form of a row reader: steps the statement once itself, reads the row
    // when the step gave SQLITE_ROW (100) and returns the step's result. Returning 100 without
    // taking the row skips it.
    using RowCallback = int (*)(sqlite3_stmt* statement, void* user);

    SQLTable(sqlite3* database, const std::string& name, const uint8_t& columnCount);
    SQLTable(const SQLTable&) = delete;
    SQLTable& operator=(const SQLTable&) = delete;
    // Finalizes the six statements; the connection stays open.
    virtual ~SQLTable();

    virtual void sqlInsert(boost::shared_ptr<Event> event) = 0;
    virtual void sqlUpdate(boost::shared_ptr<Event> event) = 0;
    virtual void sqlDelete(boost::shared_ptr<Event> event) = 0;

    std::string getName() const { return mTableName; }

    // Prepares `sql` into *handle unless *handle is already set (the text is not compared: the
    // first statement prepared into a handle stays there for the table's life).
    void prepareSqlStatement(const std::string& sql, sqlite3_stmt** handle);

    // Resets the statement and clears its bindings; results are ignored. Every use of a cached
    // statement starts with it.
    static void unbind(sqlite3_stmt* statement);

    // Bind by SQLite's 1-based parameter index. A failure throws with SQLite's result and an
    // empty detail text. Text is copied by SQLite (no terminator is bound).
    static void bind(int index, int value, sqlite3_stmt* statement);
    static void bind(int index, double value, sqlite3_stmt* statement);
    static void bind(int index, const std::string& text, sqlite3_stmt* statement);

    // Bind by full parameter name, colon included (":timestamp"). A name the statement lacks
    // logs at ERROR and throws code 1 with "Parameter not in range".
    static void bind(const std::string& name, int value, sqlite3_stmt* statement);
    static void bind(const std::string& name, const std::string& text, sqlite3_stmt* statement);

    // One step; anything but SQLITE_DONE (101) throws with the result and the connection's
    // error message. The statement is left as the step left it.
    void executeSqlStatement(sqlite3_stmt* statement);

    // Calls the callback while it returns SQLITE_ROW; SQLITE_DONE returns, anything else throws
    // with that value and the connection's error message.
    void executeSqlSelectStatement(sqlite3_stmt* statement, RowCallback callback, void* user);

  protected:
    // Throws SqlServiceException with `code` and the connection's current error message.
    [[noreturn]] void throwConnectionError(int code) const;

    std::string mTableName;
    uint8_t mColumnCount;
    sqlite3* mDatabase;
    sqlite3_stmt* mInsertStatement = nullptr;
    sqlite3_stmt* mReplaceStatement = nullptr;
    sqlite3_stmt* mUpdateStatement = nullptr;
    sqlite3_stmt* mDeleteStatement = nullptr;
    sqlite3_stmt* mRangeSelectStatement = nullptr;
    sqlite3_stmt* mPendingSelectStatement = nullptr;
};

} // namespace SQLService
