// The timeline upload and download that every service implementation shares.
//
// An event leaves the pending set only by a successful batch post, a settled single post (200,
// or HTTP 400/409: rejected for good) or the give-up rule (unsettled and more than 8760 hours
// old). The flags of one post round are written back in one transaction.
#include "REST/WebService.h"

#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "Common/debug.h"
#include "SQLservices/TimelineSqlService.h"
#include "Storage/LogLibrary.h"

namespace pt = boost::property_tree;
using TimelineSQLService::TimelineEvent;
using TimelineSQLService::TimelineSqlService;

namespace Vivoda
{

namespace
{

// 8760 hours is 365 days; the comparison below works in seconds, so the limit is 31,536,000.
constexpr long kGiveUpHours = 8760;

using EventList = std::vector<boost::shared_ptr<TimelineEvent>>;

// Builds one Sample from Serial, Source and TimeISO8601. An Events child is added only when the
// event converts; a failed conversion still gives a sample without Events.
pt::ptree timelineSample(TimelineEvent& event, const std::string& serial)
{
    pt::ptree sample;
    sample.put("Serial", serial);
    sample.put("Source", event.getSource());
    sample.put("TimeISO8601", event.getTimeISO8601());
    pt::ptree events;
    if (event.toPtree(events))
        sample.put_child("Events", events);
    return sample;
}

// Marks errors whose value the callers below read as an HTTP status (400, 401, 409).
bool isHttp(const boost::system::error_code& error)
{
    return std::string(error.category().name()) == "HTTP";
}

// Clears the pending flag of each event and writes them back in one transaction.
void clearPending(const EventList& events)
{
    // With nothing to write, no transaction is opened.
    if (events.empty())
        return;
    auto* service = TimelineSqlService::appInstance();
    boost::system::error_code error;
    // If the transaction fails to begin, the updates below still run, just not inside one
    // transaction.
    const bool inTransaction = service->beginTransaction(error);
    std::vector<const TimelineEvent*> written;
    for (const auto& event : events) {
        // The flag is cleared in memory before the write. A failed update is logged and left out
        // of written.
        event->setPendingUpload(false);
        boost::system::error_code updateError;
        if (event->update(updateError))
            written.push_back(event.get());
        else
            DBG_ERROR("WebService::postPendingTimeline: failed to set isPendingUpload to false (%s)",
                      event->getTimeISO8601().c_str());
    }
    // A failed commit is rolled back, so every update that had succeeded is undone and logged as
    // failed too.
    if (inTransaction && !service->commitTransaction(error)) {
        service->rollbackTransaction();
        for (const TimelineEvent* event : written)
            DBG_ERROR("WebService::postPendingTimeline: failed to set isPendingUpload to false (%s)",
                      event->getTimeISO8601().c_str());
    }
}

} // namespace

// Posts the pending events of every device in the library's tree, or only the one whose Serial
// equals a non-empty serial. Returns the first non-OK code, or ServiceOk; with no userkey it
// returns ServiceNotAuthorized before posting anything.
ServiceCode WebService::syncTimeline(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    const pt::ptree devices = Vermila::LogLibrary::appInstance()->getDevicesTree();
    if (getUserkey().empty()) {
        DBG_ERROR("WebService::syncTimeline: missing userkey");
        return ServiceNotAuthorized;
    }
    ServiceCode result = ServiceOk;
    for (const auto& [key, device] : devices) {
        const std::string deviceSerial = device.get<std::string>("Serial", "");
        const std::string realSerial = device.get<std::string>("RealSerial", "");
        // A device lacking either serial is skipped and does not affect the result.
        if (deviceSerial.empty() || realSerial.empty()) {
            DBG_ERROR("WebService::postPendingTimeline: skipping device (%s %s)", deviceSerial.c_str(),
                      realSerial.c_str());
            continue;
        }
        if (!serial.empty() && serial != deviceSerial) {
            DBG_DEBUG("WebService::postPendingTimeline: not syncing %s as only %s is asked",
                      deviceSerial.c_str(), serial.c_str());
            continue;
        }
        // The source is built from RealSerial; for example, RealSerial "ABC" gives "tuvaro-ABC".
        // The Serial goes into each sample.
        const ServiceCode code = postPendingTimeline("tuvaro-" + realSerial, deviceSerial);
        // A later device's success must not hide an earlier device's failure.
        if (result == ServiceOk)
            result = code;
    }
    return result;
}

// First posts every pending event of the source in one batch. After an HTTP rejection other than
// 401 it retries each event alone and clears those that settle or have aged out. Returns the batch
// result, or after retrying the result of the last single post.
ServiceCode WebService::postPendingTimeline(const std::string& source, const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    EventList events;
    TimelineSqlService::appInstance()->getPendingTimelineEvents(source, &events);
    if (events.empty()) {
        DBG_INFO("WebService::postPendingTimeline: no pending events");
        return ServiceOk;
    }
    DBG_INFO("WebService::postPendingTimeline: got %u pending events", static_cast<unsigned>(events.size()));

    pt::ptree batch;
    // Samples sit under tml.TimelinePart, and only that subtree is posted.
    pt::ptree& samples = batch.put_child("tml.TimelinePart.Samples", pt::ptree());
    for (const auto& event : events)
        samples.add_child("Sample", timelineSample(*event, serial));
    boost::system::error_code error;
    ServiceCode result = postTimeline(batch.get_child("tml.TimelinePart"), error);
    DBG_INFO("WebService::postPendingTimeline: ServiceCode: %d, category: %s, code: %d (%s)",
             static_cast<int>(result), error.category().name(), error.value(), error.message().c_str());

    if (result == ServiceOk) {
        clearPending(events);
        return result;
    }
    // A non-HTTP failure or a 401 returns at once with every event still pending.
    if (!isHttp(error) || error.value() == 401)
        return result;

    DBG_INFO("WebService::postPendingTimeline: try posting events one at a time");
    // One clock reading serves the whole loop, so every event's age is measured against the same
    // moment.
    const std::time_t current = now();
    EventList settled;
    for (const auto& event : events) {
        pt::ptree single;
        single.put_child("Samples.Sample", timelineSample(*event, serial));
        result = postTimeline(single, error);
        DBG_INFO(
            "WebService::postPendingTimeline: individual event, ServiceCode: %d, category: %s, code: %d (%s)",
            static_cast<int>(result), error.category().name(), error.value(), error.message().c_str());
        // A 400 or 409 counts as settled, so the event leaves the pending set just as a success
        // does.
        if (result == ServiceOk || (isHttp(error) && (error.value() == 400 || error.value() == 409))) {
            settled.push_back(event);
            continue;
        }
        const auto stamp = event->getTimestamp();
        // An event with a special (not-a-date) timestamp can never age out, so it stays pending.
        if (stamp.is_special())
            continue;
        // The age is now minus the stamp's seconds since the Unix epoch. For example, a stamp 366
        // days old gives 31,622,400 seconds, which is over the 31,536,000 limit.
        const long long elapsed =
            static_cast<long long>(current) - (stamp - boost::posix_time::from_time_t(0)).total_seconds();
        if (elapsed > kGiveUpHours * 3600) {
            DBG_INFO(
                "WebService::postPendingTimeline: Give up on event %s, too much time elapsed (%u hours).",
                event->getTimeISO8601().c_str(), static_cast<unsigned>(elapsed / 3600));
            settled.push_back(event);
        }
    }
    // Writes all flags in one transaction; an empty list writes nothing.
    clearPending(settled);
    return result;
}

// Asks for the source's timeline from startDate, or 2015-01-01 when empty, up to a fixed
// 2032-01-01, and stores the returned samples.
ServiceCode WebService::getQoveloTimeline(const std::string& source, const std::string& startDate)
{
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    pt::ptree request;
    request.put("Source", source);
    request.put("StartDate", startDate.empty() ? std::string("2015-01-01") : startDate);
    request.put("EndDate", "2032-01-01");
    boost::system::error_code error;
    const ServiceCode result = getTimeline(request, error);
    DBG_INFO("WebService::getQoveloTimeline: Service Code: %d, category: %s, code: %d (%s)",
             static_cast<int>(result), error.category().name(), error.value(), error.message().c_str());
    // getTimeline answers into request itself, so the Samples child is read from there.
    auto samples = request.get_child_optional("Samples");
    // Storing needs both a successful call and a Samples child; if either is missing, the failure
    // is logged.
    if (result == ServiceOk && samples)
        TimelineSqlService::appInstance()->saveTimelinePart(*samples, "", "", false);
    else
        DBG_ERROR("WebService::getQoveloTimeline: failed to get timeline");
    return result;
}

} // namespace Vivoda
