// Timeline events: the row objects of the timeline database.
//
// A TimelineEvent holds what every event table row holds: the time (as the ISO-8601 text the
// sample or the database gave, and as a UTC time point), the source, the pending-upload flag, an
// integer value and the sample's "Events" subtree as compact JSON text. One subclass per event
// table names its table; ActivityPerformanceEstimatedEvent carries a real value instead.
//
// Events write themselves through the timeline service (insert, replace, update) and must be
// owned by a boost::shared_ptr<TimelineEvent> for that. They take no lock: like the service,
// they are used from one thread at a time.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "SQLservices/SQLService.h"

namespace TimelineSQLService
{

class TimelineTable;

class TimelineEvent : public SQLService::Event, public boost::enable_shared_from_this<TimelineEvent>
{
  public:
    // The time point is taken as given (UTC); the time text stays empty.
    TimelineEvent(const boost::posix_time::ptime& time, const std::string& source, int value,
                  const std::string& tml, bool pendingUpload);
    // From a time text: the time point is read from the text (UTC, see TimelineTime.h), and is
    // not-a-date-time when the text cannot be read.
    TimelineEvent(const std::string& timeISO8601, const std::string& source, int value,
                  const std::string& tml, bool pendingUpload);
    TimelineEvent(const std::string& timeISO8601, const std::string& source, int value,
                  const std::string& tml);
    // Without a value (the "Unknown" table); the value reads 0.
    TimelineEvent(const std::string& timeISO8601, const std::string& source, const std::string& tml);
    ~TimelineEvent() override;

    // The table object of the event's class, from the timeline service.
    virtual boost::shared_ptr<TimelineTable> getTable() = 0;
    // Replaces the tree's content with the parsed JSON text. False (and the tree untouched)
    // when the text is not JSON.
    virtual bool toPtree(boost::property_tree::ptree& tree);
    // "insert or ignore" / "insert or replace" of the row. The pending-upload flag must be set.
    // False with the SQL error code in `error` on a database failure.
    virtual bool insert(boost::system::error_code& error);
    virtual bool replace(boost::system::error_code& error);

    // The row with the event's time and source gets the event's value and, when the event
    // carries one, its pending-upload flag.
    bool update(boost::system::error_code& error);
    // Rows are never deleted: does nothing and returns true.
    bool del(boost::system::error_code& error);

    std::string getTimeISO8601() const { return mTimeISO8601; }
    boost::posix_time::ptime getTimestamp() const { return mTimestamp; }
    std::string getSource() const { return mSource; }
    int getValue() const { return mValue; }
    std::string getTml() const { return mTml; }
    bool hasPendingUpload() const { return mPendingUpload.has_value(); }
    // The flag; an event whose flag was never set reads as not pending.
    bool getPendingUpload() const { return mPendingUpload.value_or(false); }
    void setPendingUpload(bool pendingUpload) { mPendingUpload = pendingUpload; }

  protected:
    std::string mTimeISO8601;
    boost::posix_time::ptime mTimestamp;
    boost::optional<bool> mPendingUpload;
    std::string mSource;
    int mValue = 0;
    std::string mTml;
};

class UnknownEvent : public TimelineEvent
{
  public:
    UnknownEvent(const std::string& timeISO8601, const std::string& source, const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
    bool insert(boost::system::error_code& error) override;
    bool replace(boost::system::error_code& error) override;
};

class ActivityPerformanceEstimatedEvent : public TimelineEvent
{
  public:
    ActivityPerformanceEstimatedEvent(const std::string& timeISO8601, const std::string& source, double value,
                                      const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
    bool insert(boost::system::error_code& error) override;
    bool replace(boost::system::error_code& error) override;
    // The real value; hides TimelineEvent::getValue, which answers -1 for this class.
    double getValue() const { return mPerformanceLevel; }

  private:
    double mPerformanceLevel;
};

class StateOfRecoveryEstimatedEvent : public TimelineEvent
{
  public:
    StateOfRecoveryEstimatedEvent(const std::string& timeISO8601, const std::string& source, int value,
                                  const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
};

class SleepQualityEstimatedEvent : public TimelineEvent
{
  public:
    SleepQualityEstimatedEvent(const std::string& timeISO8601, const std::string& source, int value,
                               const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
};

class RecoveryTimeEvent : public TimelineEvent
{
  public:
    RecoveryTimeEvent(const std::string& timeISO8601, const std::string& source, int value,
                      const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
};

class DailyActivityEvent : public TimelineEvent
{
  public:
    DailyActivityEvent(const std::string& timeISO8601, const std::string& source, int value,
                       const std::string& tml);
    boost::shared_ptr<TimelineTable> getTable() override;
};

// The row of the version table. Nothing in the system writes one.
class DBInfoEvent : public SQLService::Event
{
  public:
    DBInfoEvent(int major, int minor) : mMajorVersion(major), mMinorVersion(minor) {}
    int getMajorVersion() const { return mMajorVersion; }
    int getMinorVersion() const { return mMinorVersion; }

  private:
    int mMajorVersion;
    int mMinorVersion;
};

} // namespace TimelineSQLService
