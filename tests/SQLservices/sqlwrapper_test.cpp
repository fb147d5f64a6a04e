// The SQL table wrapper: error category and exception, opening with a schema, statement cache,
// binding and stepping.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdexcept>

#include "SQLservices/SQLService.h"
#include "SqlTestSupport.h"

using SQLService::make_sql_error_code;
using SQLService::SqlService;
using SQLService::SqlServiceException;
using SQLService::SQLTable;

namespace
{

// Column a refuses null, which the step-failure test relies on. The "if not exists" lets a second
// open of the same file keep its table and rows.
const char* const kSchema = "create table if not exists T (a INTEGER not null, b TEXT, c FLOAT);";

// A table that exposes its statement handles.
class PlainTable : public SQLTable
{
  public:
    using SQLTable::SQLTable;
    // The three event hooks do nothing here; only the inherited prepare, bind and execute helpers
    // are under test.
    void sqlInsert(boost::shared_ptr<SQLService::Event>) override {}
    void sqlUpdate(boost::shared_ptr<SQLService::Event>) override {}
    void sqlDelete(boost::shared_ptr<SQLService::Event>) override {}
    // Returns references so that prepareSqlStatement fills the table's own handle and the test can
    // read it back afterwards.
    sqlite3_stmt*& insertHandle() { return mInsertStatement; }
    sqlite3_stmt*& selectHandle() { return mPendingSelectStatement; }
};

// Opens the file and applies the schema through SqlService::init. The destructor closes the
// connection only when init left one set.
struct Db {
    explicit Db(const std::string& path, const char* schema = kSchema)
    {
        SqlService().init(path.c_str(), schema, &db);
    }
    ~Db()
    {
        if (db)
            sqlite3_close(db);
    }
    sqlite3* db = nullptr;
};

// Select callback that steps once and adds one to the int behind user for each row. It hands back
// sqlite3_step's result, so the caller can tell a row from the end.
int countRows(sqlite3_stmt* statement, void* user)
{
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW)
        ++*static_cast<int*>(user);
    return result;
}

// Lives outside any test, so each use resets it first.
int callbackCalls = 0;
int countCalls(sqlite3_stmt* statement, void*)
{
    ++callbackCalls;
    return sqlite3_step(statement);
}

// Returns neither SQLITE_ROW nor SQLITE_DONE, so the select loop reports this code as its failure.
int failingCallback(sqlite3_stmt*, void*)
{
    return SQLITE_CORRUPT;
}

} // namespace

TEST(SqlErrorCategory, NameMessageAndZeroCode)
{
    // Code 0 converts to false. Every code shares one category object, so the category addresses
    // compare equal.
    auto ok = make_sql_error_code(0);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(ok.category().name(), "SQL");
    EXPECT_EQ(&ok.category(), &make_sql_error_code(5).category());
    EXPECT_EQ(make_sql_error_code(SQLITE_CONSTRAINT).message(), sqlite3_errstr(SQLITE_CONSTRAINT));
    EXPECT_EQ(make_sql_error_code(SQLITE_CANTOPEN).value(), SQLITE_CANTOPEN);
}

TEST(SqlServiceException, IsAStandardExceptionCarryingCodeAndDetail)
{
    // Generic handlers must see it: it derives from std::exception.
    try {
        // what() joins SQLite's text for the code and the detail with a colon and a space:
        // SQLITE_RANGE with "detail text" gives the range message, then ": detail text".
        throw SqlServiceException(SQLITE_RANGE, "detail text");
    } catch (const std::exception& e) {
        auto* sql = dynamic_cast<const SqlServiceException*>(&e);
        ASSERT_NE(sql, nullptr);
        EXPECT_EQ(sql->code(), make_sql_error_code(SQLITE_RANGE));
        EXPECT_EQ(sql->message(), sqlite3_errstr(SQLITE_RANGE));
        EXPECT_EQ(sql->getErrorText(), "detail text");
        EXPECT_EQ(std::string(e.what()), std::string(sqlite3_errstr(SQLITE_RANGE)) + ": detail text");
        SqlServiceException copy(*sql);
        EXPECT_EQ(copy.code(), sql->code());
        return;
    }
    FAIL() << "not caught as std::exception";
}

TEST(SqlServiceInit, CreatesTablesAndKeepsRowsOnReopen)
{
    sqltest::ScratchDir dir;
    const std::string path = dir.file("t.db");
    {
        Db first(path);
        ASSERT_NE(first.db, nullptr);
        ASSERT_EQ(sqlite3_exec(first.db, "insert into T values (1, 'x', 2.5);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Two reopens show that the schema runs again without error and that the row inserted earlier
    // survives.
    for (int round = 0; round < 2; ++round) {
        Db again(path);
        PlainTable table(again.db, "T", 3);
        table.prepareSqlStatement("select a from T", &table.selectHandle());
        int rows = 0;
        table.executeSqlSelectStatement(table.selectHandle(), countRows, &rows);
        EXPECT_EQ(rows, 1);
    }
}

TEST(SqlServiceInit, FailuresThrowAndLeaveNoConnection)
{
    sqltest::ScratchDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* schema;
        int code;
        const char* textPart;
    } cases[] = {
        {"missing directory", dir.file("no/such/dir/t.db"), kSchema, SQLITE_CANTOPEN, "unable to open"},
        {"schema syntax error", dir.file("bad.db"), "create tabel X (a);", SQLITE_ERROR, "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null sentinel shows that init writes null on failure instead of leaving the
        // caller's old value.
        sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
        try {
            SqlService().init(c.path.c_str(), c.schema, &db);
            FAIL() << "no exception";
        } catch (const SqlServiceException& e) {
            // Both failures carry SQLite's primary code, and the exception's detail holds the
            // connection's message.
            EXPECT_EQ(e.code().value(), c.code);
            EXPECT_NE(e.getErrorText().find(c.textPart), std::string::npos) << e.getErrorText();
        }
        EXPECT_EQ(db, nullptr);
    }
}

TEST(SqlTable, PrepareKeepsTheFirstStatementAndLogsOnce)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    sqltest::LogCapture log;
    PlainTable table(d.db, "T", 3);
    EXPECT_EQ(table.getName(), "T");
    table.prepareSqlStatement("insert into T values (?, ?, ?)", &table.insertHandle());
    sqlite3_stmt* first = table.insertHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(log.matching("[DEBUG] prepareSqlStatement insert into T values (?, ?, ?)").size(), 1u);
    log.clear();
    // A different text into a set handle: nothing happens, not even a log line.
    table.prepareSqlStatement("select * from T", &table.insertHandle());
    EXPECT_EQ(table.insertHandle(), first);
    EXPECT_TRUE(log.all().empty());
    // Three parameters show the handle still holds the first insert, not the later select.
    EXPECT_EQ(sqlite3_bind_parameter_count(first), 3);
}

TEST(SqlTable, PrepareFailureLogsAndThrowsConnectionMessage)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    sqltest::LogCapture log;
    PlainTable table(d.db, "T", 3);
    try {
        table.prepareSqlStatement("select nosuchcolumn from T", &table.insertHandle());
        FAIL();
    } catch (const SqlServiceException& e) {
        EXPECT_EQ(e.code().value(), SQLITE_ERROR);
        EXPECT_NE(e.getErrorText().find("no such column"), std::string::npos);
    }
    // A failed prepare leaves the handle null, on top of the logged line and the thrown code.
    EXPECT_EQ(table.insertHandle(), nullptr);
    EXPECT_EQ(
        log.matching("[ERROR] prepareSqlStatement Failed to prepare select nosuchcolumn from T error(1)")
            .size(),
        1u);
}

TEST(SqlTable, BindFailures)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    sqltest::LogCapture log;
    PlainTable table(d.db, "T", 3);
    table.prepareSqlStatement("insert into T values (:a, :b, :c)", &table.insertHandle());
    sqlite3_stmt* s = table.insertHandle();

    // By index past the last parameter: SQLite's range error, no detail.
    for (auto bindPastEnd : {+[](sqlite3_stmt* st) { SQLTable::bind(4, 1, st); },
                             +[](sqlite3_stmt* st) { SQLTable::bind(4, 1.5, st); },
                             +[](sqlite3_stmt* st) { SQLTable::bind(4, std::string("x"), st); }}) {
        try {
            // The unary + turns each captureless lambda into a plain function pointer, so all
            // three share one type in the initializer list.
            bindPastEnd(s);
            FAIL();
        } catch (const SqlServiceException& e) {
            EXPECT_EQ(e.code().value(), SQLITE_RANGE);
            EXPECT_TRUE(e.getErrorText().empty());
        }
    }

    // By a name the statement lacks: code 1, "Parameter not in range", an ERROR line with the
    // statement's parameter count.
    try {
        SQLTable::bind(":nope", 1, s);
        FAIL();
    } catch (const SqlServiceException& e) {
        EXPECT_EQ(e.code().value(), 1);
        EXPECT_EQ(e.getErrorText(), "Parameter not in range");
    }
    try {
        // Names are looked up with their prefix, so "b" misses ":b" and fails the same way as an
        // unknown name.
        SQLTable::bind("b", std::string("no colon"), s);
        FAIL();
    } catch (const SqlServiceException& e) {
        EXPECT_EQ(e.code().value(), 1);
    }
    // Each name failure logs one ERROR line that gives the statement's parameter count, 3 here.
    EXPECT_EQ(log.matching("[ERROR] bind Failed to locateparameter ':nope from 3 available").size(), 1u);
    EXPECT_EQ(log.matching("[ERROR] bind text Failed to locate parameter 'b from 3 available").size(), 1u);
}

TEST(SqlTable, BoundValuesArriveAndStatementsAreReused)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    PlainTable table(d.db, "T", 3);
    // Named and numbered parameters mix: ?3 is the third slot, bound by index below.
    table.prepareSqlStatement("insert into T values (:a, :b, ?3)", &table.insertHandle());
    sqlite3_stmt* s = table.insertHandle();
    // Text with an embedded quote and NUL travels as data, never as SQL.
    const std::string hostile("x'); drop table T; --\0tail", 25);
    for (int i = 0; i < 3; ++i) {
        // The one prepared insert runs three times, so after each step executeSqlStatement leaves
        // it ready to step again once it is rebound.
        SQLTable::unbind(s);
        SQLTable::bind(":a", i, s);
        {
            std::string temporary = hostile;
            SQLTable::bind(":b", temporary, s);
        } // SQLite holds its own copy.
        // Column c gets 0.25 * i, which gives 0, 0.25 and 0.5 for the three rows expected below.
        SQLTable::bind(3, 0.25 * i, s);
        table.executeSqlStatement(s);
    }
    // Reads the rows straight through the SQLite C API, so the check does not depend on the
    // wrapper under test.
    auto out = sqltest::splitLines([&] {
        std::string text;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(d.db, "select a, length(cast(b as blob)), c from T order by a", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            text += std::to_string(sqlite3_column_int(q, 0)) + "|" +
                    std::to_string(sqlite3_column_int(q, 1)) + "|" +
                    std::to_string(sqlite3_column_double(q, 2)) + "\n";
        sqlite3_finalize(q);
        return text;
    }());
    EXPECT_EQ(out, (std::vector<std::string>{"0|25|0.000000", "1|25|0.250000", "2|25|0.500000"}));
}

TEST(SqlTable, ExecuteAndSelectResults)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    PlainTable table(d.db, "T", 3);

    // A statement that yields a row is not "done".
    table.prepareSqlStatement("select 1", &table.insertHandle());
    try {
        // executeSqlStatement expects SQLITE_DONE from its step. "select 1" gives SQLITE_ROW,
        // which becomes the exception's code.
        table.executeSqlStatement(table.insertHandle());
        FAIL();
    } catch (const SqlServiceException& e) {
        EXPECT_EQ(e.code().value(), SQLITE_ROW);
    }

    // No matching row: the callback runs once and gets SQLITE_DONE.
    table.prepareSqlStatement("select a from T where a = 42", &table.selectHandle());
    callbackCalls = 0;
    // With no matching row, the first step already gives SQLITE_DONE, and the select loop stops
    // after that single call.
    table.executeSqlSelectStatement(table.selectHandle(), countCalls, nullptr);
    EXPECT_EQ(callbackCalls, 1);

    // A callback answering neither row nor done is the failure code.
    SQLTable::unbind(table.selectHandle());
    try {
        table.executeSqlSelectStatement(table.selectHandle(), failingCallback, nullptr);
        FAIL();
    } catch (const SqlServiceException& e) {
        EXPECT_EQ(e.code().value(), SQLITE_CORRUPT);
    }
}

TEST(SqlTable, StepFailureCarriesConnectionMessageAndNextUseRecovers)
{
    sqltest::ScratchDir dir;
    Db d(dir.file("t.db"));
    PlainTable table(d.db, "T", 3);
    table.prepareSqlStatement("insert into T values (:a, 'b', 1.0)", &table.insertHandle());
    sqlite3_stmt* s = table.insertHandle();
    SQLTable::unbind(s); // :a stays null: the not-null rule refuses it
    try {
        table.executeSqlStatement(s);
        FAIL();
    } catch (const SqlServiceException& e) {
        // Masking with 0xff reduces an extended result code, such as the not-null variant, to its
        // primary SQLITE_CONSTRAINT.
        EXPECT_EQ(e.code().value() & 0xff, SQLITE_CONSTRAINT);
        EXPECT_NE(e.getErrorText().find("NOT NULL"), std::string::npos) << e.getErrorText();
    }
    // After a failed step the same handle works again once it is rebound, with no new prepare.
    SQLTable::unbind(s);
    SQLTable::bind(":a", 7, s);
    EXPECT_NO_THROW(table.executeSqlStatement(s));
}
