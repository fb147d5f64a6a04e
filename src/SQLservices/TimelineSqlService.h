// TimelineSqlService: the process-wide owner of the timeline database "timeline.db" in the data
// directory (the log library's data path).
//
// On first use it opens the file (created when missing), runs the schema and creates one table
// object per table. It turns timeline parts into typed events and stores them, lists the events
// of a source that still wait for upload, and is the road by which events reach their tables.
//
// A timeline part is a property tree whose every child is one sample:
//   TimeISO8601   the sample's time as ISO-8601 text (zone suffix allowed)
//   Source        where the sample comes from; a source given by the caller takes its place
//   Events        the sample's events; the first of these paths that exists decides the kind:
//                   ActivityPerformanceEstimated.PerformanceLevel   real
//                   StateOfRecoveryEstimated.Percentage             unsigned integer
//                   SleepQualityEstimated.Percentage                unsigned integer
//                   RecoveryTime.RecoveryTime                       unsigned integer
//                   DailyActivity.Sum                               unsigned integer
//                 none of them: an "Unknown" event. The whole subtree is kept as JSON text.
//
// Threading: creation is safe under concurrent first calls; beyond that no lock is taken, and
// the service, its tables and the events are used from one thread at a time.
//
// Lifetime: the service lives until the process ends. Should it be destroyed, its table objects
// (and with them every prepared statement) go first and then the connection is closed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Singleton.h"
#include "SQLservices/TimelineEvent.h"
#include "SQLservices/TimelineSqlSchema.h"

namespace TimelineSQLService
{

class TimelineSqlService : public Util::Singleton<TimelineSqlService>
{
  public:
    ~TimelineSqlService() override;

    static TimelineSqlService* appInstance() { return instance(); }

    // Stores every usable sample of the part as one event whose pending-upload flag is
    // `pendingUpload`: with the flag set by "insert or ignore", without it by "insert or
    // replace" (a copy from the web service overwrites the local row and clears its flag). A
    // non-empty `source` replaces each sample's own "Source". `unused` is not read. Samples
    // without time, source or events, with events that cannot be written as JSON or with a value
    // that is not a number of the kind's type are logged and skipped.
    void saveTimelinePart(const boost::property_tree::ptree& part, const std::string& unused,
                          const std::string& source, bool pendingUpload);

    // Appends every stored event of `source` that waits for upload, table by table in name
    // order; the vector is not cleared. An empty source answers no events.
    void getPendingTimelineEvents(const std::string& source,
                                  std::vector<boost::shared_ptr<TimelineEvent>>* events);

    // One transaction around many writes ("BEGIN IMMEDIATE" ... "COMMIT"): one disk sync for all
    // of them. False with the SQL error code in `error` (and one ERROR line) when the statement
    // failed; rollbackTransaction is harmless without an open transaction.
    bool beginTransaction(boost::system::error_code& error);
    bool commitTransaction(boost::system::error_code& error);
    void rollbackTransaction();

    // The table object of an event table; std::out_of_range for another name.
    boost::shared_ptr<TimelineTable> getTimelineTable(const std::string& name);

    // Table operations: true when the table operation returned normally (error untouched);
    // false with the SQL error code in `error` and one ERROR line when it threw
    // SQLService::SqlServiceException. Other exceptions pass through.
    bool _insert(const boost::shared_ptr<TimelineTable>& table, boost::shared_ptr<TimelineEvent> event,
                 boost::system::error_code& error) const;
    bool _replace(const boost::shared_ptr<TimelineTable>& table, boost::shared_ptr<TimelineEvent> event,
                  boost::system::error_code& error) const;
    bool _update(const boost::shared_ptr<TimelineTable>& table, boost::shared_ptr<TimelineEvent> event,
                 boost::system::error_code& error) const;
    // Both filters must hold a value; an unset one is answered with SQLITE_MISUSE.
    bool _select(const boost::shared_ptr<TimelineTable>& table, boost::optional<bool> pendingUpload,
                 boost::optional<std::string> source, void* rows, boost::system::error_code& error) const;

  private:
    friend class Util::Singleton<TimelineSqlService>;
    // Runs init(); a failure leaves through SQLService::SqlServiceException.
    TimelineSqlService();
    void init();

    sqlite3* mDatabase = nullptr;
    std::map<std::string, boost::shared_ptr<TimelineTable>> mTables;
    boost::shared_ptr<DBInfoTable> mDbInfoTable;
};

} // namespace TimelineSQLService
