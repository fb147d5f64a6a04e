// Fuzzes the timeline time reader and checks it against SQLite: whenever the reader accepts a
// text, SQLite must read the same instant to the millisecond (the database's `timestamp` comes
// from strftime('%s', text)).
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "SQLservices/TimelineTime.h"

namespace
{

sqlite3* database()
{
    static sqlite3* s_db = [] {
        sqlite3* db = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK)
            std::abort();
        return db;
    }();
    return s_db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const boost::posix_time::ptime t = TimelineSQLService::parseTimelineTime(text);
    (void)TimelineSQLService::timelineTimeText(t);
    if (t.is_special())
        return 0;

    static sqlite3_stmt* s_query = [] {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(
                database(),
                "select strftime('%s', ?1), cast(round((julianday(?1) - 2440587.5) * 86400000.0) as "
                "integer)",
                -1, &q, nullptr) != SQLITE_OK)
            std::abort();
        return q;
    }();
    sqlite3_reset(s_query);
    sqlite3_bind_text(s_query, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s_query) != SQLITE_ROW || sqlite3_column_type(s_query, 0) == SQLITE_NULL)
        std::abort(); // we read a time SQLite does not
    const long long sqliteSeconds = sqlite3_column_int64(s_query, 0);
    const long long sqliteMs = sqlite3_column_int64(s_query, 1);

    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const long long ms = (t - epoch).total_milliseconds();
    const long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    if (seconds != sqliteSeconds || ms != sqliteMs)
        std::abort();
    return 0;
}
