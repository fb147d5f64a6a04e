/*
 * Implements the timeline event rows. It builds them from a UTC time point or from ISO-8601 text,
 * and the text is parsed into a time point as well. It turns their stored JSON text into a
 * property tree and writes them through the TimelineSqlService singleton. The base write methods
 * pass the event itself, through shared_from_this, with the table from the virtual getTable() to
 * the service's _insert, _replace and _update. So an event must already be held by a
 * boost::shared_ptr before any write. UnknownEvent and ActivityPerformanceEstimatedEvent instead
 * call their table's sqlInsert or sqlReplace through a local helper, and a macro supplies the
 * constructor and getTable of the four integer-valued classes.
 */
#include "SQLservices/TimelineEvent.h"

#include <exception>

#include <boost/property_tree/ptree.hpp>

#include "Common/Exceptions.h"
#include "Common/StringConv.h"
#include "Common/debug.h"
#include "SQLservices/TimelineSqlService.h"
#include "SQLservices/TimelineTime.h"

namespace TimelineSQLService
{

using SQLService::SqlServiceException;

// mTimeISO8601 stays empty here, while the pending-upload optional is engaged with the given flag.
TimelineEvent::TimelineEvent(const boost::posix_time::ptime& time, const std::string& source, int value,
                             const std::string& tml, bool pendingUpload)
    : mTimestamp(time), mPendingUpload(pendingUpload), mSource(source), mValue(value), mTml(tml)
{
}

// Events built from text carry their time point too, so that an age limit on pending events
// (which compares getTimestamp() with the current time) applies to them.
TimelineEvent::TimelineEvent(const std::string& timeISO8601, const std::string& source, int value,
                             const std::string& tml, bool pendingUpload)
    : mTimeISO8601(timeISO8601), mTimestamp(parseTimelineTime(timeISO8601)), mPendingUpload(pendingUpload),
      mSource(source), mValue(value), mTml(tml)
{
}

// The pending-upload optional stays empty, so hasPendingUpload() is false and getPendingUpload()
// reads false. The row readers in TimelineSqlSchema.cpp build their events through this form.
TimelineEvent::TimelineEvent(const std::string& timeISO8601, const std::string& source, int value,
                             const std::string& tml)
    : mTimeISO8601(timeISO8601), mTimestamp(parseTimelineTime(timeISO8601)), mSource(source), mValue(value),
      mTml(tml)
{
}

// mValue keeps its member default of 0.
TimelineEvent::TimelineEvent(const std::string& timeISO8601, const std::string& source,
                             const std::string& tml)
    : mTimeISO8601(timeISO8601), mTimestamp(parseTimelineTime(timeISO8601)), mSource(source), mTml(tml)
{
}

TimelineEvent::~TimelineEvent() = default;

bool TimelineEvent::toPtree(boost::property_tree::ptree& tree)
{
    try {
        // Parsing into a local first leaves `tree` unchanged when the text throws.
        boost::property_tree::ptree parsed = Util::jsonStringToTree(mTml);
        tree = std::move(parsed);
        return true;
    } catch (const VermilaException& e) {
        DBG_ERROR("TimelineEvent::toPtree: %s", e.what());
    } catch (const std::exception& e) {
        DBG_ERROR("TimelineEvent::toPtree: %s", e.what());
    }
    return false;
}

bool TimelineEvent::insert(boost::system::error_code& error)
{
    // shared_from_this throws boost::bad_weak_ptr when no shared_ptr owns this event, so a
    // stack-built event cannot be written.
    return TimelineSqlService::appInstance()->_insert(getTable(), shared_from_this(), error);
}

bool TimelineEvent::replace(boost::system::error_code& error)
{
    return TimelineSqlService::appInstance()->_replace(getTable(), shared_from_this(), error);
}

bool TimelineEvent::update(boost::system::error_code& error)
{
    return TimelineSqlService::appInstance()->_update(getTable(), shared_from_this(), error);
}

bool TimelineEvent::del(boost::system::error_code& /*error*/)
{
    // `error` is never set, and the row stays in its table.
    return true;
}

namespace
{

// The own-statement writes of UnknownEvent and ActivityPerformanceEstimatedEvent. Their rows
// differ from the five-column integer form; the table object builds the matching statement and
// keeps it with the connection, so a reopened database never meets a statement of an old one.
bool writeOwnRow(TimelineEvent& event, bool replace, const char* errorFormatName,
                 boost::system::error_code& error)
{
    try {
        // Only SqlServiceException is caught here; any other exception, including a failing
        // shared_from_this, leaves the helper.
        boost::shared_ptr<TimelineTable> table = event.getTable();
        DBG_DEBUG("%s %s %s", replace ? "replace" : "insert", timelineTimeText(event.getTimestamp()).c_str(),
                  event.getSource().c_str());
        // `replace` picks the verb: false gives "insert or ignore", true gives "insert or replace"
        // in TimelineTable::write.
        if (replace)
            table->sqlReplace(event.shared_from_this());
        else
            table->sqlInsert(event.shared_from_this());
        return true;
    } catch (const SqlServiceException& e) {
        // The SQL error code goes back to the caller, and errorFormatName only labels the log
        // line.
        error = e.code();
        DBG_ERROR("%s: %s", errorFormatName, e.message().c_str());
        return false;
    }
}

} // namespace

// Uses the value-less base form, so getValue() reads 0 and the Unknown table never stores it.
UnknownEvent::UnknownEvent(const std::string& timeISO8601, const std::string& source, const std::string& tml)
    : TimelineEvent(timeISO8601, source, tml)
{
}

boost::shared_ptr<TimelineTable> UnknownEvent::getTable()
{
    return TimelineSqlService::appInstance()->getTimelineTable(kUnknownTable);
}

bool UnknownEvent::insert(boost::system::error_code& error)
{
    return writeOwnRow(*this, false, "UnknownEvent::insert", error);
}

bool UnknownEvent::replace(boost::system::error_code& error)
{
    return writeOwnRow(*this, true, "UnknownEvent::replace", error);
}

// The base value is fixed at -1; the real number lives in mPerformanceLevel and is bound by the
// table through the class's own getValue().
ActivityPerformanceEstimatedEvent::ActivityPerformanceEstimatedEvent(const std::string& timeISO8601,
                                                                     const std::string& source, double value,
                                                                     const std::string& tml)
    : TimelineEvent(timeISO8601, source, -1, tml), mPerformanceLevel(value)
{
}

boost::shared_ptr<TimelineTable> ActivityPerformanceEstimatedEvent::getTable()
{
    return TimelineSqlService::appInstance()->getTimelineTable(kActivityPerformanceEstimatedTable);
}

bool ActivityPerformanceEstimatedEvent::insert(boost::system::error_code& error)
{
    return writeOwnRow(*this, false, "ActivityPerformanceEstimatedEvent::insert", error);
}

bool ActivityPerformanceEstimatedEvent::replace(boost::system::error_code& error)
{
    return writeOwnRow(*this, true, "ActivityPerformanceEstimatedEvent::replace", error);
}

// Expands to the integer-valued constructor and a getTable() that looks up `table` in the service.
// The class declarations must already be in the header.
#define TIMELINE_VALUE_EVENT(Class, table)                                                                   \
    Class::Class(const std::string& timeISO8601, const std::string& source, int value,                       \
                 const std::string& tml)                                                                     \
        : TimelineEvent(timeISO8601, source, value, tml)                                                     \
    {                                                                                                        \
    }                                                                                                        \
    boost::shared_ptr<TimelineTable> Class::getTable()                                                       \
    {                                                                                                        \
        return TimelineSqlService::appInstance()->getTimelineTable(table);                                   \
    }

// Each line defines one event class whose rows carry an integer value.
TIMELINE_VALUE_EVENT(StateOfRecoveryEstimatedEvent, kStateOfRecoveryEstimatedTable)
TIMELINE_VALUE_EVENT(SleepQualityEstimatedEvent, kSleepQualityEstimatedTable)
TIMELINE_VALUE_EVENT(RecoveryTimeEvent, kRecoveryTimeTable)
TIMELINE_VALUE_EVENT(DailyActivityEvent, kDailyActivityTable)

#undef TIMELINE_VALUE_EVENT

} // namespace TimelineSQLService
