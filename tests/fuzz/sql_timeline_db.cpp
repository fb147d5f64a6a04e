// An existing "timeline.db" that is foreign or corrupt: the input is the file's bytes. Opening
// it with the timeline schema and reading every event table either works or fails with
// SqlServiceException; nothing crashes, and the file is never moved aside or removed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <sqlite3.h>

#include "Common/debug.h"
#include "SQLservices/SQLService.h"
#include "SQLservices/TimelineEvent.h"
#include "SQLservices/TimelineSqlSchema.h"

using namespace TimelineSQLService;

namespace
{

std::filesystem::path s_dir;

void removeScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zib-sqldb-fuzz-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        std::abort();
    s_dir = buffer.data();
    std::atexit(removeScratch);
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const std::filesystem::path file = s_dir / "timeline.db";
    std::error_code ec;
    for (const char* extra : {"-journal", "-wal", "-shm"})
        std::filesystem::remove(file.string() + extra, ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    sqlite3* db = nullptr;
    try {
        SQLService::SqlService().init(file.c_str(), kTimelineSchema, &db);
    } catch (const SQLService::SqlServiceException&) {
        if (db || !std::filesystem::exists(file))
            std::abort(); // refused: no handle left open, and the file where it was
        return 0;
    }
    for (const char* name :
         {kUnknownTable, kActivityPerformanceEstimatedTable, kStateOfRecoveryEstimatedTable,
          kSleepQualityEstimatedTable, kRecoveryTimeTable, kDailyActivityTable}) {
        try {
            TimelineTable table(db, name, name == std::string(kUnknownTable) ? 4 : 5);
            for (const bool pending : {true, false}) {
                std::vector<boost::shared_ptr<TimelineEvent>> rows;
                table.sqlSelect(pending, "fuzz", &rows);
                for (auto& row : rows) {
                    boost::property_tree::ptree tree;
                    row->toPtree(tree);
                }
            }
        } catch (const SQLService::SqlServiceException&) {
        }
    }
    sqlite3_close(db);
    if (!std::filesystem::exists(file))
        std::abort();
    return 0;
}
